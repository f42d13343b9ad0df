'use strict';
// Runs build/tavlo-viewer-testing under its own Xvfb + openbox and drives it through the testing
// program's automation seam: JSON lines on stdin (requests) and stdout (answers and events).
// Environment the testing program reads (pass through startDesktop({ env })):
//   TAVLO_TEST_CONTROL=stdio         the seam itself (always set here)
//   TAVLO_TEST_DIALOG_ANSWERS='[...]' scripted file dialogs: paths or null (cancel), in order
//   TAVLO_TEST_DIALOG_LOG=<file>     one JSON line per dialog request (kind, title, filters...)
//   TAVLO_TEST_CLOSE_GRACE_MS=<ms>   how long the page may stay silent after a close request
//   TAVLO_TEST_NATIVE_ANSWER=accept|reject  answers the native "close without saving?" question
//   TAVLO_TEST_FAIL_CONTEXT=1        the compiled-in context fails to build (start-up failure)
//   TAVLO_TEST_FAIL_UPDATER=1        the updater registration of the set-up step fails
// Requests: eval {body} (async function body, JSON result), geometry, close, crash-web-process,
// resize {width,height}, unmaximize, fullscreen, uri. Events: started, loaded, question,
// web-process-terminated, navigation-refused {uri}.
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '../../..');
const PROGRAM = path.join(ROOT, 'build', 'tavlo-viewer-testing');

function delay(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Polls `probe` (async) until `accept(value)` holds or the time is up; resolves with the last value.
async function pollUntil(probe, accept, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let value = await probe();
  while (!accept(value) && Date.now() < end) { await delay(20); value = await probe(); }
  return value;
}

// Starts Xvfb on a free display and resolves with its number (Xvfb writes it to fd 3).
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) { clearTimeout(timer); resolve({ xvfb, display: `:${text.trim()}` }); }
    });
    xvfb.on('error', (e) => { clearTimeout(timer); reject(e); });
    xvfb.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited with ${code}`)); });
  });
}

function run(cmd, args, env) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { env, encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 }, (err, stdout, stderr) => {
      if (err) reject(Object.assign(err, { stderr: String(stderr) })); else resolve(stdout);
    });
  });
}

// Starts Xvfb and openbox; resolves with { display, env, home, close() }.
async function startDisplay() {
  const { xvfb, display } = await startXvfb();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-desktop-'));
  const baseEnv = {
    ...process.env,
    DISPLAY: display,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    // No GPU under Xvfb: let WebKit draw in software.
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
  };
  delete baseEnv.WAYLAND_DISPLAY;
  const openbox = spawn('openbox', ['--sm-disable'], { env: baseEnv, stdio: 'ignore' });
  // A running window manager announces itself on the root window.
  const managed = await pollUntil(
    () => run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], baseEnv).then(String, () => ''),
    (text) => /window id/.test(text), 10000);
  if (!/window id/.test(managed)) {
    openbox.kill('SIGKILL');
    xvfb.kill('SIGKILL');
    throw new Error('openbox did not start');
  }
  return {
    display,
    env: baseEnv,
    home,
    close() {
      openbox.kill('SIGKILL');
      xvfb.kill('SIGKILL');
      // WebKit's helper processes outlive a killed program for a moment and may still write
      // their caches here; a folder they keep busy is left to the system's temporary cleanup.
      try {
        fs.rmSync(home, { recursive: true, force: true, maxRetries: 30, retryDelay: 100 });
      } catch (error) {
        process.stderr.write(`left ${home}: ${error.code || error.message}\n`);
      }
    },
  };
}

// Starts the desktop program. Options: env (extra environment), waitForLoad (default true).
async function startDesktop(options = {}) {
  if (!fs.existsSync(PROGRAM)) throw new Error(`${PROGRAM} is missing: run make build`);
  const screen = await startDisplay();
  const { display, env: baseEnv } = screen;

  const env = { ...baseEnv, TAVLO_TEST_CONTROL: 'stdio', ...(options.env || {}) };
  const child = spawn(PROGRAM, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const events = [];
  const waiters = [];
  const pending = new Map();
  let nextId = 1;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let exitState = null;
  exited.then((state) => {
    exitState = state;
    for (const { reject } of pending.values()) reject(new Error(`program exited (${state.code}) \n${stderr}`));
    pending.clear();
  });

  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    if (msg.event) {
      events.push(msg);
      for (const w of waiters.slice()) {
        if (w.match(msg)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(msg); }
      }
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.value); else p.reject(new Error(msg.error));
  });

  function request(op, extra = {}) {
    if (exitState) return Promise.reject(new Error('program has exited'));
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      child.stdin.write(JSON.stringify({ id, op, ...extra }) + '\n');
    });
  }

  function waitForEvent(name, timeoutMs = 15000, predicate = () => true) {
    const match = (e) => e.event === name && predicate(e);
    const seen = events.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      waiters.push(w);
      setTimeout(() => {
        const i = waiters.indexOf(w);
        if (i >= 0) { waiters.splice(i, 1); reject(new Error(`no ${name} event within ${timeoutMs} ms\n${stderr}`)); }
      }, timeoutMs);
    });
  }

  const session = {
    display,
    env: baseEnv,
    child,
    events,
    exited,
    get stderr() { return stderr; },
    // The page's console messages, which the testing program writes to standard error.
    get consoleLines() { return stderr.split('\n').filter((line) => line.includes('CONSOLE ')); },
    request,
    waitForEvent,
    // Runs an async function body in the page and resolves with its JSON result.
    eval: (body) => request('eval', { body }),
    geometry: () => request('geometry'),
    // Polls `probe` (async) until `accept(value)` holds; resolves with the last value.
    until: pollUntil,
    // Screenshot of the whole screen as PNG bytes.
    screenshot: () => run('import', ['-window', 'root', 'png:-'], baseEnv),
    run: (cmd, args) => run(cmd, args, baseEnv),
    async close() {
      if (!exitState) {
        child.kill('SIGKILL');
        await exited;
      }
      screen.close();
    },
  };
  try {
    await waitForEvent('started', 20000);
    if (options.waitForLoad !== false) await waitForEvent('loaded', 30000);
  } catch (e) {
    await session.close();
    throw e;
  }
  return session;
}

module.exports = { startDesktop, startDisplay, pollUntil, delay, PROGRAM };
