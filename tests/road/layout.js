// Where the road clicks: the program's own pages laid out in headless Chromium at the size of
// their windows, with a bridge that answers as the program does for the road's desktop. Prints
// one JSON object of element rectangles (page coordinates, CSS pixels), per page state:
//
//   node layout.js MIC_NAME AREA_X0 AREA_Y0 AREA_X1 AREA_Y1 SCREEN_W SCREEN_H
//
// toolbarSignedOut, toolbarSignedIn: the full bar in a 580x62 panel; recording: the recording
// bar in its 260x56 panel; ended: the bar of a recording that ended by itself, in the same panel;
// overlay: the display overlay's start button on the whole screen;
// area: the area overlay after a drag from (X0, Y0) to (X1, Y1), with its confirm button.
'use strict';

const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { chromium } = require(path.resolve(__dirname, '../pages/node_modules/playwright-core'));

const PAGES = path.resolve(__dirname, '../../pages');
const [micName, ax0, ay0, ax1, ay1, screenW, screenH] = process.argv.slice(2);

// The bridge of the program as the road meets it: the test microphone is the default, screen
// access is granted, and the service is not asked (no user name is drawn in the bar).
function bridge(answers) {
  const table = JSON.stringify(answers);
  return `window.mavuShell = {
    invoke(cmd) {
      const answers = ${table};
      if (cmd in answers) return Promise.resolve(answers[cmd]);
      if (cmd === 'get_api_url') return Promise.reject('no service here');
      return Promise.resolve(null);
    },
    listen() { return Promise.resolve(() => {}); },
  };`;
}

function answers(signedIn) {
  return {
    get_auth_state: signedIn
      ? { authenticated: true, name: 'user', token: 'token', workspaceId: 'ws' }
      : { authenticated: false, name: null, token: null, workspaceId: null },
    get_audio_devices: [
      { id: 'testmic', isDefault: true, name: micName },
      { id: 'none', isDefault: false, name: 'No microphone' },
    ],
    request_screen_access: true,
    check_permissions: { camera: 'authorized', mic: 'authorized', screen: 'authorized' },
  };
}

async function rects(page, selectors) {
  return page.evaluate((sel) => {
    const out = {};
    for (const [name, css] of Object.entries(sel)) {
      // "selector@n": the n-th match, counted from 0
      const [query, nth] = css.split('@');
      const el = document.querySelectorAll(query)[Number(nth || 0)];
      if (!el) continue;
      const r = el.getBoundingClientRect();
      out[name] = { x: r.left, y: r.top, width: r.width, height: r.height };
    }
    return out;
  }, selectors);
}

async function open(browser, file, query, viewport, signedIn) {
  const page = await browser.newPage({ viewport });
  await page.addInitScript({ content: bridge(answers(signedIn)) });
  const url = pathToFileURL(path.join(PAGES, file));
  url.search = query;
  await page.goto(url.href);
  return page;
}

const TOOLBAR = {
  bar: '.toolbar',
  quit: '.btn-quit',
  display: '.btn-source@0',
  window: '.btn-source@1',
  area: '.btn-source@2',
  upload: '.btn-upload',
  signIn: '.btn-signin',
  record: '.btn-record',
  settings: '.btn-settings',
};

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const out = {};
  try {
    for (const [name, signedIn] of [['toolbarSignedOut', false], ['toolbarSignedIn', true]]) {
      const page = await open(browser, 'index.html', '', { width: 580, height: 62 }, signedIn);
      await page.waitForSelector(signedIn ? '.btn-record' : '.btn-signin');
      out[name] = await rects(page, TOOLBAR);
      if (signedIn) {
        await page.setViewportSize({ width: 260, height: 56 });
        await page.evaluate(() => __onRecordingStarted());
        await page.waitForSelector('.btn-stop');
        out.recording = await rects(page, {
          bar: '.recording-bar',
          pause: '.btn-compact:not(.btn-stop):not(.btn-discard)',
          stop: '.btn-stop',
          discard: '.btn-discard',
        });
        await page.evaluate(() => __onRecordingEnded({
          reason: 'The sound server stopped',
          recording: { durationSeconds: 0, exists: true, videoPath: '/tmp/r.mp4', webcamExists: false, webcamPath: null },
        }));
        await page.waitForSelector('.ended-bar');
        out.ended = await rects(page, {
          bar: '.ended-bar',
          publish: '.btn-publish-small',
          discard: '.btn-discard-small',
          close: '.ended-bar .btn-close',
        });
      }
      await page.close();
    }
    const screen = { width: Number(screenW), height: Number(screenH) };
    const overlay = await open(browser, 'overlay.html', '?mode=display&label=Display&displayId=0&countdown=3',
      screen, true);
    await overlay.waitForSelector('.btn-start');
    out.overlay = await rects(overlay, { start: '.btn-start', cancel: '.btn-cancel' });
    await overlay.close();

    const area = await open(browser, 'overlay.html', '?mode=area&countdown=3', screen, true);
    await area.waitForSelector('.veil');
    await area.mouse.move(Number(ax0), Number(ay0));
    await area.mouse.down();
    await area.mouse.move(Number(ax1), Number(ay1), { steps: 8 });
    await area.mouse.up();
    await area.waitForSelector('.btn-confirm');
    out.area = await rects(area, { box: '.sel-box', confirm: '.btn-confirm' });
    out.area.size = await area.evaluate(() => document.querySelector('.size-tag').textContent);
    await area.close();
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
