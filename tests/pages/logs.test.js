// Log viewer page: line list, error lines, status text, Clear and auto-refresh.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { pageEnv, calls, answer, waitForCalls } = require('./harness');

const env = pageEnv();
before(() => env.setup());
after(() => env.teardown());
afterEach(async () => assert.deepEqual(await env.closeContexts(), []));

async function openLogs(lines, opts = {}) {
  const page = await env.open('logs.html', { answers: { get_app_logs: { ok: lines } }, ...opts });
  await page.waitForFunction(() => document.getElementById('status').textContent !== '');
  return page;
}

function shownLines(page) {
  return page.$$eval('#log-container .log-line', (els) => els.map((e) => ({ text: e.textContent, err: e.classList.contains('err') })));
}

function loads(page) {
  return calls(page, 'get_app_logs').then((c) => c.length);
}

describe('log list', () => {
  const cases = [
    { name: 'empty log', lines: [], status: '0 lines' },
    { name: 'one line (the word stays plural)', lines: ['[Mavu] started'], status: '1 lines' },
    {
      name: 'only lines beginning with "ERR:" are error lines',
      lines: ['ERR: [Mavu] overlay build failed: x', '[Mavu] ERR: not at the start', 'ERR:no blank', ' ERR: indented', 'err: lower case'],
      status: '5 lines',
      errs: [true, false, true, false, false],
    },
    {
      name: 'markup is shown literally',
      lines: ['[JS] <b>bold</b> &amp; <img src=x onerror="window.__pwned=1">', '  two  spaces\tand a tab'],
      status: '2 lines',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await openLogs(c.lines);
      assert.equal(await page.textContent('#status'), c.status);
      const shown = await shownLines(page);
      assert.deepEqual(shown.map((l) => l.text), c.lines);
      if (c.errs) assert.deepEqual(shown.map((l) => l.err), c.errs);
      assert.equal(await page.locator('#log-container b, #log-container img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  }

  it('error lines are red, others are not', async () => {
    const page = await openLogs(['ERR: failed', 'fine']);
    const colours = await page.$$eval('.log-line', (els) => els.map((e) => getComputedStyle(e).color));
    assert.deepEqual(colours, ['rgb(248, 113, 113)', 'rgb(212, 212, 212)']);
  });

  it('a load scrolls to the bottom', async () => {
    const lines = Array.from({ length: 300 }, (_, i) => `[Mavu] line ${i}`);
    const page = await openLogs(lines, { viewport: { width: 600, height: 300 } });
    const { top, max } = await page.$eval('#log-container', (el) => ({ top: el.scrollTop, max: el.scrollHeight - el.clientHeight }));
    assert.ok(max > 0 && Math.abs(top - max) <= 1, `${top} of ${max}`);
  });

  it('a failed load shows the error and keeps the lines', async () => {
    const page = await openLogs(['kept']);
    await answer(page, 'get_app_logs', { error: 'bridge gone' });
    await page.click('#btn-refresh');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Error: bridge gone');
    assert.deepEqual((await shownLines(page)).map((l) => l.text), ['kept']);
  });
});

describe('refresh', () => {
  it('loads at once, then every 1500 ms', async () => {
    const page = await openLogs(['a'], { clock: true });
    assert.equal(await loads(page), 1);
    await page.clock.runFor(1499);
    assert.equal(await loads(page), 1);
    await page.clock.runFor(1);
    await waitForCalls(page, 'get_app_logs', 2);
    await page.clock.runFor(1500);
    await waitForCalls(page, 'get_app_logs', 3);
  });

  it('Clear empties the view; the next load shows every line again', async () => {
    const page = await openLogs(['a', 'ERR: b', 'c'], { clock: true });
    await page.click('#btn-clear');
    assert.equal(await page.textContent('#status'), '0 lines');
    assert.equal(await page.locator('.log-line').count(), 0);
    await page.clock.runFor(1500);
    await page.waitForFunction(() => document.querySelectorAll('.log-line').length === 3);
    assert.equal(await page.textContent('#status'), '3 lines');
  });

  it('unticking stops the loads; ticking again loads 1500 ms later, not at once', async () => {
    const page = await openLogs(['a'], { clock: true });
    await page.uncheck('#chk-auto');
    await page.clock.runFor(6000);
    assert.equal(await loads(page), 1);
    await page.check('#chk-auto');
    await page.clock.runFor(1499);
    assert.equal(await loads(page), 1);
    await page.clock.runFor(1);
    await waitForCalls(page, 'get_app_logs', 2);
  });

  it('Refresh loads the current log', async () => {
    const page = await openLogs(['a']);
    await answer(page, 'get_app_logs', { ok: ['a', 'b'] });
    await page.click('#btn-refresh');
    await page.waitForFunction(() => document.getElementById('status').textContent === '2 lines');
  });
});
