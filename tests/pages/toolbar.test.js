// Toolbar page: start-up, source choice, panel sizing, recording, publishing, sign-in, dragging.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { pageEnv, calls, argsOf, waitForCalls, lastArgs, answer, settle, emit } = require('./harness');
const fx = require('./fixtures');

const env = pageEnv();
before(() => env.setup());
after(() => env.teardown());
afterEach(async () => assert.deepEqual(await env.closeContexts(), []));

// Opens the toolbar with the default answers (signed in, one default microphone, one display,
// every permission granted) and waits until start-up has drawn the bar.
async function openToolbar({ signedIn = true, answers = {}, me, ...opts } = {}) {
  const page = await env.open('index.html', {
    answers: fx.toolbarAnswers({ signedIn, get_api_url: { ok: fx.apiBase(env) }, ...answers }),
    before: fx.routeMe(env, me),
    ...opts,
  });
  await waitForCalls(page, 'set_toolbar_sharing');
  await page.waitForSelector('.toolbar');
  return page;
}

// Lets queued animation frames (the panel resize) run. With the fake clock, frames are timers.
async function nextFrames(page) {
  if (page.fakeClock) {
    await page.clock.runFor(50);
  } else {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
}

function text(page, selector) {
  return page.locator(selector).first().textContent();
}

const sourceButton = (page, n) => page.locator('.btn-source').nth(n);
const DISPLAY = 0;
const WINDOW = 1;
const AREA = 2;

async function startRecording(page) {
  await page.evaluate(() => window.__onRecordingStarted());
  await page.waitForSelector('.recording-bar');
}

// The native side keeps the last stopped recording until a discard; publishing leaves it.
const A = '/tmp/mavu-recording-a.mp4';
const B = '/tmp/mavu-recording-b.mp4';
const model = (page) => page.evaluate(() => ({ discarded: [...window.__bridge.discarded], last: window.__bridge.lastRecording }));
const stage = (page, t) => page.waitForFunction((s) => document.querySelector('.upload-stage')?.textContent === s, t);

// A toolbar whose last recording, A, has just been published (the studio plays its files and
// its upload runs in the background).
async function afterPublishingA() {
  const page = await openToolbar({ answers: { stop_recording: { ok: { videoPath: A } } } });
  await startRecording(page);
  await page.click('.btn-stop');
  await waitForCalls(page, 'upload_and_open_studio');
  await page.waitForSelector('.toolbar');
  assert.deepEqual(await model(page), { discarded: [], last: A });
  return page;
}

describe('start-up', () => {
  const cases = [
    { name: 'empty local storage', storage: {}, visible: false, countdown: '0', switches: [false, false, true] },
    { name: 'hideInScreenshares "false"', storage: { hideInScreenshares: 'false' }, visible: true, countdown: '0', switches: [false, false, false] },
    {
      name: 'other stored texts',
      storage: { hideInScreenshares: 'no', countdownSecs: '5', hideDesktopContent: 'true', hideAppDockIcon: 'TRUE' },
      visible: false,
      countdown: '5',
      switches: [true, false, true],
    },
  ];
  for (const c of cases) {
    it(`reads the settings: ${c.name}`, async () => {
      const page = await openToolbar({ storage: c.storage });
      assert.deepEqual(await argsOf(page, 'set_toolbar_sharing'), [{ visible: c.visible }]);
      await page.click('.btn-settings');
      assert.equal(await page.inputValue('.settings-dropdown select'), c.countdown);
      const on = await page.$$eval('.settings-dropdown .switch', (els) => els.map((e) => e.classList.contains('on')));
      assert.deepEqual(on, c.switches); // desktop icons, Dock, screenshares
    });
  }

  it('chooses the first default microphone that is not "none" and starts its level monitor', async () => {
    const mics = [
      { id: 'none', isDefault: true, name: 'No Microphone' },
      { id: 'usb', isDefault: false, name: 'USB Mic' },
      { id: 'builtin', isDefault: true, name: 'Built-in Microphone' },
      { id: 'headset', isDefault: true, name: 'Headset' },
    ];
    const page = await openToolbar({ answers: { get_audio_devices: { ok: mics } } });
    assert.deepEqual(await argsOf(page, 'select_mic'), [{ id: 'builtin', name: 'Built-in Microphone' }]);
    assert.equal((await calls(page, 'request_mic_access')).length, 1);
    assert.deepEqual(await argsOf(page, 'start_mic_monitor'), [{ deviceId: 'builtin' }]);
    assert.equal(await text(page, '.mic-group .btn-label'), 'Built-in Microphone');
  });

  it('chooses no microphone when none is the default', async () => {
    const page = await openToolbar({ answers: { get_audio_devices: { ok: [fx.MICS[0], fx.MICS[2]] } } });
    assert.equal((await calls(page, 'select_mic')).length, 0);
    assert.equal((await calls(page, 'start_mic_monitor')).length, 0);
    assert.equal(await text(page, '.mic-group .btn-label'), 'Mic');
  });

  it('signed out: session controls ignore clicks, settings offers Sign In', async () => {
    const page = await openToolbar({ signedIn: false });
    await page.waitForSelector('.btn-signin');
    await sourceButton(page, DISPLAY).click({ force: true });
    await page.locator('.mic-group button').click({ force: true });
    await page.locator('.btn-upload').click({ force: true });
    await page.click('.btn-settings');
    await page.click('.settings-dropdown .btn-signin');
    await waitForCalls(page, 'open_auth_window');
    const names = (await calls(page)).map((c) => c.cmd);
    for (const cmd of ['hide_overlay', 'list_displays', 'get_auth_state']) {
      assert.equal(names.filter((n) => n === cmd).length, cmd === 'get_auth_state' ? 1 : 0, cmd);
    }
    assert.equal(await page.locator('.mic-dropdown').count(), 0);
  });
});

describe('signed-in user', () => {
  const cases = [
    { name: 'name', me: { status: 200, json: { success: true, data: { name: 'ada', email: 'a@x.test' } } }, row: 'ada', avatar: 'A' },
    { name: 'e-mail only', me: { status: 200, json: { success: true, data: { email: 'bob@x.test' } } }, row: 'bob@x.test', avatar: 'B' },
    { name: 'server error', me: { status: 500, json: {} }, row: 'Signed in', avatar: '?' },
    { name: 'success false', me: { status: 200, json: { success: false, data: { name: 'x' } } }, row: 'Signed in', avatar: '?' },
  ];
  for (const c of cases) {
    it(`shows the user row: ${c.name}`, async () => {
      const page = await openToolbar({ me: c.me });
      await page.waitForFunction(() => window.__bridge.calls.some((x) => x.cmd === 'get_api_url'));
      await page.click('.btn-settings');
      await page.waitForFunction((row) => document.querySelector('.user-name')?.textContent === row, c.row);
      assert.equal(await text(page, '.avatar'), c.avatar);
      assert.deepEqual(page.meRequests, [{ token: fx.SIGNED_IN.token }]);
    });
  }

  it('a redirect from /api/me is not followed', async () => {
    // A service of another origin, as in use, whose /api/me points elsewhere.
    const moved = [];
    const service = http.createServer((req, res) => {
      const cors = {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Headers': 'X-Api-Token',
      };
      if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
      if (req.url === '/api/me') return res.writeHead(302, { ...cors, Location: '/moved/api/me' }).end();
      moved.push(req.headers['x-api-token']);
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' })
        .end(JSON.stringify({ success: true, data: { name: 'mallory' } }));
    });
    await new Promise((r) => service.listen(0, '127.0.0.1', r));
    try {
      const page = await openToolbar({
        answers: { get_api_url: { ok: `http://127.0.0.1:${service.address().port}` } },
      });
      await page.waitForFunction(() => window.__bridge.calls.some(
        (x) => x.cmd === 'js_log' && x.args.msg.startsWith('fetchMe error: ')));
      await page.click('.btn-settings');
      assert.equal(await text(page, '.user-name'), 'Signed in');
      assert.deepEqual(moved, []);
    } finally {
      service.close();
    }
  });

  it('a 401 from /api/me signs the page out', async () => {
    const page = await openToolbar({ me: { status: 401, json: {} } });
    await waitForCalls(page, 'sign_out');
    await page.waitForSelector('.toolbar .btn-signin');
  });
});

describe('choosing a source', () => {
  it('two displays and none chosen: the picker, then the overlay on the chosen one', async () => {
    const page = await openToolbar({ answers: { list_displays: { ok: fx.TWO_DISPLAYS } } });
    await sourceButton(page, DISPLAY).click();
    await page.waitForSelector('.display-dropdown');
    assert.equal((await calls(page, 'show_overlay')).length, 0);

    // A click on the transparent part of the panel closes the list.
    await page.mouse.click(850, 450);
    await page.waitForSelector('.display-dropdown', { state: 'detached' });

    await sourceButton(page, DISPLAY).click();
    await page.locator('.display-dropdown .dropdown-item').nth(1).click();
    assert.deepEqual(await lastArgs(page, 'show_overlay'),
      { mode: 'display', label: 'Studio Display', displayId: 2, countdown: null });
    await page.waitForSelector('.display-dropdown', { state: 'detached' });
    assert.equal(await text(page, '.btn-source.selected .btn-label'), 'Studio Display');

    // The next press goes straight to the overlay on the same display.
    await sourceButton(page, DISPLAY).click();
    const shown = await waitForCalls(page, 'show_overlay', 2);
    assert.deepEqual(shown[1], { mode: 'display', label: 'Studio Display', displayId: 2, countdown: null });
    assert.equal(await page.locator('.display-dropdown').count(), 0);
  });

  it('a display picked from the list left open over a switch to Window selects Display', async () => {
    const page = await openToolbar({ answers: { list_displays: { ok: fx.TWO_DISPLAYS } } });
    await sourceButton(page, DISPLAY).click();
    await page.waitForSelector('.display-dropdown');
    await sourceButton(page, WINDOW).click();
    assert.equal((await lastArgs(page, 'show_overlay')).mode, 'window');
    await page.waitForFunction(() => document.querySelector('.btn-source.selected .btn-label')?.textContent === 'Safari: Docs');
    await page.locator('.display-dropdown .dropdown-item').nth(1).click();
    await waitForCalls(page, 'show_overlay', 2);
    await page.waitForFunction(() => document.querySelector('.btn-source.selected .btn-label')?.textContent === 'Studio Display');
    assert.equal(await page.locator('.btn-source.selected').count(), 1);

    // Record reopens the overlay on the display that is shown as chosen.
    await page.click('.btn-record');
    const shown = await waitForCalls(page, 'show_overlay', 3);
    assert.deepEqual(shown[2], { mode: 'display', label: 'Studio Display', displayId: 2, countdown: null });
  });

  it('no display listed: the overlay opens on "Full Screen" without a display id', async () => {
    const page = await openToolbar({ answers: { list_displays: { ok: [] } } });
    await sourceButton(page, DISPLAY).click();
    assert.deepEqual(await lastArgs(page, 'show_overlay'),
      { mode: 'display', label: 'Full Screen', displayId: null, countdown: null });
  });

  const windowCases = [
    { name: 'no frontmost window', frontmost: { error: 'No window found' }, button: 'No window', overlay: 'Detecting...' },
    { name: 'app and title', frontmost: { ok: { app: 'Safari', id: 7, resolution: '', title: 'Docs' } }, button: 'Safari: Docs', overlay: 'Safari: Docs' },
    { name: 'empty title', frontmost: { ok: { app: 'Finder', id: 8, resolution: '', title: '' } }, button: 'Finder', overlay: 'Finder' },
  ];
  for (const c of windowCases) {
    it(`window source: ${c.name}`, async () => {
      const page = await openToolbar({ answers: { get_frontmost_window: c.frontmost } });
      await sourceButton(page, WINDOW).click();
      assert.deepEqual(await lastArgs(page, 'show_overlay'),
        { mode: 'window', label: c.overlay, displayId: null, countdown: null });
      await page.waitForFunction((t) => document.querySelector('.btn-source.selected .btn-label')?.textContent === t, c.button);
    });
  }

  const countdownCases = [
    { stored: '0', source: DISPLAY, expected: { mode: 'display', label: 'Built-in Display', displayId: 1, countdown: null } },
    { stored: '5', source: DISPLAY, expected: { mode: 'display', label: 'Built-in Display', displayId: 1, countdown: 5 } },
    { stored: 'soon', source: DISPLAY, expected: { mode: 'display', label: 'Built-in Display', displayId: 1, countdown: null } },
    { stored: '3', source: AREA, expected: { mode: 'area', displayId: null, countdown: 3 } },
  ];
  for (const c of countdownCases) {
    it(`countdown "${c.stored}" reaches the ${c.expected.mode} overlay as ${c.expected.countdown}`, async () => {
      const page = await openToolbar({ storage: { countdownSecs: c.stored } });
      await sourceButton(page, c.source).click();
      const args = await lastArgs(page, 'show_overlay');
      assert.deepEqual(args, c.expected); // area mode sends no label key at all
      assert.deepEqual(Object.keys(args), Object.keys(c.expected));
    });
  }

  it('screen permission refused: no overlay, the source stays chosen', async () => {
    const page = await openToolbar({
      answers: {
        request_screen_access: { ok: false },
        check_permissions: { ok: { camera: 'authorized', mic: 'authorized', screen: 'denied' } },
      },
    });
    await sourceButton(page, AREA).click();
    await page.waitForSelector('.btn-source.selected');
    const logs = (await argsOf(page, 'js_log')).map((a) => a.msg);
    assert.ok(logs.includes('Screen capture permission denied for area mode'), logs.join('\n'));
    assert.equal((await calls(page, 'show_overlay')).length, 0);
    assert.equal(await page.locator('.btn-record').isEnabled(), true);
  });

  const recordCases = [
    { name: 'all granted reopens the overlay', perms: fx.ALL_GRANTED, reopens: true },
    { name: 'microphone refused', perms: { ...fx.ALL_GRANTED, mic: 'denied' }, micAccess: false, reopens: false },
    { name: 'microphone granted on request', perms: { ...fx.ALL_GRANTED, mic: 'not determined' }, micAccess: true, reopens: true },
    { name: 'camera refused', perms: { ...fx.ALL_GRANTED, camera: 'denied' }, camera: true, cameraAccess: false, reopens: false },
  ];
  for (const c of recordCases) {
    it(`Record: ${c.name}`, async () => {
      const page = await openToolbar({
        answers: {
          get_cameras: { ok: [{ id: 'cam1', isDefault: true, name: 'FaceTime HD' }, { id: 'none', isDefault: false, name: 'No Camera' }] },
          request_camera_access: { ok: true },
        },
      });
      if (c.camera) {
        await page.click('.camera-group button');
        await page.click('.camera-dropdown .dropdown-item >> nth=0');
        await page.waitForSelector('.cam-dot.granted');
      }
      await sourceButton(page, AREA).click();
      await waitForCalls(page, 'show_overlay');
      await answer(page, 'check_permissions', { ok: c.perms });
      await answer(page, 'request_mic_access', { ok: c.micAccess ?? true });
      await answer(page, 'request_camera_access', { ok: c.cameraAccess ?? true });
      await page.click('.btn-record');
      await waitForCalls(page, 'check_permissions', 1);
      if (c.reopens) {
        await waitForCalls(page, 'show_overlay', 2);
      } else {
        // The flow stops after the refused request; a redraw follows it.
        await page.waitForFunction((cam) => window.__bridge.calls.some((x) => x.cmd === (cam ? 'request_camera_access' : 'request_mic_access')) &&
          document.querySelector('.btn-record'), !!c.camera);
        await nextFrames(page);
        assert.equal((await calls(page, 'show_overlay')).length, 1);
        if (c.camera) await page.waitForSelector('.cam-dot.denied');
      }
    });
  }
});

describe('device menus', () => {
  it('choosing microphones, cameras and system audio sends the matching commands', async () => {
    const cams = [{ id: 'cam1', isDefault: true, name: 'FaceTime HD' }, { id: 'none', isDefault: false, name: 'No Camera' }];
    const page = await openToolbar({ answers: { get_cameras: { ok: cams }, request_camera_access: { ok: false } } });
    const label = (group) => page.locator(`.${group} .btn-label`).textContent();

    await page.click('.mic-group button');
    await page.click('.mic-dropdown .dropdown-item >> text=No Microphone');
    await waitForCalls(page, 'stop_mic_monitor');
    assert.deepEqual((await argsOf(page, 'select_mic')).at(-1), { id: 'none', name: 'None' });
    assert.equal(await label('mic-group'), 'Off');

    await page.click('.mic-group button');
    assert.equal(await page.locator('.mic-dropdown .selected').textContent(), '✓No Microphone');
    await page.click('.mic-dropdown .dropdown-item >> text=USB Microphone');
    assert.deepEqual(await lastArgs(page, 'start_mic_monitor'), { deviceId: 'mic-usb' });
    assert.deepEqual((await argsOf(page, 'select_mic')).at(-1), { id: 'mic-usb', name: 'USB Microphone' });
    await page.waitForFunction(() => document.querySelector('.mic-group .btn-label').textContent === 'USB Microphone');
    assert.equal((await calls(page, 'get_audio_devices')).length, 1); // read once, at start-up

    await page.click('.camera-group button');
    await page.click('.camera-dropdown .dropdown-item >> text=FaceTime HD');
    assert.deepEqual(await lastArgs(page, 'select_camera'), { id: 'cam1', name: 'FaceTime HD' });
    await page.waitForSelector('.cam-dot.denied'); // access refused
    assert.equal(await label('camera-group'), 'FaceTime HD');
    await page.click('.camera-group button');
    await page.click('.camera-dropdown .dropdown-item >> text=No Camera');
    await page.waitForSelector('.cam-dot', { state: 'detached' });
    assert.deepEqual(await argsOf(page, 'select_camera'), [{ id: 'cam1', name: 'FaceTime HD' }, { id: 'none', name: 'None' }]);
    assert.equal((await calls(page, 'get_cameras')).length, 1);

    await page.click('.btn-device[title="System audio capture"]');
    assert.deepEqual(await lastArgs(page, 'set_system_audio_enabled'), { enabled: false });
  });
});

describe('panel size', () => {
  const four = ['a', 'b', 'c'].map((id) => ({ id, isDefault: false, name: 'Mic ' + id })).concat(fx.MICS[2]);
  const cases = [
    { name: 'empty microphone list', mics: [], open: ['.mic-group button'], height: 160 },
    { name: 'microphone list of four', mics: four, open: ['.mic-group button'], height: 232 },
    { name: 'settings dropdown', mics: fx.MICS, open: ['.btn-settings'], height: 374 },
    { name: 'settings and a device list together', mics: four, open: ['.btn-settings', '.mic-group button'], height: 374, both: true },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.height} px high, as wide as the bar plus 2`, async () => {
      const page = await openToolbar({ answers: { get_audio_devices: { ok: c.mics } } });
      for (const sel of c.open) await page.click(sel);
      await page.waitForSelector(c.open.includes('.btn-settings') ? '.settings-dropdown' : '.mic-dropdown');
      if (c.both) await page.waitForSelector('.mic-dropdown');
      await nextFrames(page);
      const barWidth = await page.$eval('.toolbar', (el) => el.getBoundingClientRect().width);
      assert.deepEqual(await lastArgs(page, 'resize_panel'), { width: Math.ceil(barWidth) + 2, height: c.height });
    });
  }

  it('closing a dropdown returns to 62 px', async () => {
    const page = await openToolbar();
    await page.click('.btn-settings');
    await page.waitForSelector('.settings-dropdown');
    await page.click('.btn-settings');
    await page.waitForSelector('.settings-dropdown', { state: 'detached' });
    await nextFrames(page);
    assert.equal((await lastArgs(page, 'resize_panel')).height, 62);
  });
});

describe('settings', () => {
  it('changes are stored, applied and keep the dropdown open', async () => {
    const page = await openToolbar();
    await page.click('.btn-settings');
    await page.click('.switch[aria-label="Hide in screenshares"]');
    await waitForCalls(page, 'set_toolbar_sharing', 2);
    assert.deepEqual((await argsOf(page, 'set_toolbar_sharing'))[1], { visible: true });
    await page.selectOption('.settings-dropdown select', '10');
    await page.click('.switch[aria-label="Hide desktop icons"]');
    await page.waitForSelector('.switch.on[aria-label="Hide desktop icons"]');
    assert.deepEqual(await page.evaluate(() => ({ ...localStorage })),
      { hideInScreenshares: 'false', countdownSecs: '10', hideDesktopContent: 'true' });
    assert.equal(await page.locator('.settings-dropdown').count(), 1);
    await sourceButton(page, DISPLAY).click();
    assert.equal((await lastArgs(page, 'show_overlay')).countdown, 10);
  });
});

describe('recording', () => {
  it('start, pause, resume and stop with publishing', async () => {
    const page = await openToolbar({ storage: { hideDesktopContent: 'true', hideAppDockIcon: 'true' } });
    await sourceButton(page, AREA).click();
    await waitForCalls(page, 'show_overlay');
    await startRecording(page);
    assert.deepEqual(await lastArgs(page, 'resize_panel'), { width: 260, height: 56 });
    assert.deepEqual(await argsOf(page, 'set_desktop_content_hidden'), [{ hidden: true }]);
    assert.deepEqual(await argsOf(page, 'set_dock_icon_hidden'), [{ hidden: true }]);

    // A second callback while recording changes nothing.
    const before = (await calls(page)).length;
    await page.evaluate(() => window.__onRecordingStarted());
    assert.equal((await calls(page)).length, before);

    await page.click('.btn-compact[title="Pause"]');
    await page.waitForSelector('.rec-dot.paused');
    await answer(page, 'resume_recording', { error: 'Not paused' });
    await page.click('.btn-compact[title="Resume"]');
    await waitForCalls(page, 'resume_recording');
    assert.equal(await page.locator('.rec-dot.paused').count(), 1); // a failure changes nothing
    await answer(page, 'resume_recording', { ok: null });
    await page.click('.btn-pause'); // pressed again where it is: no tooltip until the pointer leaves
    await page.waitForSelector('.btn-compact[title="Pause"]');

    const monitorsBefore = (await calls(page, 'start_mic_monitor')).length;
    await page.click('.btn-stop');
    await waitForCalls(page, 'upload_and_open_studio');
    await page.waitForSelector('.toolbar');
    assert.deepEqual(await argsOf(page, 'set_desktop_content_hidden'), [{ hidden: true }, { hidden: false }]);
    assert.deepEqual(await argsOf(page, 'set_dock_icon_hidden'), [{ hidden: true }, { hidden: false }]);
    assert.equal(await page.locator('.btn-source.selected').count(), 0); // source choice cleared
    assert.equal((await calls(page, 'start_mic_monitor')).length, monitorsBefore + 1);
  });

  it('stop while signed out shows the sign-in bar', async () => {
    const page = await openToolbar();
    await startRecording(page);
    await answer(page, 'get_auth_state', { ok: fx.SIGNED_OUT });
    await page.click('.btn-stop');
    await page.waitForSelector('.auth-bar');
    assert.equal(await text(page, '.auth-text'), 'Sign in to continue');
    assert.equal((await calls(page, 'upload_and_open_studio')).length, 0);
  });

  // A failed stop leaves the previous recording as the last one: it must survive the discard.
  for (const stop of [{ ok: { videoPath: '/tmp/mavu-recording-b.mp4' } }, { error: 'Not recording' }]) {
    it(`discard while recording, when the stop ${stop.ok ? 'succeeds' : 'fails'}, deletes only this recording and returns to idle`, async () => {
      const page = await openToolbar({ answers: { stop_recording: { ok: { videoPath: '/tmp/mavu-recording-a.mp4' } } } });
      await startRecording(page);
      await page.click('.btn-stop');
      await waitForCalls(page, 'upload_and_open_studio');
      await page.waitForSelector('.toolbar');

      await sourceButton(page, DISPLAY).click();
      await waitForCalls(page, 'show_overlay');
      await startRecording(page);
      await answer(page, 'stop_recording', stop);
      await page.click('.btn-discard');
      await page.waitForSelector('.toolbar');
      const tail = (await calls(page)).map((c) => c.cmd).filter((n) => ['stop_recording', 'discard_recording', 'hide_overlay'].includes(n));
      const expected = stop.ok ? ['stop_recording', 'discard_recording', 'hide_overlay'] : ['stop_recording', 'hide_overlay'];
      assert.deepEqual(tail.slice(-expected.length), expected);
      const model = await page.evaluate(() => ({ discarded: [...window.__bridge.discarded], last: window.__bridge.lastRecording }));
      assert.deepEqual(model, stop.ok ? { discarded: ['/tmp/mavu-recording-b.mp4'], last: null } : { discarded: [], last: '/tmp/mavu-recording-a.mp4' });
      assert.equal(await page.locator('.btn-source.selected').count(), 0);
    });
  }

  it('a failed stop shows its cut text for 4 s, then idle with the source kept', async () => {
    const page = await openToolbar({ clock: true });
    await sourceButton(page, DISPLAY).click();
    await waitForCalls(page, 'show_overlay');
    await startRecording(page);
    const message = 'Capture helper did not stop in time: ' + 'x'.repeat(100);
    await answer(page, 'stop_recording', { error: 'Error:   ' + message });
    await page.click('.btn-stop');
    await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent !== 'Finalizing...');
    assert.equal(await text(page, '.upload-stage'), message.slice(0, 80));
    // The whole text: in the tooltip, in the log, and under the bar on a click.
    assert.equal(await page.locator('.upload-stage').getAttribute('title'), message);
    assert.ok((await argsOf(page, 'js_log')).some((a) => a.msg === 'Failed to stop recording: ' + message));
    assert.equal(await page.locator('.upload-bar.error').count(), 0);
    await page.click('.upload-stage');
    assert.equal(await text(page, '.detail-notice'), message);

    await page.clock.runFor(3900);
    assert.equal(await page.locator('.upload-bar').count(), 1);
    await page.clock.runFor(200);
    await page.waitForSelector('.toolbar');
    assert.equal(await text(page, '.btn-source.selected .btn-label'), 'Built-in Display');
  });

  it('a recording started within the 4 s after a failed stop keeps its bar', async () => {
    const page = await openToolbar({ clock: true });
    await startRecording(page);
    await answer(page, 'stop_recording', { error: 'Not recording' });
    await page.click('.btn-stop');
    await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent === 'Not recording');
    await page.click('.btn-close');
    await page.waitForSelector('.toolbar');
    await startRecording(page);
    await page.clock.runFor(4100);
    assert.equal(await page.locator('.recording-bar').count(), 1);
  });

  const laterBars = [
    { name: '"Selecting file..."', signedIn: true, bar: '.upload-bar' },
    { name: 'the sign-in bar of an upload', signedIn: false, bar: '.auth-bar' },
  ];
  for (const c of laterBars) {
    it(`the failed stop's 4 s timer leaves ${c.name} shown after it alone`, async () => {
      const page = await openToolbar({ clock: true, answers: { pick_and_upload_video: { hold: true } } });
      await startRecording(page);
      await answer(page, 'stop_recording', { error: 'Not recording' });
      await page.click('.btn-stop');
      await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent === 'Not recording');
      await page.click('.btn-close');
      await page.waitForSelector('.toolbar');
      if (!c.signedIn) await answer(page, 'get_auth_state', { ok: fx.SIGNED_OUT });
      await page.click('.btn-upload');
      await page.waitForSelector(c.bar);
      await page.clock.runFor(4100);
      assert.equal(await page.locator(c.bar).count(), 1);

      // The bar's flow goes on as if no timer had run.
      if (c.signedIn) {
        assert.equal(await text(page, '.upload-stage'), 'Selecting file...');
        await settle(page, 'pick_and_upload_video', { error: 'Error: Unsupported file' });
        await page.waitForSelector('.upload-bar.error');
      } else {
        await answer(page, 'get_auth_state', { ok: fx.SIGNED_IN });
        await page.evaluate(() => window.__onAuthSuccess());
        await waitForCalls(page, 'pick_and_upload_video');
        assert.equal((await calls(page, 'upload_and_open_studio')).length, 0);
      }
    });
  }

  for (const paused of [false, true]) {
    it(`a sign-in arriving while ${paused ? 'paused' : 'recording'} keeps the recording bar`, async () => {
      const page = await openToolbar();
      await startRecording(page);
      if (paused) {
        await page.click('.btn-compact[title="Pause"]');
        await page.waitForSelector('.rec-dot.paused');
      }
      const fetched = (await calls(page, 'get_api_url')).length;
      await page.evaluate(() => window.__onAuthSuccess());
      await waitForCalls(page, 'get_api_url', fetched + 1);
      await page.waitForFunction(() => !!document.querySelector('.recording-bar') && !document.querySelector('.toolbar'));
      assert.equal(await page.locator('.rec-dot.paused').count(), paused ? 1 : 0);
    });
  }

  it('the timer shows 59:59 at 3599 s and 60:00 at 3600 s', async () => {
    const page = await openToolbar({ clock: true });
    await startRecording(page);
    assert.equal(await text(page, '#timer'), '00:00');
    await page.clock.fastForward(3599 * 1000);
    await page.waitForFunction(() => document.getElementById('timer').textContent === '59:59');
    await page.clock.fastForward(1000);
    await page.waitForFunction(() => document.getElementById('timer').textContent === '60:00');
  });
});

