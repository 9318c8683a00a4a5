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

// One suite's environment: call env.setup() in before() and env.teardown() in after().
function pageEnv() {
  const env = {
    origin: null,
    browser: null,
    server: null,
    contexts: [],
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
    // Opens a page in a fresh context (fresh local storage). Options:
    //   answers:  the bridge script (see mock-bridge.js)
    //   storage:  local storage items set before the page's scripts run
    //   clock:    install the fake clock (timers, Date and animation frames) before loading
    //   viewport: {width, height}
    //   before:   async (page) => {} run before navigation (routes and the like)
    async open(pagePath, opts = {}) {
      const context = await env.browser.newContext({ viewport: opts.viewport || { width: 900, height: 500 } });
      env.contexts.push(context);
      const page = await context.newPage();
      page.on('pageerror', (err) => {
        page.pageErrors = (page.pageErrors || []).concat(String(err));
      });
      const script = JSON.stringify({ answers: opts.answers || {} });
      await page.addInitScript({ content: MOCK_SOURCE.replace('__SCRIPT__', script) });
      if (opts.storage) {
        await page.addInitScript((items) => {
          for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
        }, opts.storage);
      }
      if (opts.clock) await page.clock.install({ time: new Date('2030-01-01T10:00:00Z') });
      if (opts.before) await opts.before(page);
      await page.goto(env.origin + '/' + pagePath);
      return page;
    },
    async closeContexts() {
      await Promise.all(env.contexts.splice(0).map((c) => c.close()));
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
