// Overlay page: labels per mode, area selection, confirmation, countdown and keys.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { pageEnv, calls, argsOf, waitForCalls, lastArgs, settle } = require('./harness');

const env = pageEnv();
before(() => env.setup());
after(() => env.teardown());
afterEach(async () => assert.deepEqual(await env.closeContexts(), []));

const VIEWPORT = { width: 1280, height: 800 };

// The overlay's address as the native side builds it: mode as is, the label percent-encoded.
function overlayUrl({ mode, label, displayId, countdown }) {
  let url = 'overlay.html?mode=' + mode + '&label=' + encodeURIComponent(label ?? '');
  if (displayId !== undefined) url += '&displayId=' + displayId;
  if (countdown !== undefined) url += '&countdown=' + countdown;
  return url;
}

function openOverlay(query, opts = {}) {
  return env.open(overlayUrl(query), { viewport: VIEWPORT, ...opts });
}

async function drag(page, from, to, steps = 3) {
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  await page.mouse.move(to[0], to[1], { steps });
  await page.mouse.up();
}

function boxRect(page) {
  return page.$eval('.sel-box', (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
}

// The selection as it would be sent: press Enter and read set_area_crop.
async function confirmWithEnter(page) {
  await page.keyboard.press('Enter');
  return lastArgs(page, 'set_area_crop');
}

// Resolves to the text of the page's next console line that begins with prefix.
async function consoleLine(page, prefix) {
  const msg = await page.waitForEvent('console', (m) => m.text().startsWith(prefix));
  return msg.text();
}

const FRONTMOST = { app: 'Safari', id: 42, resolution: '1200x800', title: 'Docs' };

describe('labels', () => {
  const cases = [
    { name: 'display without a label', query: { mode: 'display' }, label: 'Full Screen' },
    { name: 'display with a label', query: { mode: 'display', label: 'Built-in Display' }, label: 'Built-in Display' },
    { name: 'no mode is display mode', query: { mode: '' }, label: 'Full Screen' },
    { name: 'window before the first detection', query: { mode: 'window' }, label: 'Detecting...', hold: true },
    { name: 'window after detection', query: { mode: 'window', label: 'Detecting...' }, label: 'Safari: Docs' },
    {
      name: 'title with percent signs and markup',
      query: { mode: 'display', label: '100% done %41 <b>bold</b> & "q"' },
      label: '100% done %41 <b>bold</b> & "q"',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const answers = { get_frontmost_window: c.hold ? { hold: true } : { ok: FRONTMOST } };
      const page = await openOverlay(c.query, { answers });
      await page.waitForFunction((t) => document.getElementById('label')?.textContent === t, c.label);
      assert.equal(await page.locator('#label b').count(), 0);
      const hint = await page.locator('.hint').count();
      assert.equal(hint, c.query.mode === 'window' ? 1 : 0);
    });
  }

  it('window mode refreshes every 1200 ms and records the last detected window', async () => {
    const page = await openOverlay({ mode: 'window', label: 'Safari: Docs' }, {
      clock: true,
      answers: {
        get_frontmost_window: {
          seq: [{ ok: FRONTMOST }, { error: 'No window found' }, { ok: { ...FRONTMOST, app: 'Terminal', id: 9, title: '' } }],
        },
        start_recording: { hold: true },
      },
    });
    await waitForCalls(page, 'get_frontmost_window', 1);
    await page.clock.runFor(1200);
    await waitForCalls(page, 'get_frontmost_window', 2);
    assert.equal(await page.textContent('#label'), 'Safari: Docs'); // a failed detection keeps the label
    await page.clock.runFor(1200);
    await page.waitForFunction(() => document.getElementById('label').textContent === 'Terminal');

    await page.keyboard.press('Enter');
    assert.deepEqual(await lastArgs(page, 'start_recording'), { sourceType: 'window', windowId: 9, displayId: null });
  });

  it('area mode shows no text until a selection exists', async () => {
    const page = await openOverlay({ mode: 'area' });
    assert.equal(await page.locator('.veil').count(), 1);
    assert.equal((await page.innerText('body')).trim(), '');
  });
});

describe('area selection', () => {
  const cases = [
    { name: '15 × 30 is drawn but not settled', from: [100, 100], to: [115, 130], size: '15 × 30', settled: false },
    { name: '21 × 21 is settled', from: [100, 100], to: [121, 121], size: '21 × 21', settled: true },
    { name: '30 × 20 is not settled', from: [100, 100], to: [130, 120], size: '30 × 20', settled: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await openOverlay({ mode: 'area', displayId: 3 });
      await drag(page, c.from, c.to);
      assert.equal(await page.textContent('.size-tag'), c.size);
      assert.equal(await page.locator('.btn-confirm').count(), c.settled ? 1 : 0);
      if (c.settled) {
        assert.equal(await page.textContent('.btn-confirm'), 'Record this area⏎');
      } else {
        await page.keyboard.press('Enter');
        await page.keyboard.press('Escape');
        await waitForCalls(page, 'hide_overlay');
        assert.equal((await calls(page, 'set_area_crop')).length, 0);
      }
    });
  }

  it('a drawing under 10 px in both directions shows nothing', async () => {
    const page = await openOverlay({ mode: 'area' });
    await drag(page, [100, 100], [109, 109]);
    assert.equal(await page.locator('.veil').innerHTML(), '');
  });

  it('drawing from bottom-right to top-left equals the forward drawing, and the box follows the pointer', async () => {
    const forward = await openOverlay({ mode: 'area' });
    await drag(forward, [200, 150], [500, 400]);
    const forwardRect = await boxRect(forward);
    const forwardCrop = await confirmWithEnter(forward);

    const reverse = await openOverlay({ mode: 'area' });
    await reverse.mouse.move(500, 400);
    await reverse.mouse.down();
    await reverse.mouse.move(350, 300);
    assert.deepEqual(await boxRect(reverse), { left: 350, top: 300, width: 150, height: 100 });
    await reverse.mouse.move(200, 150);
    await reverse.mouse.up();
    assert.deepEqual(await boxRect(reverse), forwardRect);
    assert.deepEqual(await confirmWithEnter(reverse), forwardCrop);
    assert.deepEqual(forwardCrop, { x: 200, y: 150, w: 300, h: 250 });
  });

  it('a press inside a settled selection moves it; outside starts a new drawing', async () => {
    const page = await openOverlay({ mode: 'area' });
    await drag(page, [100, 100], [300, 200]);
    await drag(page, [150, 150], [250, 170]); // inside: moves by (100, 20)
    assert.deepEqual(await boxRect(page), { left: 200, top: 120, width: 200, height: 100 });
    assert.equal(await page.locator('.btn-confirm').count(), 1);

    await page.mouse.move(700, 500);
    await page.mouse.down();
    assert.equal(await page.locator('.sel-box').count(), 0); // the settled one is dropped
    await page.mouse.move(760, 560, { steps: 2 });
    await page.mouse.up();
    assert.deepEqual(await confirmWithEnter(page), { x: 700, y: 500, w: 60, h: 60 });
  });

  it('a corner handle resizes against the opposite corner', async () => {
    const page = await openOverlay({ mode: 'area' });
    await drag(page, [100, 100], [300, 200]);
    const handle = await page.locator('.handle-tl').boundingBox();
    await drag(page, [handle.x + handle.width / 2, handle.y + handle.height / 2], [50, 80]);
    assert.deepEqual(await confirmWithEnter(page), { x: 50, y: 80, w: 250, h: 120 });
  });

  it('Escape clears a settled selection, a second Escape closes the overlay', async () => {
    const page = await openOverlay({ mode: 'area' });
    await drag(page, [100, 100], [300, 200]);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.sel-box').count(), 0);
    assert.equal((await calls(page, 'hide_overlay')).length, 0);
    await page.keyboard.press('Enter'); // nothing to confirm any more
    await page.keyboard.press('Escape');
    await waitForCalls(page, 'hide_overlay');
    assert.equal((await calls(page, 'set_area_crop')).length, 0);
  });

  it('640.4 × 359.6 at (10.5, 20.2) is sent as 11, 20, 640, 360, then the recording starts', async () => {
    const page = await openOverlay({ mode: 'area', displayId: 3 });
    await drag(page, [10.5, 20.2], [650.9, 379.8]);
    await page.click('.btn-confirm');
    assert.deepEqual(await lastArgs(page, 'set_area_crop'), { x: 11, y: 20, w: 640, h: 360 });
    assert.deepEqual(await lastArgs(page, 'start_recording'), { sourceType: 'area', windowId: null, displayId: 3 });
    await waitForCalls(page, 'hide_overlay');
    const order = (await calls(page)).map((c) => c.cmd);
    assert.deepEqual(order, ['set_area_crop', 'start_recording', 'hide_overlay']);
  });

  it('a failed crop leaves the overlay open', async () => {
    const page = await openOverlay({ mode: 'area' }, { answers: { set_area_crop: { error: 'Already recording' } } });
    await drag(page, [100, 100], [300, 200]);
    const logged = consoleLine(page, 'Area record failed:');
    await page.keyboard.press('Enter');
    assert.equal(await logged, 'Area record failed: Already recording');
    assert.equal((await calls(page, 'start_recording')).length, 0);
    assert.equal((await calls(page, 'hide_overlay')).length, 0);
  });
});

