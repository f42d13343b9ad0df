'use strict';
// Process start until the page reports ready (the end of its start-up: the "data-app-ready" mark
// on the document): the desktop program (testing build, same sources) under Xvfb + openbox, and
// as the peer Debian's headless Chromium started fresh for every run and loading the same page
// from loopback. Median of 5 each, after one warm-up run. Figures are printed, never asserted.
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');
const { startDisplay } = require('../../tests/e2e/helpers/desktop');
const { CHROMIUM_ARGS } = require('../../tests/e2e/helpers/browser');
const { listen } = require('../../scripts/serve');

const ROOT = path.resolve(__dirname, '../..');
const RUNS = 5;
const TIMEOUT_MS = 30000;

// Resolves once the page has finished its start-up, whichever comes first: the mark already set,
// or the event that sets it.
// Answers when the launcher's frame was painted, as wall-clock milliseconds (null without one).
const WAIT_FOR_READY = `
  if (document.documentElement.getAttribute('data-app-ready') !== 'true') {
    await new Promise((resolve) => window.addEventListener('tavlo-app-ready', resolve, { once: true }));
  }
  const drawn = performance.getEntriesByName('tavlo-launcher-drawn')[0];
  return drawn ? performance.timeOrigin + drawn.startTime : null;`;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function since(started) {
  return Number(process.hrtime.bigint() - started) / 1e6;
}

// Launcher-drawn times of the program's runs, from process start, collected alongside.
const launcherDrawn = [];

// One start of the program inside an already running Xvfb session: spawn to the page's ready mark.
function timeProgramStart(env) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const startedWall = performance.timeOrigin + performance.now();
    const child = spawn(path.join(ROOT, 'build', 'tavlo-viewer-testing'), [], {
      env: { ...env, TAVLO_TEST_CONTROL: 'stdio' }, stdio: ['pipe', 'pipe', 'ignore'],
    });
    const finish = (outcome) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      child.on('exit', () => outcome());
    };
    const timer = setTimeout(() => finish(() => reject(new Error(`page not ready within ${TIMEOUT_MS} ms`))), TIMEOUT_MS);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      let message;
      try { message = JSON.parse(line); } catch { return; }
      // The ready check can only run in the loaded page, not in the blank one before it.
      if (message.event === 'loaded') {
        child.stdin.write(JSON.stringify({ id: 1, op: 'eval', body: WAIT_FOR_READY }) + '\n');
      } else if (message.id === 1) {
        const ms = since(started);
        if (message.ok && typeof message.value === 'number') launcherDrawn.push(message.value - startedWall);
        if (message.ok) finish(() => resolve(ms));
        else finish(() => reject(new Error(`ready check failed: ${message.error}`)));
      }
    });
  });
}

async function timeChromiumStart(url) {
  const started = process.hrtime.bigint();
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true,
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1024, height: 720 } });
    await page.goto(url);
    await page.waitForSelector('html[data-app-ready="true"]', { state: 'attached', timeout: TIMEOUT_MS });
    return since(started);
  } finally {
    await browser.close();
  }
}

async function series(label, once) {
  await once();  // warm the page cache; not counted
  const runs = [];
  for (let i = 0; i < RUNS; i += 1) runs.push(await once());
  console.log(`${label}: median of ${RUNS} ${median(runs).toFixed(0)} ms (runs ${runs.map((v) => v.toFixed(0)).join(', ')})`);
  return median(runs);
}

(async () => {
  const screen = await startDisplay();
  const { server, url } = await listen(0);
  try {
    const program = await series('host process start to page ready', () => timeProgramStart(screen.env));
    const drawn = launcherDrawn.slice(1);  // the warm-up run is not counted
    const peer = await series('peer, headless Chromium start to the same page ready', () => timeChromiumStart(url));
    console.log(`ratio host / Chromium: ${(program / peer).toFixed(2)}`);
    if (drawn.length) {
      const launcher = median(drawn);
      console.log(`host process start to launcher drawn: median of ${drawn.length} ${launcher.toFixed(0)} ms (runs ${drawn.map((v) => v.toFixed(0)).join(', ')})`);
      console.log(`ratio launcher drawn / Chromium: ${(launcher / peer).toFixed(2)}`);
    }
  } finally {
    await new Promise((r) => server.close(r));
    screen.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