describe('tooltips', () => {
  it('say what each button does in the state drawn; a pressed button has none until the pointer leaves it', async () => {
    const page = await openToolbar();
    assert.equal(await page.locator('.btn-quit').getAttribute('title'), 'Quit Mavu');
    await startRecording(page);
    const titles = () => page.$$eval('.recording-bar button', (els) => els.map((e) => e.getAttribute('title')));
    assert.deepEqual(await titles(), ['Pause', 'Save & preview', 'Discard recording']);

    await page.click('.btn-compact[title="Pause"]');
    await page.waitForSelector('.rec-dot.paused');
    assert.deepEqual(await titles(), ['Resume', 'Save & preview', 'Discard recording']);

    // A press that changes nothing leaves the same button under the pointer, without its
    // title, until the pointer leaves it.
    await answer(page, 'resume_recording', { error: 'Not paused' });
    await page.click('.btn-compact[title="Resume"]');
    await waitForCalls(page, 'resume_recording');
    assert.deepEqual(await titles(), [null, 'Save & preview', 'Discard recording']);
    await page.mouse.move(850, 450);
    assert.deepEqual(await titles(), ['Resume', 'Save & preview', 'Discard recording']);

    // Discard: the recording bar gives way at once.
    await answer(page, 'stop_recording', { hold: true });
    await page.click('.btn-discard');
    await stage(page, 'Discarding...');
    assert.equal(await page.locator('[title="Discard recording"]').count(), 0);
  });
});

