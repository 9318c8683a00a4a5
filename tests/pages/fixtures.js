// Bridge answers and service replies shared by the toolbar suites and the screenshot script.
'use strict';

const SIGNED_IN = { authenticated: true, name: 'Ada Lovelace', token: 'mv_test_token', workspaceId: 'ws1' };
const SIGNED_OUT = { authenticated: false, name: null, token: null, workspaceId: null };

const MICS = [
  { id: 'mic-usb', isDefault: false, name: 'USB Microphone' },
  { id: 'mic-builtin', isDefault: true, name: 'Built-in Microphone' },
  { id: 'none', isDefault: false, name: 'No Microphone' },
];

const ALL_GRANTED = { camera: 'authorized', mic: 'authorized', screen: 'authorized' };

const ONE_DISPLAY = [{ id: '1', name: 'Built-in Display', resolution: '1440x900' }];
const TWO_DISPLAYS = [
  { id: '1', name: 'Built-in Display', resolution: '1440x900' },
  { id: '2', name: 'Studio Display', resolution: '2560x1440' },
];

// A signed-in (or signed-out) toolbar with one default microphone, one display and every
// permission granted. Extra answers override these.
function toolbarAnswers({ signedIn = true, ...extra } = {}) {
  return {
    get_auth_state: { ok: signedIn ? SIGNED_IN : SIGNED_OUT },
    get_audio_devices: { ok: MICS },
    request_screen_access: { ok: true },
    request_mic_access: { ok: true },
    request_camera_access: { ok: true },
    check_permissions: { ok: ALL_GRANTED },
    list_displays: { ok: ONE_DISPLAY },
    get_frontmost_window: { ok: { app: 'Safari', id: 42, resolution: '1200x800', title: 'Docs' } },
    get_panel_position: { ok: [400, 880] },
    ...extra,
  };
}

// The service API base for the page: a path of the test server, so /api/me is same-origin.
function apiBase(env) {
  return env.origin + '/svc';
}

// Answers GET /api/me under apiBase(env) (default: Ada Lovelace) and records the tokens sent.
function routeMe(env, reply = { status: 200, json: { success: true, data: { name: 'Ada Lovelace', email: 'ada@example.test' } } }) {
  return (page) => page.route(apiBase(env) + '/api/me', (route) => {
    page.meRequests.push({ token: route.request().headers()['x-api-token'] });
    route.fulfill({ status: reply.status, contentType: 'application/json', body: JSON.stringify(reply.json ?? {}) });
  });
}

module.exports = { SIGNED_IN, SIGNED_OUT, MICS, ALL_GRANTED, ONE_DISPLAY, TWO_DISPLAYS, toolbarAnswers, apiBase, routeMe };
