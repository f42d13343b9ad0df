'use strict';
// The window as created and as the two mode commands reshape it, under Xvfb + openbox.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');

const invoke = (desktop, name) => desktop.eval(`return await window.__TAVLO_INTERNALS__.invoke(${JSON.stringify(name)}, {})`);

test('window shape at start and after the mode commands', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());

  await t.test('created undecorated at 1024 x 720, minimum 1024 x 720, centred, titled', async () => {
    const g = await desktop.until(() => desktop.geometry(), (v) => v.width === 1024 && v.height === 720);
    assert.equal(g.width, 1024);
    assert.equal(g.height, 720);
    assert.equal(g.minWidth, 1024);
    // The page asks for the launcher shape at start-up, after which the minimum height is 680.
    assert.ok([720, 680].includes(g.minHeight), `minimum height ${g.minHeight}`);
    assert.equal(g.decorated, false);
    assert.equal(g.title, 'Tavlo Viewer');
    assert.equal(g.maximized, false);
    assert.equal(g.x, (1920 - 1024) / 2);
    assert.equal(g.zoom, 1);
  });

  await t.test('workspace mode: 1280 x 860, centred, then maximised; minimum 1024 x 680', async () => {
    assert.equal(await invoke(desktop, 'tavlo_enter_workspace_window'), null);
    let g = await desktop.until(() => desktop.geometry(), (v) => v.maximized);
    assert.equal(g.maximized, true);
    assert.equal(g.minWidth, 1024);
    assert.equal(g.minHeight, 680);
    await desktop.request('unmaximize');
    g = await desktop.until(() => desktop.geometry(), (v) => !v.maximized && v.width === 1280);
    assert.deepEqual([g.width, g.height], [1280, 860]);
  });

  await t.test('launcher mode: 1024 x 720 restored and centred, and twice gives the same shape', async () => {
    for (let round = 0; round < 2; round += 1) {
      assert.equal(await invoke(desktop, 'tavlo_enter_investigation_launcher_window'), null);
      const g = await desktop.until(() => desktop.geometry(), (v) => !v.maximized && v.width === 1024 && v.height === 720);
      assert.deepEqual([g.width, g.height, g.maximized], [1024, 720, false]);
      assert.deepEqual([g.minWidth, g.minHeight], [1024, 680]);
      assert.equal(g.x, (1920 - 1024) / 2);
    }
  });

  await t.test('the window cannot be made smaller than 1024 x 680', async () => {
    await desktop.request('resize', { width: 800, height: 500 });
    const g = await desktop.until(() => desktop.geometry(), (v) => v.height === 680);
    assert.deepEqual([g.width, g.height], [1024, 680]);
  });

  await t.test('workspace mode from full screen leaves full screen and ends maximised', async () => {
    await desktop.request('fullscreen');
    await desktop.until(() => desktop.geometry(), (v) => v.fullscreen);
    await invoke(desktop, 'tavlo_enter_workspace_window');
    const g = await desktop.until(() => desktop.geometry(), (v) => !v.fullscreen && v.maximized);
    assert.deepEqual([g.fullscreen, g.maximized], [false, true]);
  });
});

test('a screenshot of the window under Xvfb is not blank', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());
  await desktop.eval(`document.body.style.background = '#ffffff'; return true;`);
  await desktop.until(() => desktop.geometry(), (v) => v.visible && v.width === 1024);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-shot-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'screen.png');
  // Give the web view a moment to paint its first frame.
  let colours = 0;
  for (let attempt = 0; attempt < 20 && colours < 3; attempt += 1) {
    fs.writeFileSync(file, await desktop.screenshot());
    const g = await desktop.geometry();
    const crop = `${g.width}x${g.height}+${g.x}+${g.y}`;
    colours = Number(String(await desktop.run('convert', [file, '-crop', crop, '+repage', '-format', '%k', 'info:'])).trim());
    if (colours < 3) await new Promise((r) => setTimeout(r, 150));
  }
  // The page's text on its background gives many shades; an unpainted window gives one or two.
  assert.ok(colours >= 3, `only ${colours} colours in the window`);
});

test('a drag on the title bar moves the window by the whole drag', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());
  await desktop.until(() => desktop.geometry(), (v) => v.visible && v.width === 1024 && !v.maximized);
  const xdotool = (...args) => desktop.run('xdotool', args.map(String));
  const rows = [
    // A hand that keeps moving: the press, a first leg, then small moves around the end point
    // until the window follows (the window manager only moves it on motion), and the release there.
    ['a drag in steps', async (x, y, before) => {
      await xdotool('mousemove', x, y, 'mousedown', 1);
      await xdotool('mousemove', x + 50, y + 30);
      let g = before;
      for (let i = 0; i < 200 && g.x === before.x && g.y === before.y; i += 1) {
        await xdotool('mousemove', x + 100 + (i % 2), y + 60);
        g = await desktop.geometry();
      }
      await xdotool('mousemove', x + 100, y + 60);
      await xdotool('mouseup', 1);
    }],
    // Press, move and release in one go, done before the page can even ask for the move.
    ['a quick drag', (x, y) => xdotool('mousemove', x, y, 'mousedown', 1, 'mousemove', x + 100, y + 60, 'mouseup', 1)],
  ];
  for (const [index, [name, drag]] of rows.entries()) {
    const before = await desktop.geometry();
    // Each drag presses at its own spot of the bar: two presses on one spot in quick succession
    // would make the second a double click.
    const box = await desktop.eval(`const r = document.querySelector('.titlebar-spacer').getBoundingClientRect();
      return { x: r.left + r.width * ${(index + 1) / (rows.length + 1)}, y: r.top + r.height / 2 };`);
    await drag(Math.round(before.x + box.x), Math.round(before.y + box.y), before);
    const near = (v) => Math.abs(v.x - before.x - 100) <= 2 && Math.abs(v.y - before.y - 60) <= 2;
    const after = await desktop.until(() => desktop.geometry(), near);
    assert.ok(near(after), `${name}: moved by ${after.x - before.x},${after.y - before.y}`);
    assert.deepEqual([after.width, after.height, after.maximized], [before.width, before.height, false], name);
  }
});