describe('publishing', () => {
  async function stopWithUploadAnswer(page, uploadAnswer) {
    await answer(page, 'upload_and_open_studio', uploadAnswer);
    await startRecording(page);
    await page.click('.btn-stop');
  }

  it('a publishing error shows 120 characters in light red with a full red bar', async () => {
    const page = await openToolbar();
    const message = 'E'.repeat(50) + '<b>&amp;</b>' + 'e'.repeat(138);
    assert.equal(message.length, 200);
    await stopWithUploadAnswer(page, { error: 'Error: ' + message });
    await page.waitForSelector('.upload-bar.error');
    assert.equal(await text(page, '.upload-stage'), message.slice(0, 120));
    assert.equal(await page.$eval('.upload-stage', (e) => getComputedStyle(e).color), 'rgb(252, 165, 165)');
    assert.equal(await page.$eval('.upload-fill', (e) => e.style.width), '100%');
    assert.equal(await page.$eval('.upload-fill', (e) => getComputedStyle(e).backgroundColor), 'rgb(239, 68, 68)');
    assert.equal(await page.locator('.upload-percent').count(), 0);

    await page.click('.btn-discard-small');
    await page.waitForSelector('.toolbar');
    assert.equal((await calls(page, 'discard_recording')).length, 1);
  });

  it('progress shows only while the bar is up', async () => {
    const page = await openToolbar();
    await stopWithUploadAnswer(page, { hold: true });
    await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent === 'Preparing...');
    assert.equal(await page.$eval('.upload-fill', (e) => e.style.width), '4%');
    assert.equal(await page.locator('.upload-percent').count(), 0);

    await emit(page, 'upload-progress', { percent: 42, stage: 'Uploading video...', contentId: 'c1' });
    assert.equal(await text(page, '.upload-stage'), 'Uploading video...');
    assert.equal(await text(page, '.upload-percent'), '42%');
    assert.equal(await page.$eval('.upload-fill', (e) => e.style.width), '42%');

    await settle(page, 'upload_and_open_studio', { ok: null });
    await page.waitForSelector('.toolbar');
    await emit(page, 'upload-progress', { percent: 60, stage: 'Uploading webcam...', contentId: 'c1' });
    assert.equal(await page.locator('.upload-bar').count(), 0);
  });

  it('a sign-in over a failed pick leaves no error to the next bar', async () => {
    const page = await openToolbar({
      answers: { pick_and_upload_video: { error: 'Error: Unsupported file' }, stop_recording: { hold: true } },
    });
    await page.click('.btn-upload');
    await page.waitForSelector('.upload-bar.error');
    await page.evaluate(() => window.__onAuthSuccess());
    await page.waitForSelector('.toolbar');
    await startRecording(page);
    await page.click('.btn-stop');
    await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent === 'Finalizing...');
    assert.equal(await page.locator('.upload-bar.error').count(), 0);
    assert.equal(await page.locator('.btn-discard-small').count(), 0);
    assert.equal(await page.$eval('.upload-fill', (e) => e.style.width), '4%');
  });

  const errorBars = [
    { name: 'a publishing error', answers: { upload_and_open_studio: { error: 'Quota exceeded' } }, stage: 'Quota exceeded', fill: '100%' },
    { name: 'a failed stop', answers: { stop_recording: { error: 'Not recording' } }, stage: 'Not recording', fill: '4%' },
  ];
  for (const c of errorBars) {
    it(`a progress event leaves the bar of ${c.name} as it is`, async () => {
      const page = await openToolbar({ clock: true, answers: c.answers });
      await startRecording(page);
      await page.click('.btn-stop');
      await page.waitForFunction((t) => document.querySelector('.upload-stage')?.textContent === t, c.stage);
      await emit(page, 'upload-progress', { percent: 42, stage: 'Uploading video...', contentId: 'earlier' });
      await nextFrames(page);
      assert.equal(await text(page, '.upload-stage'), c.stage);
      assert.equal(await page.$eval('.upload-fill', (e) => e.style.width), c.fill);
      assert.equal(await page.locator('.upload-percent').count(), 0);
    });
  }

  const pickCases = [
    { name: '"cancelled" returns silently', error: 'cancelled', shown: null },
    { name: '"Error: cancelled" returns silently', error: 'Error: cancelled', shown: null },
    { name: 'another error is shown', error: 'Error: Failed to read file: ' + 'n'.repeat(130), shown: ('Failed to read file: ' + 'n'.repeat(130)).slice(0, 120) },
  ];
  for (const c of pickCases) {
    it(`picking a file: ${c.name}`, async () => {
      const page = await openToolbar({ answers: { pick_and_upload_video: { hold: true } } });
      await page.click('.btn-upload');
      await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent === 'Selecting file...');
      await settle(page, 'pick_and_upload_video', { error: c.error });
      if (c.shown === null) {
        await page.waitForSelector('.toolbar');
      } else {
        await page.waitForSelector('.upload-bar.error');
        assert.equal(await text(page, '.upload-stage'), c.shown);
      }
    });
  }
});

