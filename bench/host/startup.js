'use strict';
// Process start until the page reports it has loaded: the desktop program (testing build, same
// sources) under Xvfb + openbox, and as the peer Debian's headless Chromium dumping the same
// index.html from disk. Figures are printed, never asserted.
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { startDisplay } = require('../../tests/e2e/helpers/desktop');

const ROOT = path.resolve(__dirname, '../..');
const RUNS = 5;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// One start of the program inside an already running Xvfb session: spawn to the "loaded" event.
function timeProgramStart(env) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(path.join(ROOT, 'build', 'tavlo-viewer-testing'), [], {
      env: { ...env, TAVLO_TEST_CONTROL: 'stdio' }, stdio: ['pipe', 'pipe', 'ignore'],
    });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('no load within 30 s')); }, 30000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      if (!line.includes('"loaded"')) return;
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      clearTimeout(timer);
      child.kill('SIGKILL');
      child.on('exit', () => resolve(ms));
    });
  });
}

function timeChromium() {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(process.env.CHROMIUM || '/usr/bin/chromium', [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--dump-dom', `file://${path.join(ROOT, 'frontend', 'index.html')}`,
    ], { stdio: ['ignore', 'ignore', 'ignore'] });
    child.on('error', reject);
    child.on('exit', () => resolve(Number(process.hrtime.bigint() - started) / 1e6));
  });
}

(async () => {
  const screen = await startDisplay();
  try {
    const program = [];
    await timeProgramStart(screen.env);  // warm the page cache; not counted
    for (let i = 0; i < RUNS; i += 1) program.push(await timeProgramStart(screen.env));
    const peer = [];
    await timeChromium();
    for (let i = 0; i < RUNS; i += 1) peer.push(await timeChromium());
    const p = median(program);
    const c = median(peer);
    console.log(`host start to page loaded: median of ${RUNS} ${p.toFixed(0)} ms (runs ${program.map((v) => v.toFixed(0)).join(', ')})`);
    console.log(`peer, headless Chromium loading the same index.html: median of ${RUNS} ${c.toFixed(0)} ms`);
    console.log(`ratio host / Chromium: ${(p / c).toFixed(2)}`);
  } finally {
    screen.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
