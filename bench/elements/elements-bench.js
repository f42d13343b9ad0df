'use strict';
// Annotation elements: frame times in headless Chromium with 5,000 elements of mixed types
// (500 text elements of about 2 KB rich text each) over a 1,000-node graph, while the view pans,
// against the same frames of the same graph without elements in the same page and run. Then the
// picture sanitiser in Node on a 6.9 MB data address against half of it (linear growth: 2x input).
const path = require('node:path');
const { launchBrowser } = require('../../tests/e2e/helpers/browser');
const { listen } = require('../../scripts/serve');
const { loadScripts } = require('../../tests/page/helpers/load-scripts');

const RUNS = Number(process.env.BENCH_ELEMENTS_RUNS || 21);

// Runs in the page: a grid graph and the elements spread over the same world area.
function install() {
  const address = (n) => `0x${n.toString(16).padStart(40, '0')}`;
  const count = 1000;
  const cols = 40;
  const spacing = 120;
  const nodes = [];
  for (let i = 0; i < count; i += 1) {
    nodes.push({
      id: `ethereum:${address(i + 1)}`, address: address(i + 1), chainCode: 'evm', virtual: false, virtualLabel: '', virtualMembers: 0,
      datasets: new Set([1]), inTx: 1, outTx: 1, userLabel: '', csvLabel: '', apiLabel: '',
      x: (i % cols) * spacing, y: Math.floor(i / cols) * spacing,
    });
  }
  const edges = new Map();
  for (let i = 0; i + 1 < count; i += 1) {
    const from = nodes[i];
    const to = nodes[i + 1];
    edges.set(`${from.id}->${to.id}`, { id: `${from.id}->${to.id}`, from: from.id, to: to.id, tokenKey: 'ETH', displayToken: '', count: 1, displayAmountText: '1.00 ETH', displayTimeText: '', changeLikely: false });
  }
  state.datasets = [{ id: 1, color: '#3a86ff' }];
  state.graph = {
    nodes: new Map(nodes.map((node) => [node.id, node])), edges, nodeOrder: nodes, edgeOrder: [...edges.values()],
    visibleNodeOrder: nodes.slice(), visibleEdgeOrder: [...edges.values()], visibleNodeIds: new Set(nodes.map((n) => n.id)),
    visibleEdgeIds: new Set(edges.keys()), datasetById: new Map([[1, state.datasets[0]]]),
  };
  const paragraph = '<div>Funds <b>moved</b> through <span style="font-size:18px">mixer</span> <i>then</i> exchange deposit</div>';
  let rich = '';
  while (rich.length < 2000) rich += paragraph;
  const types = ['rectangle', 'triangle', 'circle', 'line', 'arrow', 'rectangle', 'circle', 'line', 'image'];
  const width = cols * spacing;
  const height = (count / cols) * spacing;
  const elements = [];
  const picture = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  for (let i = 0; i < 5000; i += 1) {
    const x = (i * 7919) % width;
    const y = ((i * 104729) % height);
    const type = i % 10 === 0 ? 'text' : types[i % types.length];
    const options = { x1: x - 40, y1: y - 20, x2: x + 40, y2: y + 20, strokeWidth: 2 };
    if (type === 'text') Object.assign(options, { textHtml: rich, width: 320, height: 200 });
    if (type === 'image') options.imageSrc = picture;
    elements.push(createCustomElement(type, x, y, options));
  }
  state.settings.autoHideGraphTextOnZoomOut = false;
  window.__benchElements = elements;
  return { centreX: width / 2, centreY: height / 2, richLength: rich.length };
}