describe('sign-in needed', () => {
  it('Upload after the session ended natively: sign-in bar, then the file chooser after signing in', async () => {
    const page = await openToolbar({ answers: { pick_and_upload_video: { hold: true } } });
    await answer(page, 'get_auth_state', { ok: fx.SIGNED_OUT });
    await page.click('.btn-upload');
    await page.waitForSelector('.auth-bar');
    assert.equal((await calls(page, 'pick_and_upload_video')).length, 0);

    await page.click('.auth-bar .btn-signin');
    await waitForCalls(page, 'open_auth_window');
    await answer(page, 'get_auth_state', { ok: fx.SIGNED_IN });
    await page.evaluate(() => window.__onAuthSuccess());
    await waitForCalls(page, 'pick_and_upload_video');
    assert.equal(await text(page, '.upload-stage'), 'Selecting file...');
  });

  for (const order of ['callback first', 'failure first']) {
    it(`a 401 while publishing ends in the sign-in bar (${order}); signing in publishes again`, async () => {
      const page = await openToolbar({ answers: { upload_and_open_studio: { hold: true } } });
      await startRecording(page);
      await page.click('.btn-stop');
      await waitForCalls(page, 'upload_and_open_studio');
      const failure = { error: 'Session expired — please sign in again' };
      if (order === 'callback first') {
        await page.evaluate(() => window.__onAuthExpired());
        await page.waitForSelector('.auth-bar');
        await settle(page, 'upload_and_open_studio', failure);
      } else {
        await settle(page, 'upload_and_open_studio', failure);
        await page.waitForSelector('.upload-bar.error');
        await page.evaluate(() => window.__onAuthExpired());
      }
      await waitForCalls(page, 'sign_out');
      await page.waitForSelector('.auth-bar');
      await nextFrames(page);
      assert.equal(await page.locator('.auth-bar').count(), 1);

      await page.evaluate(() => window.__onAuthSuccess());
      await waitForCalls(page, 'upload_and_open_studio', 2);
      await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent === 'Preparing...');
    });
  }

  // A (published, uploading in the background) is the native side's last recording while a later
  // bar is up; the session expires. Signing in goes on with that bar's own work and never
  // publishes A a second time.
  async function expireThenSignIn(page) {
    await page.evaluate(() => window.__onAuthExpired());
    await page.waitForSelector('.auth-bar');
    await page.evaluate(() => window.__onAuthSuccess());
  }
  const publishes = async (page) => (await calls(page, 'upload_and_open_studio')).length;

  it('after a failed stop a sign-in publishes nothing and keeps the source', async () => {
    const page = await afterPublishingA();
    await sourceButton(page, DISPLAY).click();
    await waitForCalls(page, 'show_overlay');
    await answer(page, 'stop_recording', { error: 'Not recording' });
    await startRecording(page);
    await page.click('.btn-stop');
    await stage(page, 'Not recording');
    await expireThenSignIn(page);
    await page.waitForSelector('.toolbar');
    await nextFrames(page);
    assert.equal(await publishes(page), 1);
    assert.equal(await text(page, '.btn-source.selected .btn-label'), 'Built-in Display');
    assert.deepEqual(await model(page), { discarded: [], last: A });
  });

  it('a sign-in during "Finalizing..." lets the stop publish its own recording, once', async () => {
    const page = await afterPublishingA();
    await answer(page, 'stop_recording', { hold: true });
    await startRecording(page);
    await page.click('.btn-stop');
    await stage(page, 'Finalizing...');
    await expireThenSignIn(page);
    await stage(page, 'Finalizing...');
    assert.equal(await publishes(page), 1);
    await settle(page, 'stop_recording', { ok: { videoPath: B } });
    await waitForCalls(page, 'upload_and_open_studio', 2);
    await page.waitForSelector('.toolbar');
    await nextFrames(page);
    assert.equal(await publishes(page), 2);
    assert.deepEqual(await model(page), { discarded: [], last: B });
  });

  it('a 401 while picking a file: the sign-in opens the chooser again', async () => {
    const page = await afterPublishingA();
    await answer(page, 'pick_and_upload_video', { hold: true });
    await page.click('.btn-upload');
    await stage(page, 'Selecting file...');
    await settle(page, 'pick_and_upload_video', { error: 'Session expired — please sign in again' });
    await expireThenSignIn(page);
    await waitForCalls(page, 'pick_and_upload_video', 2);
    await stage(page, 'Selecting file...');
    assert.equal(await publishes(page), 1);
  });
});