describe('starting', () => {
  it('display mode without a countdown starts at once on Enter', async () => {
    const page = await openOverlay({ mode: 'display', label: 'Built-in Display', displayId: 2 });
    await page.keyboard.press('Enter');
    assert.deepEqual(await lastArgs(page, 'start_recording'), { sourceType: 'screen', windowId: null, displayId: 2 });
    await waitForCalls(page, 'hide_overlay');
  });

  it('Cancel and Escape close the overlay without starting', async () => {
    const page = await openOverlay({ mode: 'display' });
    await page.click('.btn-cancel');
    await page.keyboard.press('Escape');
    await waitForCalls(page, 'hide_overlay', 2);
    assert.equal((await calls(page, 'start_recording')).length, 0);
  });

  it('a countdown of 3 shows 3, 2, 1 and starts after 3 s', async () => {
    const page = await openOverlay({ mode: 'display', label: 'Built-in Display', countdown: 3 }, { clock: true });
    await page.click('.btn-start');
    const shown = async () => page.textContent('.count-number');
    assert.equal(await shown(), '3');
    assert.equal(await page.locator('style#_cdStyle').count(), 1);
    assert.equal(await page.locator('.btn-start').count(), 0);
    await page.clock.runFor(1000);
    assert.equal(await shown(), '2');
    await page.clock.runFor(1000);
    assert.equal(await shown(), '1');
    await page.clock.runFor(999);
    assert.equal((await calls(page, 'start_recording')).length, 0);
    await page.clock.runFor(1);
    assert.deepEqual(await lastArgs(page, 'start_recording'), { sourceType: 'screen', windowId: null, displayId: null });
    await waitForCalls(page, 'hide_overlay');
    assert.equal(await page.locator('style#_cdStyle').count(), 1);
  });

  it('a failed start keeps the overlay open with the last number', async () => {
    const page = await openOverlay({ mode: 'display', countdown: 1 }, {
      clock: true,
      answers: { start_recording: { hold: true } },
    });
    await page.keyboard.press('Enter');
    await page.clock.runFor(1000);
    const logged = consoleLine(page, 'Start recording failed:');
    await settle(page, 'start_recording', { error: 'Already recording' });
    assert.equal(await logged, 'Start recording failed: Already recording');
    assert.equal(await page.textContent('.count-number'), '1');
    assert.equal((await calls(page, 'hide_overlay')).length, 0);
    assert.deepEqual(await argsOf(page, 'start_recording'), [{ sourceType: 'screen', windowId: null, displayId: null }]);
  });
});
