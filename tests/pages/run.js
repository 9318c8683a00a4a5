// Runs the page suites in headless Chromium with node's test runner. Installs the npm
// dependencies from the lock file first when node_modules is missing.
// Usage: node run.js [--install-only] [toolbar|overlay|logs ...]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const HERE = __dirname;
const SUITES = ['toolbar', 'overlay', 'logs'];
const LOCK = path.join(HERE, '.npm-install.lock');

function installed() {
  return fs.existsSync(path.join(HERE, 'node_modules', 'playwright-core', 'package.json'));
}

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Parallel runs may start together: one installs, the others wait for it.
function ensureDependencies() {
  if (installed()) return;
  let owner = false;
  try {
    fs.mkdirSync(LOCK);
    owner = true;
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
  }
  if (!owner) {
    const deadline = Date.now() + 10 * 60 * 1000;
    while (fs.existsSync(LOCK) && Date.now() < deadline) sleep(500);
    if (installed()) return;
    throw new Error('npm dependencies are still missing after waiting for another install');
  }
  try {
    const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
    const res = spawnSync(npm, ['ci', '--no-audit', '--no-fund'], { cwd: HERE, stdio: 'inherit' });
    if (res.status !== 0) throw new Error('npm ci failed with status ' + res.status);
  } finally {
    fs.rmSync(LOCK, { recursive: true, force: true });
  }
}

function main(argv) {
  const installOnly = argv.includes('--install-only');
  const names = argv.filter((a) => !a.startsWith('--'));
  const unknown = names.filter((n) => !SUITES.includes(n));
  if (unknown.length) {
    console.error('unknown suite(s): ' + unknown.join(', ') + '; known: ' + SUITES.join(', '));
    return 2;
  }
  ensureDependencies();
  if (installOnly) return 0;
  const files = (names.length ? names : SUITES).map((n) => path.join(HERE, n + '.test.js'));
  const res = spawnSync(process.execPath, ['--test', ...files], { cwd: HERE, stdio: 'inherit' });
  return res.status === null ? 1 : res.status;
}

process.exit(main(process.argv.slice(2)));