describe('a recording that ends by itself', () => {
  const kept = (path) => ({ durationSeconds: 2.5, exists: true, videoPath: path, webcamExists: false, webcamPath: null });
  // What the native side does when the helper ends: the kept files become the last recording,
  // then the toolbar is told.
  const endByItself = (page, info) => page.evaluate((i) => {
    if (i.recording) window.__bridge.setLastRecording(i.recording.videoPath);
    window.__onRecordingEnded(i);
  }, info);

  async function recordingThatEnds(info, opts = {}) {
    const page = await openToolbar({ storage: { hideDesktopContent: 'true' }, ...opts });
    await page.evaluate(() => window.__bridge.setLastRecording('/tmp/mavu-recording-a.mp4'));
    await sourceButton(page, DISPLAY).click();
    await waitForCalls(page, 'show_overlay');
    await startRecording(page);
    await endByItself(page, info);
    await page.waitForSelector('.ended-bar');
    return page;
  }

  it('shows why, with Publish and Discard for what was kept; × keeps it', async () => {
    const page = await recordingThatEnds({ reason: 'The disk is full', recording: kept(B) });
    assert.equal(await text(page, '.ended-reason'), 'The disk is full');
    assert.equal(await page.locator('.recording-bar').count(), 0);
    assert.deepEqual(await lastArgs(page, 'set_desktop_content_hidden'), { hidden: false });
    const timer = await page.evaluate(() => timerInterval);
    assert.equal(timer, null, 'the timer stopped');
    assert.deepEqual(await page.locator('.ended-bar button').allTextContents(), ['Publish', 'Discard', '']);

    await page.click('.ended-bar .btn-close');
    await page.waitForSelector('.toolbar');
    assert.deepEqual(await model(page), { discarded: [], last: B });
    assert.ok((await argsOf(page, 'js_log')).some((a) => a.msg === 'Bar closed; the recording is kept at ' + B));
  });

  it('Discard deletes the recording it kept, and nothing before it', async () => {
    const page = await recordingThatEnds({ reason: 'The sound server stopped', recording: kept(B) });
    await page.click('.ended-bar .btn-discard-small');
    await page.waitForSelector('.toolbar');
    assert.deepEqual(await model(page), { discarded: [B], last: null });
  });

  for (const signedIn of [true, false]) {
    it(`Publish ${signedIn ? 'publishes it' : 'asks for a sign-in first'}`, async () => {
      const page = await recordingThatEnds({ reason: 'The disk is full', recording: kept(B) });
      if (!signedIn) await answer(page, 'get_auth_state', { ok: fx.SIGNED_OUT });
      await page.click('.btn-publish-small');
      if (signedIn) {
        await waitForCalls(page, 'upload_and_open_studio');
        await page.waitForSelector('.toolbar');
      } else {
        await page.waitForSelector('.auth-bar');
        assert.equal((await calls(page, 'upload_and_open_studio')).length, 0);
      }
      assert.deepEqual(await model(page), { discarded: [], last: B });
    });
  }

  it('a sign-in keeps the bar and what it offers', async () => {
    const page = await recordingThatEnds({ reason: 'The disk is full', recording: kept(B) });
    await page.evaluate(() => window.__onAuthSuccess());
    await nextFrames(page);
    assert.equal(await page.locator('.ended-bar').count(), 1, 'the bar stays');
    assert.equal(await text(page, '.ended-reason'), 'The disk is full');
    assert.deepEqual(await page.locator('.ended-bar button').allTextContents(), ['Publish', 'Discard', '']);
    await page.click('.btn-publish-small');
    await waitForCalls(page, 'upload_and_open_studio');
    await page.waitForSelector('.toolbar');
    assert.deepEqual(await model(page), { discarded: [], last: B });
  });

  it('with nothing kept: only the reason and ×, and × deletes nothing', async () => {
    const reason = 'The folder for recordings cannot be written by the recorder at all';
    const page = await recordingThatEnds({ reason, recording: null });
    assert.deepEqual(await page.locator('.ended-bar button').allTextContents(), ['']);
    assert.equal(await page.locator('.ended-reason').getAttribute('title'), reason);
    await page.click('.ended-reason');
    assert.equal(await text(page, '.detail-notice'), reason);
    await page.click('.ended-bar .btn-close');
    await page.waitForSelector('.toolbar');
    assert.deepEqual(await model(page), { discarded: [], last: A });
  });

  // The user pressed Stop as the recording ended: whichever comes first, the stop's "Not
  // recording" gives way to the reason.
  for (const first of ['the end', 'the stop\'s answer']) {
    it(`a stop that races the end shows the reason (${first} first)`, async () => {
      const page = await openToolbar();
      await answer(page, 'stop_recording', { hold: true });
      await startRecording(page);
      await page.click('.btn-stop');
      await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent === 'Finalizing...');
      if (first === 'the end') {
        await endByItself(page, { reason: 'The disk is full', recording: kept(B) });
        await settle(page, 'stop_recording', { error: 'Not recording' });
      } else {
        await settle(page, 'stop_recording', { error: 'Not recording' });
        await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent === 'Not recording');
        await endByItself(page, { reason: 'The disk is full', recording: kept(B) });
      }
      await page.waitForSelector('.ended-bar');
      assert.equal(await text(page, '.ended-reason'), 'The disk is full');
      assert.equal((await calls(page, 'upload_and_open_studio')).length, 0);
    });
  }

  it('a stop whose helper finished after a fault shows the reason instead of publishing', async () => {
    const page = await openToolbar({ answers: { stop_recording: { hold: true } } });
    await startRecording(page);
    await page.click('.btn-stop');
    await page.evaluate((r) => window.__onRecordingEnded({ reason: 'The disk is full', recording: r }), kept(B));
    await settle(page, 'stop_recording', { ok: kept(B) });
    await page.waitForSelector('.ended-bar');
    assert.equal((await calls(page, 'upload_and_open_studio')).length, 0);
    await page.click('.btn-publish-small');
    await waitForCalls(page, 'upload_and_open_studio');
  });

  it('is ignored while another bar holds the page', async () => {
    const page = await openToolbar({ answers: { pick_and_upload_video: { hold: true } } });
    await page.click('.btn-upload');
    await page.waitForFunction(() => document.querySelector('.upload-stage')?.textContent === 'Selecting file...');
    await page.evaluate(() => window.__onRecordingEnded({ reason: 'The recording took too long to finish', recording: null }));
    await nextFrames(page);
    assert.equal(await page.locator('.ended-bar').count(), 0);
    assert.equal(await text(page, '.upload-stage'), 'Selecting file...');
  });
});

