// Shared setup of the page suites: a loopback server for pages/, headless Chromium, the mock
// bridge, and helpers to read the recorded calls.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const PAGES_DIR = path.resolve(__dirname, '../../pages');
const MOCK_SOURCE = fs.readFileSync(path.join(__dirname, 'mock-bridge.js'), 'utf8');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Serves pages/ on 127.0.0.1 at a free port. Resolves to {server, origin}.
function startServer() {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (urlPath === STAGING_PATH) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end('<!DOCTYPE html><title>staging</title>');
      return;
    }
    const rel = urlPath === '/' ? 'index.html' : urlPath.slice(1);
    const file = path.resolve(PAGES_DIR, rel);
    if (!file.startsWith(PAGES_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, origin: `http://127.0.0.1:${server.address().port}` });
    });
  });
}

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Playwright starts every browser with a fresh temporary profile.
function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// The bridge script travels to the page through session storage, set on a staging page of the
// same origin just before the page under test loads; one init script then serves every test.
const SCRIPT_KEY = 'mavu-test-bridge-script';
const MOCK_INIT = MOCK_SOURCE.replace('__SCRIPT__',
  `(() => { try { return JSON.parse(sessionStorage.getItem('${SCRIPT_KEY}')) || {}; } catch (_) { return {}; } })()`);
const STAGING_PATH = '/__staging';
const DEFAULT_VIEWPORT = { width: 900, height: 500 };

// One suite's environment: call env.setup() in before() and env.teardown() in after().
// Tests without a fake clock share one page (a new renderer per test is slow here); a test with
// the fake clock gets a page of its own.
function pageEnv() {
  const env = {
    origin: null,
    browser: null,
    server: null,
    shared: null,
    ownContexts: [],
    pages: [],
    async setup() {
      const { server, origin } = await startServer();
      env.server = server;
      env.origin = origin;
      env.browser = await launchBrowser();
    },
    async teardown() {
      if (env.browser) await env.browser.close();
      if (env.server) await new Promise((r) => env.server.close(r));
    },
    async newPage() {
      const context = await env.browser.newContext({ viewport: DEFAULT_VIEWPORT });
      const page = await context.newPage();
      await page.addInitScript({ content: MOCK_INIT });
      page.on('pageerror', (err) => page.uncaught.push(String(err)));
      page.on('console', (msg) => page.consoleLines.push({ type: msg.type(), text: msg.text() }));
      return { context, page };
    },
    // Opens a page with fresh local storage. Options:
    //   answers:  the bridge script (see mock-bridge.js)
    //   storage:  local storage items present when the page's scripts run
    //   clock:    install the fake clock (timers, Date and animation frames), paused, before
    //             loading: frames and timers then run only through page.clock
    //   viewport: {width, height}
    //   before:   async (page) => {} run before navigation (routes and the like)
    async open(pagePath, opts = {}) {
      let page;
      if (opts.clock) {
        const own = await env.newPage();
        env.ownContexts.push(own.context);
        page = own.page;
      } else {
        env.shared = env.shared || (await env.newPage());
        page = env.shared.page;
      }
      page.uncaught = [];
      page.consoleLines = [];
      page.meRequests = [];
      page.fakeClock = !!opts.clock;
      env.pages.push(page);
      await page.setViewportSize(opts.viewport || DEFAULT_VIEWPORT);
      await page.goto(env.origin + STAGING_PATH);
      await page.evaluate(([key, script, items]) => {
        sessionStorage.setItem(key, JSON.stringify(script));
        localStorage.clear();
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      }, [SCRIPT_KEY, { answers: opts.answers || {} }, opts.storage || {}]);
      if (opts.clock) {
        // Installed clocks run in real time; paused, time moves only when a test moves it.
        const start = new Date('2030-01-01T10:00:00Z').getTime();
        await page.clock.install({ time: start });
        await page.clock.pauseAt(start + 1000);
      }
      if (opts.before) await opts.before(page);
      await page.goto(env.origin + '/' + pagePath);
      return page;
    },
    // Ends the test's pages; resolves to the uncaught page errors they saw, for afterEach to
    // check (a handler that throws fails the test even when its assertions passed).
    async closeContexts() {
      const errors = env.pages.splice(0).flatMap((p) => p.uncaught);
      if (env.shared) {
        await env.shared.page.unrouteAll({ behavior: 'ignoreErrors' });
        await env.shared.page.goto('about:blank');
      }
      await Promise.all(env.ownContexts.splice(0).map((c) => c.close()));
      return errors;
    },
  };
  return env;
}

// --- reading the recorded calls ---

function calls(page, cmd) {
  return page.evaluate((c) => window.__bridge.calls.filter((x) => !c || x.cmd === c), cmd || null);
}

async function argsOf(page, cmd) {
  return (await calls(page, cmd)).map((c) => c.args);
}

// Waits until cmd has been called at least n times; resolves to the args of those calls.
async function waitForCalls(page, cmd, n = 1) {
  await page.waitForFunction(([c, k]) => window.__bridge.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
  return argsOf(page, cmd);
}

async function lastArgs(page, cmd) {
  const all = await waitForCalls(page, cmd);
  return all[all.length - 1];
}

function answer(page, cmd, value) {
  return page.evaluate(([c, v]) => window.__bridge.answer(c, v), [cmd, value]);
}

async function settle(page, cmd, value) {
  await page.waitForFunction((c) => window.__bridge.heldCount(c) > 0, cmd);
  await page.evaluate(([c, v]) => window.__bridge.settle(c, v), [cmd, value]);
}

function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]);
}

module.exports = { pageEnv, calls, argsOf, waitForCalls, lastArgs, answer, settle, emit };
