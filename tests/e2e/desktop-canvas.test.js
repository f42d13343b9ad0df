'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');
const { FIXTURE_BODY, hexChannels } = require('./helpers/graph-fixture');

// Colour of one screen pixel of a PNG, through ImageMagick.
async function pixelAt(desktop, file, x, y) {
  const text = String(await desktop.run('convert', [file, '-crop', `1x1+${Math.round(x)}+${Math.round(y)}`, '+repage', '-depth', '8', 'txt:-']));
  const match = /\((\d+),(\d+),(\d+)/.exec(text.split('\n')[1] || '');
  assert.ok(match, `no pixel in ${text}`);
  return [Number(match[1]), Number(match[2]), Number(match[3])];
}

test('the desktop program draws a fixture graph on its canvas', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());
  await desktop.eval(`
    const done = () => document.documentElement.getAttribute('data-app-ready') === 'true';
    for (let i = 0; i < 100 && !done(); i += 1) await new Promise((r) => setTimeout(r, 50));
    document.body.classList.add('investigation-booted');
    const launcher = document.getElementById('investigationLaunchScreen');
    if (launcher) launcher.hidden = true;
    if (typeof resizeCanvas === 'function') resizeCanvas();
    return true;
  `);
  const fixture = await desktop.eval(FIXTURE_BODY);
  assert.equal(fixture.nodes.length, 4);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-canvas-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'screen.png');
  const background = hexChannels(fixture.surface);
  const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
  let drawn = [];
  // The web view may take a moment to put the frame on screen.
  for (let attempt = 0; attempt < 20; attempt += 1) {
    const geometry = await desktop.geometry();
    fs.writeFileSync(file, await desktop.screenshot());
    drawn = [];
    for (const node of fixture.nodes) {
      drawn.push(distance(await pixelAt(desktop, file, geometry.x + node.x, geometry.y + node.y), background) > 40);
    }
    const empty = await pixelAt(desktop, file, geometry.x + fixture.box.left + fixture.box.width / 2, geometry.y + fixture.box.top + 6);
    if (drawn.every(Boolean) && distance(empty, background) <= 3) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.deepEqual(drawn, fixture.nodes.map(() => true));
  const texts = await desktop.eval(`
    const seen = [];
    const types = [window.CanvasRenderingContext2D, window.OffscreenCanvasRenderingContext2D].filter(Boolean);
    const originals = types.map((type) => type.prototype.fillText);
    types.forEach((type, i) => {
      type.prototype.fillText = function recorded(text, ...rest) { seen.push(String(text)); return originals[i].call(this, text, ...rest); };
    });
    // Flow texts are painted into cached bitmaps once; start from an empty cache to see them.
    clearEdgeTextSprites();
    flushPendingRender();
    types.forEach((type, i) => { type.prototype.fillText = originals[i]; });
    return seen;
  `);
  assert.ok(texts.includes('Exchange deposit'), 'labels drawn');
  assert.ok(texts.some((text) => /1\.5/.test(text)), 'flow texts drawn');
});