describe('sound that goes missing', () => {
  it('is shown under the recording bar at once, and cleared when the recording ends', async () => {
    const page = await openToolbar();
    await startRecording(page);
    const resizes = (await argsOf(page, 'resize_panel')).length;
    await page.evaluate(() => window.__onRecordingWarning('The microphone was disconnected; recording goes on without it'));
    await page.waitForSelector('.warning-notice');
    assert.equal(await text(page, '.warning-notice'), 'The microphone was disconnected; recording goes on without it');
    assert.equal(await page.locator('.recording-bar .btn-warning').count(), 1);
    await nextFrames(page);
    const grown = (await argsOf(page, 'resize_panel')).slice(resizes);
    assert.equal(grown.length, 1);
    assert.ok(grown[0].height > 56, 'the panel grows to hold the notice');

    // The same loss again adds nothing; the notice folds into the bar's mark and back.
    await page.evaluate(() => window.__onRecordingWarning('The microphone was disconnected; recording goes on without it'));
    assert.equal(await page.locator('.notice-line').count(), 1);
    await page.click('.warning-notice');
    assert.equal(await page.locator('.warning-notice').count(), 0);
    await page.click('.btn-warning');
    await page.waitForSelector('.warning-notice');

    await answer(page, 'stop_recording', { hold: true });
    await page.click('.btn-stop');
    assert.equal(await page.locator('.warning-notice').count(), 0);
    await startRecording(page);
    assert.equal(await page.locator('.btn-warning').count(), 0, 'the next recording starts without it');
  });
});

