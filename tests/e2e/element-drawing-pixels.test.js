'use strict';
// Annotation elements drawn over a sequence of views must leave the canvases recorded in
// goldens/chromium/ (made by the drawing as it was before the culling and placed-copy work): key
// frames as images, compared with a tolerance for anti-aliasing, the others by the digest of their
// bytes. Re-record with `node tests/tools/record-goldens.js element-drawing-pixels`.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startPageSession } = require('./helpers/browser');
const { matchGoldenFrames } = require('../tools/goldens');

const GOLDEN = path.join(__dirname, 'goldens', 'chromium', 'elements.json');
// Kept as an image: the far view that shows every element small (a close one costs twice as much).
const KEY_FRAMES = [8];
const TOLERANCE = { channel: 24, pixels: 30 };

// Runs in the page: elements of every kind, overlapping, several partly or wholly off canvas.
function installFixture() {
  // No graph: its own caches would make runs differ. The grid and the elements' overlaps give
  // the text varied ground to blend over.
  state.graph = {
    nodes: new Map(), edges: new Map(), nodeOrder: [], edgeOrder: [], visibleNodeOrder: [], visibleEdgeOrder: [],
    visibleNodeIds: new Set(), visibleEdgeIds: new Set(), datasetById: new Map(),
  };
  state.settings.showGrid = true;
  state.settings.autoHideGraphTextOnZoomOut = false;
  const rich = '<div>Funds <b>moved</b> via <span style="font-size:22px">mixer</span> <i>then</i> <u>out</u> <s>gone</s></div>'
    + '<div style="text-align:left">H<sub>2</sub>O and x<sup>2</sup>, <b><i>both</i></b></div>'
    + '<ul><li>first point</li><li>second point</li></ul><ol><li>one</li><li>two</li></ol>'
    + '<p style="text-align:right">right side, a longer line than its box</p>';
  const picture = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR42mP8z8DwnwEIGBmhDCYGAA4YAQX2d9H3AAAAAElFTkSuQmCC';
  const make = (type, x, y, options = {}) => createCustomElement(type, x, y, options);
  const elements = [
    make('rectangle', 100, 80, { width: 160, height: 90, strokeColor: '#d62828', strokeWidth: 3 }),
    make('triangle', 420, 120, { width: 140, height: 110 }),
    make('circle', 700, 90, { width: 120, height: 120, strokeColor: '#2a9d8f' }),
    make('line', 0, 0, { x1: 60, y1: 380, x2: 380, y2: 300, strokeWidth: 5 }),
    make('arrow', 0, 0, { x1: 520, y1: 420, bendX: 640, bendY: 300, x2: 820, y2: 460, strokeColor: '#6a4c93' }),
    make('text', 300, 260, { textHtml: rich, width: 260, height: 160, strokeColor: '#1d3557' }),
    make('text', 980, 200, { textHtml: rich, width: 300, height: 200, textAlign: 'left', fontSize: 17 }),
    make('text', -120, 520, { text: 'Partly off the left edge of the view', width: 240, height: 60, textAlign: 'right' }),
    make('text', 640, 640, { textHtml: '<div>Tiny <b>note</b></div>', width: 120, height: 40, fontSize: 9 }),
    make('text', 4200, 4200, { text: 'Far away', width: 160, height: 44 }),
    // Its line reaches far left of its narrow box, into the view's right edge.
    make('text', 1540, 700, { text: 'A long right-aligned line that reaches far to the left of its box', width: 100, height: 40, textAlign: 'right' }),
    make('image', 860, 560, { imageSrc: picture, width: 150, height: 100 }),
    make('image', 160, 640, { imageSrc: 'data:image/png;base64,AAAA', width: 120, height: 90 }),
    make('rectangle', 1250, 40, { width: 200, height: 120 }),
    make('text', 360, 300, { textHtml: rich, width: 200, height: 120, strokeColor: '#e76f51', fontSize: 12 }),
    make('arrow', 0, 0, { x1: -300, y1: -200, x2: -80, y2: -60 }),
  ];
  state.customElements = elements;
  state.view.selectedElementId = elements[2].id;
  return picture;
}

// Each view in turn, as scale and pan; repeats and whole-pixel pans reuse what the last built.
const VIEWS = [
  [1, 40, 30], [1, 137, 43], [1, 40, 30], [1, 40.37, 29.61], [1, -60.5, 12.25],
  [1.37, 12.3, -40.8], [1.37, 109.3, -27.8], [0.5, 300, 200], [0.16, 500.4, 300.7], [2.2, -150.9, -90.1], [1, 40, 30],
];

async function drawViews(views, keyFrames) {
  // Start from empty caches so every run builds the same sprites in the same order.
  dropCustomElementTextSprites();
  richTextElementCache = new WeakMap();
  const frames = [];
  // Labels remember their anchors from the frame before: every run starts from the same one.
  for (const [scale, panX, panY] of [views[0], views[0]]) {
    state.view.scale = scale;
    state.view.panX = panX;
    state.view.panY = panY;
    renderGraph();
  }
  dropCustomElementTextSprites();
  richTextElementCache = new WeakMap();
  for (const [scale, panX, panY] of views) {
    state.view.scale = scale;
    state.view.panX = panX;
    state.view.panY = panY;
    renderGraph();
    const bytes = ctx.getImageData(0, 0, dom.canvas.width, dom.canvas.height).data;
    const hash = await crypto.subtle.digest('SHA-256', bytes);
    let inked = 0;
    for (let i = 0; i < bytes.length; i += 4) if (bytes[i] < 120 && bytes[i + 1] < 120) inked += 1;
    frames.push({
      digest: Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join(''),
      image: keyFrames.includes(frames.length) ? dom.canvas.toDataURL('image/png') : null,
      inked,
      placedPixels: richTextPlacedPixels,
    });
  }
  return frames;
}

test('element drawing leaves the recorded pixels', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await session.page();
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => document.fonts.ready);
  const picture = await page.evaluate(installFixture);
  // The picture must be decoded before any frame is kept, or the frames would differ by its arrival.
  await page.evaluate(() => renderGraph());
  await page.waitForFunction((src) => {
    const image = state.ui.elementImageCache && state.ui.elementImageCache[src];
    return Boolean(image && image.complete && image.naturalWidth > 0);
  }, picture, { timeout: 30000 });

  const frames = await page.evaluate(`(${drawViews})(${JSON.stringify(VIEWS)}, ${JSON.stringify(KEY_FRAMES)})`);
  assert.equal(frames.some((frame) => frame.placedPixels > 0), true, 'the run copies placed text');
  frames.forEach(({ inked }, index) => assert.ok(inked > 500, `view ${JSON.stringify(VIEWS[index])} draws something`));
  // The first view comes back at the end: what the views between kept must not change it.
  assert.equal(frames[frames.length - 1].digest, frames[0].digest, 'the first view drawn again');
  matchGoldenFrames(GOLDEN, frames, TOLERANCE);
  assert.deepEqual(page.__errors.filter((text) => !text.startsWith('Failed to load resource')), []);
});