function measure({ runs, zoom, centreX, centreY, withElements }) {
  const canvas = dom.canvas;
  const view = state.view;
  state.customElements = withElements ? window.__benchElements : [];
  const readBack = () => ctx.getImageData(0, 0, 1, 1);
  view.scale = zoom;
  view.panX = canvas.width / 2 - centreX * zoom;
  view.panY = canvas.height / 2 - centreY * zoom;
  renderGraph();
  readBack();
  const full = [];
  const pans = [];
  for (let i = 0; i < runs; i += 1) {
    // A pan step, drawn in full (the cache is rebuilt whenever the pan leaves its margins).
    view.panX += (i % 2 === 0 ? 1 : -1) * 97;
    view.panY += 13;
    const t = performance.now();
    renderGraph();
    readBack();
    full.push(performance.now() - t);
  }
  view.isPanning = true;
  discardGraphPanCache();
  renderPannedGraph();
  for (let i = 0; i < runs; i += 1) {
    view.panX += (i % 2 === 0 ? 1 : -1) * 37;
    view.panY += 3;
    const t = performance.now();
    renderPannedGraph();
    readBack();
    pans.push(performance.now() - t);
  }
  view.isPanning = false;
  discardGraphPanCache();
  const stats = (list) => {
    const sorted = list.slice().sort((a, b) => a - b);
    return { median: sorted[Math.floor(sorted.length / 2)], min: sorted[0], max: sorted[sorted.length - 1] };
  };
  return { full: stats(full), pan: stats(pans) };
}

function timeSanitiser() {
  const page = loadScripts(['core/app-core', 'elements/custom-elements']);
  const sanitize = page.fn('sanitizeCustomElementImageSrc');
  const bytes = Buffer.alloc(5 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 2654435761) >>> 24;
  const full = `data:image/png;base64,${bytes.toString('base64').match(/.{1,76}/g).join('\n')}`;
  const half = full.slice(0, Math.floor(full.length / 2) - (Math.floor(full.length / 2) % 77));
  const time = (text) => {
    const samples = [];
    for (let i = 0; i < RUNS; i += 1) {
      const t = process.hrtime.bigint();
      if (!sanitize(text)) throw new Error('sanitiser refused the bench picture');
      samples.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
    samples.sort((a, b) => a - b);
    return { median: samples[Math.floor(samples.length / 2)], min: samples[0], max: samples[samples.length - 1], length: text.length };
  };
  time(half);
  return { half: time(half), full: time(full) };
}

async function main() {
  const fmt = (s) => `median ${s.median.toFixed(2)} ms (min ${s.min.toFixed(2)}, max ${s.max.toFixed(2)})`;
  const { server, url } = await listen(0);
  const browser = await launchBrowser();
  try {
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 860 } })).newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(url);
    await page.waitForSelector('html[data-app-ready="true"]');
    await page.evaluate(() => document.fonts.ready);
    const setup = await page.evaluate(install);
    console.log(`1000 nodes, 5000 elements (500 text of ${setup.richLength} characters of rich text), canvas 1280x860`);
    for (const zoom of [1, 0.16]) {
      const args = { runs: RUNS, zoom, centreX: setup.centreX, centreY: setup.centreY };
      const bare = await page.evaluate(measure, { ...args, withElements: false });
      const withElements = await page.evaluate(measure, { ...args, withElements: true });
      console.log(`zoom ${zoom}`);
      console.log(`  peer: frame without elements      ${fmt(bare.full)}`);
      console.log(`  frame with 5000 elements          ${fmt(withElements.full)} = ${(withElements.full.median / bare.full.median).toFixed(2)}x peer (goal <= 2x)`);
      console.log(`  peer: pan-cache frame without     ${fmt(bare.pan)}`);
      console.log(`  pan-cache frame with elements     ${fmt(withElements.pan)} = ${(withElements.pan.median / bare.pan.median).toFixed(2)}x peer`);
    }
    if (errors.length) console.log(`page errors: ${errors.join('\n')}`);
  } finally {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }
  const s = timeSanitiser();
  console.log(`picture sanitiser (Node), ${RUNS} runs`);
  console.log(`  peer: half address (${(s.half.length / 1e6).toFixed(2)} MB)  ${fmt(s.half)}`);
  console.log(`  full address (${(s.full.length / 1e6).toFixed(2)} MB)       ${fmt(s.full)} = ${(s.full.median / s.half.median).toFixed(2)}x peer for ${(s.full.length / s.half.length).toFixed(2)}x input (goal <= 2.2x)`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