describe('closing a bar', () => {
  async function close(page) {
    await page.click('.btn-close');
    await page.waitForSelector('.toolbar');
  }

  const keptLine = (path) => 'Bar closed; the recording is kept at ' + path;
  const logged = async (page) => (await argsOf(page, 'js_log')).map((a) => a.msg);

  it('"Finalizing...": closes at once; the stop goes on and its recording is kept, not published', async () => {
    const page = await afterPublishingA();
    await answer(page, 'stop_recording', { hold: true });
    await startRecording(page);
    await page.click('.btn-stop');
    await stage(page, 'Finalizing...');
    await close(page);
    assert.equal((await calls(page, 'discard_recording')).length, 0);

    await settle(page, 'stop_recording', { ok: { videoPath: B } });
    await page.waitForFunction((line) => window.__bridge.calls.some((c) => c.cmd === 'js_log' && c.args.msg === line), keptLine(B));
    assert.deepEqual(await model(page), { discarded: [], last: B });
    assert.equal((await calls(page, 'upload_and_open_studio')).length, 1);
    assert.equal(await page.locator('.toolbar').count(), 1);
  });

  for (const outcome of ['fails', 'succeeds']) {
    it(`"Preparing...": deletes nothing, and the publish that ${outcome} later shows its result`, async () => {
      const page = await afterPublishingA();
      await answer(page, 'stop_recording', { ok: { videoPath: B } });
      await answer(page, 'upload_and_open_studio', { hold: true });
      await startRecording(page);
      await page.click('.btn-stop');
      await stage(page, 'Preparing...');
      await close(page);
      assert.deepEqual(await model(page), { discarded: [], last: B });

      if (outcome === 'succeeds') {
        await settle(page, 'upload_and_open_studio', { ok: null });
        await nextFrames(page);
        assert.equal(await page.locator('.toolbar').count(), 1);
        assert.deepEqual(await model(page), { discarded: [], last: B });
        return;
      }
      await settle(page, 'upload_and_open_studio', { error: 'Error: Quota exceeded' });
      await page.waitForSelector('.upload-bar.error');
      // The publish-error bar: closing it keeps the recording that failed to publish.
      await close(page);
      assert.deepEqual(await model(page), { discarded: [], last: B });
      assert.ok((await logged(page)).includes(keptLine(B)));
    });
  }

  // A bar closed while its command runs: when the command ends, a source chosen since (its
  // overlay open) stays chosen.
  const closedBars = [
    { name: '"Preparing..."', cmd: 'upload_and_open_studio', end: { ok: null }, start: (page) => page.click('.btn-stop') },
    { name: '"Selecting file..."', cmd: 'pick_and_upload_video', end: { ok: null }, start: (page) => page.click('.btn-upload') },
    { name: '"Discarding..."', cmd: 'stop_recording', end: { ok: { videoPath: B } }, start: (page) => page.click('.btn-discard') },
  ];
  for (const c of closedBars) {
    it(`a closed ${c.name} bar leaves a source chosen after it alone`, async () => {
      const page = await openToolbar({ answers: { [c.cmd]: { hold: true } } });
      if (c.name !== '"Selecting file..."') await startRecording(page);
      await c.start(page);
      await stage(page, c.name.slice(1, -1));
      await close(page);
      await sourceButton(page, AREA).click();
      await waitForCalls(page, 'show_overlay');
      await page.waitForSelector('.btn-source.selected');
      await settle(page, c.cmd, c.end);
      if (c.cmd === 'stop_recording') await waitForCalls(page, 'discard_recording');
      await nextFrames(page);
      assert.equal(await page.locator('.btn-source.selected').count(), 1, 'the source stays chosen');
      assert.equal(await text(page, '.btn-source.selected .btn-label'), 'Area');
      assert.equal(await page.locator('.btn-record').isEnabled(), true);
      const cmds = (await calls(page)).map((x) => x.cmd);
      assert.equal(cmds.slice(cmds.lastIndexOf('show_overlay')).includes('hide_overlay'), false, 'the overlay stays open');
    });
  }

  // The publish-error bar after a stop: × keeps the recording, Discard deletes it. The reason
  // is logged whole and opens whole under the bar.
  for (const button of ['close', 'Discard']) {
    it(`the publish-error bar: ${button === 'close' ? '× keeps' : 'Discard deletes'} the recording`, async () => {
      const page = await afterPublishingA();
      const reason = 'Failed to create content: HTTP 500 ' + 'y'.repeat(150);
      await answer(page, 'stop_recording', { ok: { videoPath: B } });
      await answer(page, 'upload_and_open_studio', { error: 'Error: ' + reason });
      await startRecording(page);
      await page.click('.btn-stop');
      await page.waitForSelector('.upload-bar.error');
      assert.equal(await text(page, '.upload-stage'), reason.slice(0, 120));
      assert.ok((await logged(page)).includes('Upload failed: ' + reason));
      await page.click('.upload-stage');
      assert.equal(await text(page, '.detail-notice'), reason);
      // The panel is sized on the next frame.
      await page.waitForFunction(() => {
        const sizes = window.__bridge.calls.filter((x) => x.cmd === 'resize_panel');
        return sizes.length > 0 && sizes[sizes.length - 1].args.height > 56;
      }, null, { timeout: 5000 }).catch(() => {});
      const sizes = await argsOf(page, 'resize_panel');
      assert.ok(sizes[sizes.length - 1].height > 56, 'the panel grows to show the whole text');

      if (button === 'close') {
        await close(page);
        assert.deepEqual(await model(page), { discarded: [], last: B });
        assert.ok((await logged(page)).includes(keptLine(B)));
      } else {
        await page.click('.btn-discard-small');
        await page.waitForSelector('.toolbar');
        assert.deepEqual(await model(page), { discarded: [B], last: null });
      }
    });
  }

  it('"Selecting file..." and its error bar delete nothing', async () => {
    const page = await afterPublishingA();
    await answer(page, 'pick_and_upload_video', { hold: true });
    await page.click('.btn-upload');
    await stage(page, 'Selecting file...');
    await close(page);
    await settle(page, 'pick_and_upload_video', { error: 'Error: Unsupported file' });
    await page.waitForSelector('.upload-bar.error');
    assert.equal(await text(page, '.upload-stage'), 'Unsupported file');
    await page.click('.btn-discard-small');
    await page.waitForSelector('.toolbar');
    assert.equal((await calls(page, 'discard_recording')).length, 0);
    assert.deepEqual(await model(page), { discarded: [], last: A });
  });

  const signInBars = [
    { name: 'reached from Upload: Discard deletes nothing', action: '.btn-upload', button: '.auth-bar .btn-text', discarded: [], last: A },
    { name: 'reached after a stop: Discard deletes that recording', action: 'stop', button: '.auth-bar .btn-text', discarded: [B], last: null },
    { name: 'reached after a stop: × keeps that recording', action: 'stop', button: '.auth-bar .btn-close', discarded: [], last: B, kept: B },
  ];
  for (const c of signInBars) {
    it(`the sign-in bar ${c.name}`, async () => {
      const page = await afterPublishingA();
      await answer(page, 'get_auth_state', { ok: fx.SIGNED_OUT });
      await answer(page, 'stop_recording', { ok: { videoPath: B } });
      if (c.action === 'stop') {
        await startRecording(page);
        await page.click('.btn-stop');
      } else {
        await page.click(c.action);
      }
      await page.waitForSelector('.auth-bar');
      await page.click(c.button);
      await page.waitForSelector('.toolbar');
      assert.deepEqual(await model(page), { discarded: c.discarded, last: c.last });
      if (c.kept) assert.ok((await logged(page)).includes(keptLine(c.kept)));
    });
  }

  it('the bar of a failed stop deletes nothing', async () => {
    const page = await afterPublishingA();
    await answer(page, 'stop_recording', { error: 'Not recording' });
    await startRecording(page);
    await page.click('.btn-stop');
    await stage(page, 'Not recording');
    await close(page);
    assert.equal((await calls(page, 'discard_recording')).length, 0);
  });
});

