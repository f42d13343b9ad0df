'use strict';
// Start-up failures: one line on standard error and exit status 101, whatever step failed; and the
// window before the page paints: the page's background, never a white flash.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { startDisplay, startDesktop, PROGRAM } = require('./helpers/desktop');

const SHIPPED = path.resolve(__dirname, '../../build/tavlo-viewer');

function withoutDisplay() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

test('without a display the program stops with the fatal text and status 101', { skip: !fs.existsSync(SHIPPED) }, () => {
  const result = spawnSync(SHIPPED, [], { env: withoutDisplay(), encoding: 'utf8', timeout: 20000 });
  assert.equal(result.status, 101);
  assert.match(result.stderr, /^error while running Tavlo Viewer: /m);
  assert.equal(result.stdout, '');
});

test('a context that fails to build stops the start before any window', { skip: !fs.existsSync(PROGRAM) }, () => {
  // No display at all: the context is built before the framework needs one.
  const env = { ...withoutDisplay(), TAVLO_TEST_FAIL_CONTEXT: '1' };
  const result = spawnSync(PROGRAM, [], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(result.status, 101);
  assert.equal(result.stderr, 'the generated application context panicked during creation\n');
});

test('a failing updater registration fails the set-up step with status 101', { skip: !fs.existsSync(PROGRAM) }, async () => {
  const screen = await startDisplay();
  try {
    const env = { ...screen.env, TAVLO_TEST_FAIL_UPDATER: '1' };
    const result = spawnSync(PROGRAM, [], { env, encoding: 'utf8', timeout: 30000 });
    assert.equal(result.status, 101);
    assert.match(result.stderr, /set-up failed: updater: registration failure requested/);
  } finally {
    screen.close();
  }
});

// Pixels of a screen capture (PNG bytes) as [r, g, b] each.
async function pixelsOf(desktop, png, points) {
  const file = path.join(os.tmpdir(), `tavlo-first-paint-${process.pid}.png`);
  fs.writeFileSync(file, png);
  try {
    return await Promise.all(points.map(async ([x, y]) => {
      const text = String(await desktop.run('convert', [file, '-crop', `1x1+${x}+${y}`, 'txt:-']));
      const match = text.match(/#([0-9A-F]{6})/i);
      assert.ok(match, text);
      return [0, 2, 4].map((i) => parseInt(match[1].slice(i, i + 2), 16));
    }));
  } finally {
    fs.rmSync(file, { force: true });
  }
}

test('from its first frame the window shows the stored theme\'s background, not white', { skip: !fs.existsSync(PROGRAM) }, async (t) => {
  const cases = [
    { name: 'stored dark theme', theme: 'dark', env: {}, background: [0x12, 0x18, 0x21] },
    { name: '"system" theme on a dark desktop', theme: 'system', env: { GTK_THEME: 'Adwaita:dark' }, background: [0x12, 0x18, 0x21] },
    // The stored choice, not the desktop, decides.
    { name: 'stored light theme on a dark desktop', theme: 'light', env: { GTK_THEME: 'Adwaita:dark' }, background: [0xf4, 0xf7, 0xfb] },
  ];
  for (const item of cases) {
    await t.test(item.name, async () => {
      const config = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-first-paint-'));
      const folder = path.join(config, 'com.tavlo.viewer');
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, 'global-config.json'),
        JSON.stringify({ version: 1, devicePreferences: { appearance: { theme: item.theme } } }), { mode: 0o600 });
      const desktop = await startDesktop({ waitForLoad: false, env: { XDG_CONFIG_HOME: config, ...item.env } });
      try {
        // The first capture once the window is mapped: what the user sees before the page paints.
        const id = await desktop.until(
          () => desktop.run('xdotool', ['search', '--onlyvisible', '--classname', 'com.tavlo.viewer']).then((out) => String(out).trim().split('\n')[0], () => ''),
          (found) => found !== '', 20000);
        assert.notEqual(id, '', 'the window never mapped');
        const info = String(await desktop.run('xwininfo', ['-id', id]));
        const [left, top, width, height] = ['Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height']
          .map((name) => Number(info.match(new RegExp(`${name}: +(-?\\d+)`))[1]));
        // Right edge and bottom corner: the page's own background in the launcher as well.
        const seenPixels = await pixelsOf(desktop, await desktop.screenshot(),
          [[left + width - 8, top + Math.floor(height / 2)], [left + width - 8, top + height - 8]]);
        for (const seen of seenPixels) {
          const off = Math.max(...seen.map((v, i) => Math.abs(v - item.background[i])));
          assert.ok(off <= 3, `window pixel ${JSON.stringify(seen)} is not the background ${JSON.stringify(item.background)}`);
        }
      } finally {
        await desktop.close();
        fs.rmSync(config, { recursive: true, force: true });
      }
    });
  }
});
