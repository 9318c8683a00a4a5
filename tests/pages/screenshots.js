// Takes screenshots of the toolbar in its main states and of the overlay in area mode, for
// looking at by eye. Usage: node screenshots.js [output folder] (default: build/page-screenshots).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { pageEnv, lastArgs, answer, settle, emit, waitForCalls } = require('./harness');
const fx = require('./fixtures');

const outDir = path.resolve(process.argv[2] || path.join(__dirname, '../../build/page-screenshots'));

// The panel is transparent; a desktop-like backdrop makes its translucent surface readable.
const BACKDROP = 'html { background: linear-gradient(135deg, #3b4a6b 0%, #6b5b7b 50%, #c9a98a 100%) !important; }';

// Sizes the viewport as the native panel would be sized, then takes the picture.
async function shot(page, name, size) {
  if (size) await page.setViewportSize({ width: size.width, height: size.height });
  await page.addStyleTag({ content: BACKDROP });
  await page.waitForTimeout(300); // let transitions settle
  const file = path.join(outDir, name + '.png');
  await page.screenshot({ path: file });
  console.log('wrote', file, size ? `${size.width}x${size.height}` : '');
}

async function panelSize(page) {
  await page.waitForTimeout(100);
  return lastArgs(page, 'resize_panel');
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const env = pageEnv();
  await env.setup();
  try {
    // Idle, signed out
    let page = await env.open('index.html', { answers: fx.toolbarAnswers({ signedIn: false }) });
    await page.waitForSelector('.toolbar');
    await shot(page, 'toolbar-idle-signed-out', await panelSize(page));

    // Idle, signed in, a display chosen
    page = await env.open('index.html', {
      answers: fx.toolbarAnswers({ signedIn: true, get_api_url: { ok: fx.apiBase(env) } }),
      before: fx.routeMe(env),
    });
    await page.waitForSelector('.btn-record');
    await page.click('.btn-source >> nth=0');
    await page.waitForSelector('.btn-source.selected');
    await shot(page, 'toolbar-idle-signed-in', await panelSize(page));

    // Settings dropdown
    await page.click('.btn-settings');
    await page.waitForSelector('.settings-dropdown');
    await shot(page, 'toolbar-settings', await panelSize(page));

    // Microphone list
    await page.click('.btn-settings');
    await page.click('.mic-group button');
    await page.waitForSelector('.mic-dropdown');
    await shot(page, 'toolbar-mic-list', await panelSize(page));

    // Recording, 1:23 in
    page = await env.open('index.html', { answers: fx.toolbarAnswers({ signedIn: true }), clock: true });
    await page.waitForSelector('.toolbar');
    await page.evaluate(() => window.__onRecordingStarted());
    await page.clock.runFor(83000);
    await shot(page, 'toolbar-recording', { width: 260, height: 56 });

    // Publishing failed
    await answer(page, 'upload_and_open_studio', { error: 'Error: Failed to create content: HTTP status server error (502 Bad Gateway) for url (https://api.example.test/api/workspaces/ws1/content)' });
    await page.click('.btn-stop');
    await page.waitForSelector('.upload-bar.error');
    await page.clock.runFor(500);
    await shot(page, 'toolbar-upload-error', { width: 260, height: 56 });
    await page.click('.upload-stage');
    await page.clock.runFor(100);
    await shot(page, 'toolbar-upload-error-whole', await panelSize(page));

    // A loss of sound while recording
    page = await env.open('index.html', { answers: fx.toolbarAnswers({ signedIn: true }) });
    await page.waitForSelector('.toolbar');
    await page.evaluate(() => window.__onRecordingStarted());
    await page.evaluate(() => window.__onRecordingWarning('The microphone was disconnected; recording goes on without it'));
    await shot(page, 'toolbar-recording-warning', await panelSize(page));

    // A recording that ended by itself
    await page.setViewportSize({ width: 260, height: 56 });
    await page.evaluate(() => window.__onRecordingEnded({
      reason: 'The sound server stopped',
      recording: { durationSeconds: 3, exists: true, videoPath: '/tmp/r.mp4', webcamExists: false, webcamPath: null },
    }));
    await page.waitForSelector('.ended-bar');
    await shot(page, 'toolbar-ended', { width: 260, height: 56 });

    // Publishing in progress
    page = await env.open('index.html', {
      answers: { ...fx.toolbarAnswers({ signedIn: true }), upload_and_open_studio: { hold: true } },
    });
    await page.waitForSelector('.toolbar');
    await page.evaluate(() => window.__onRecordingStarted());
    await page.click('.btn-stop');
    await waitForCalls(page, 'upload_and_open_studio');
    await emit(page, 'upload-progress', { percent: 42, stage: 'Uploading video...', contentId: 'c1' });
    await shot(page, 'toolbar-uploading', { width: 260, height: 56 });

    // Needs sign-in after a stop
    page = await env.open('index.html', { answers: fx.toolbarAnswers({ signedIn: true }) });
    await page.waitForSelector('.toolbar');
    await page.evaluate(() => window.__onRecordingStarted());
    await answer(page, 'get_auth_state', { ok: fx.SIGNED_OUT });
    await page.click('.btn-stop');
    await page.waitForSelector('.auth-bar');
    await shot(page, 'toolbar-needs-auth', { width: 260, height: 56 });

    // Overlay, area mode with a settled selection
    page = await env.open('overlay.html?mode=area&label=&displayId=1', { viewport: { width: 1280, height: 800 } });
    await page.mouse.move(380, 220);
    await page.mouse.down();
    await page.mouse.move(900, 520, { steps: 4 });
    await page.mouse.up();
    await page.waitForSelector('.btn-confirm');
    await shot(page, 'overlay-area');

    // Overlay, display mode
    page = await env.open('overlay.html?mode=display&label=Built-in%20Display', { viewport: { width: 1280, height: 800 } });
    await page.waitForSelector('.label-box');
    await shot(page, 'overlay-display');

    // Overlay, countdown
    page = await env.open('overlay.html?mode=display&label=Built-in%20Display&countdown=3', {
      viewport: { width: 1280, height: 800 }, clock: true,
    });
    await page.keyboard.press('Enter');
    await page.waitForSelector('.countdown');
    await page.clock.runFor(1000);
    await shot(page, 'overlay-countdown');
  } finally {
    await env.teardown();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