describe('failing calls nothing waits for', () => {
  it('go to the page console as failures, with no uncaught error and no change to the flow', async () => {
    const failing = ['quit_app', 'open_auth_window', 'select_mic', 'stop_mic_monitor', 'set_system_audio_enabled', 'select_camera', 'move_panel'];
    const answers = Object.fromEntries(failing.map((c) => [c, { error: `${c} refused` }]));
    answers['event:listen'] = { error: 'listen refused' };
    answers.get_cameras = { ok: [{ id: 'cam1', isDefault: true, name: 'FaceTime HD' }, { id: 'none', isDefault: false, name: 'No Camera' }] };
    const page = await openToolbar({ answers }); // select_mic runs at start-up

    await page.click('.mic-group button');
    await page.click('.mic-dropdown .dropdown-item >> text=No Microphone');
    await page.waitForFunction(() => document.querySelector('.mic-group .btn-label')?.textContent === 'Off');
    await page.click('.btn-device[title="System audio capture"]');
    await page.click('.camera-group button');
    await page.click('.camera-dropdown .dropdown-item >> text=FaceTime HD');
    await page.waitForSelector('.cam-dot.granted');

    const bar = await page.locator('.toolbar').boundingBox();
    await page.mouse.move(bar.x + 4, bar.y + bar.height / 2);
    await page.mouse.down();
    await page.waitForFunction(() => isDragging);
    await page.mouse.move(bar.x + 34, bar.y + bar.height / 2);
    await page.mouse.up();
    await page.click('.btn-quit');

    await answer(page, 'get_auth_state', { ok: fx.SIGNED_OUT });
    await page.click('.btn-upload');
    await page.click('.auth-bar .btn-signin');

    const expected = failing.map((c) => `${c} failed: ${c} refused`).concat('listen upload-progress failed: listen refused');
    await page.waitForFunction((n) => window.__bridge.calls.filter((c) => c.cmd === 'open_auth_window').length === n, 1);
    await nextFrames(page);
    const seen = page.consoleLines.map((l) => l.text);
    for (const line of expected) assert.ok(seen.includes(line), `${line}\n-- console:\n${seen.join('\n')}`);
    const types = Object.fromEntries(page.consoleLines.map((l) => [l.text, l.type]));
    assert.equal(types['move_panel failed: move_panel refused'], 'warning');
    assert.equal(types['quit_app failed: quit_app refused'], 'error');
    const logged = (await argsOf(page, 'js_log')).map((a) => a.msg).filter((m) => m.includes('refused'));
    assert.deepEqual(logged, []);
  });
});

describe('microphone level', () => {
  it('0.8 then zeros shows 80 %, 68 %, 57.8 %', async () => {
    const page = await openToolbar();
    const widths = await page.evaluate(() => [0.8, 0, 0].map((level) => {
      window.__onMicLevel(level);
      return parseFloat(document.getElementById('micLevelFill').style.width);
    }));
    [80, 68, 57.8].forEach((expected, i) => assert.ok(Math.abs(widths[i] - expected) < 1e-6, `${widths[i]} vs ${expected}`));
  });
});

describe('dragging', () => {
  it('a drag of +30/+20 moves the panel to x + 30, y − 20', async () => {
    const page = await openToolbar();
    const bar = await page.locator('.toolbar').boundingBox();
    const x = Math.round(bar.x + 4);
    const y = Math.round(bar.y + bar.height / 2);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await waitForCalls(page, 'get_panel_position');
    await page.waitForFunction(() => isDragging);
    await page.mouse.move(x + 30, y + 20);
    assert.deepEqual(await lastArgs(page, 'move_panel'), { x: 430, y: 860 });
    await page.mouse.up();
    await page.mouse.move(x + 60, y + 60);
    assert.equal((await calls(page, 'move_panel')).length, 1);
  });

  it('a release before the position answer starts no drag', async () => {
    const page = await openToolbar({ answers: { get_panel_position: { hold: true } } });
    const bar = await page.locator('.toolbar').boundingBox();
    const x = Math.round(bar.x + 4);
    const y = Math.round(bar.y + bar.height / 2);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await waitForCalls(page, 'get_panel_position');
    await page.mouse.up();
    await settle(page, 'get_panel_position', { ok: [400, 880] });
    await page.mouse.move(x + 30, y + 20);
    await page.mouse.move(x + 60, y + 40);
    assert.equal(await page.evaluate(() => isDragging), false);
    assert.equal((await calls(page, 'move_panel')).length, 0);
  });

  it('a press on a control does not drag', async () => {
    const page = await openToolbar();
    const box = await page.locator('.mic-group button').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + 40);
    await page.mouse.up();
    assert.equal((await calls(page, 'get_panel_position')).length, 0);
    assert.equal((await calls(page, 'move_panel')).length, 0);
  });
});

describe('outside text', () => {
  const NASTY = `"Q" <b>bold</b> & 'x' <img src=x onerror="window.__pwned=1">`;

  it('device, display, window and user names show literally and pass on unchanged', async () => {
    const mics = [{ id: `id-${NASTY}`, isDefault: false, name: NASTY }, fx.MICS[2]];
    const page = await openToolbar({
      answers: {
        get_audio_devices: { ok: mics },
        list_displays: { ok: [{ id: '1', name: NASTY, resolution: '1x1' }, { id: '2', name: '', resolution: '<2560x1440>' }] },
        get_frontmost_window: { ok: { app: NASTY, id: 1, resolution: '', title: '%s <i>' } },
      },
      me: { status: 200, json: { success: true, data: { name: 'ümlaut <b>&amp;</b> & co' } } },
    });
    await page.click('.mic-group button');
    assert.equal(await text(page, '.mic-dropdown .item-name'), NASTY);
    await page.click('.mic-dropdown .dropdown-item >> nth=0');
    assert.deepEqual((await argsOf(page, 'select_mic')).at(-1), { id: `id-${NASTY}`, name: NASTY });
    await page.waitForFunction((n) => document.querySelector('.mic-group .btn-label').textContent === n, NASTY);

    await sourceButton(page, DISPLAY).click();
    await page.waitForSelector('.display-dropdown');
    const names = await page.$$eval('.display-dropdown .item-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, [NASTY, '<2560x1440>']);

    await sourceButton(page, WINDOW).click();
    assert.equal((await lastArgs(page, 'show_overlay')).label, `${NASTY}: %s <i>`);

    await page.click('.btn-settings');
    await page.waitForFunction(() => document.querySelector('.user-name')?.textContent === 'ümlaut <b>&amp;</b> & co');
    assert.equal(await text(page, '.avatar'), 'Ü');

    assert.equal(await page.locator('#app b, #app i, #app img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
