'use strict';
// Where a full frame of the render benchmark's grid graph goes, for reading beside its figures:
// the frame split into drawing calls and the final read-back (where Chromium rasterises what was
// drawn), the same frame without each text layer, and the heaviest functions of a CPU profile
// taken through the DevTools protocol. Usage: node bench/render/profile.js [nodes] [zoom] [frames]
const { launchBrowser } = require('../../tests/e2e/helpers/browser');
const { listen } = require('../../scripts/serve');
const { installGraph } = require('./render-bench');

const [COUNT, ZOOM, FRAMES] = [Number(process.argv[2] || 5000), Number(process.argv[3] || 1), Number(process.argv[4] || 20)];

// Runs in the page: median call and read-back times of a full frame, as drawn and with layers left out.
function splitFrames({ runs, zoom, centreX, centreY }) {
  const canvas = dom.canvas;
  state.view.scale = zoom;
  state.view.panX = canvas.width / 2 - centreX * zoom;
  state.view.panY = canvas.height / 2 - centreY * zoom;
  const kept = { drawEdgeTextSprites, drawLabels, drawEdgeAnnotations };
  const variants = {
    'full frame': () => {},
    'without flow text copies': () => { drawEdgeTextSprites = () => {}; },
    'without any text or label': () => { drawEdgeAnnotations = () => []; drawLabels = () => {}; },
  };
  const out = {};
  renderGraph();
  ctx.getImageData(0, 0, 1, 1);
  for (let i = 0; i < runs; i += 1) {
    for (const [name, leaveOut] of Object.entries(variants)) {
      leaveOut();
      const t = performance.now();
      renderGraph();
      const drawn = performance.now();
      ctx.getImageData(0, 0, 1, 1);
      const done = performance.now();
      ({ drawEdgeTextSprites, drawLabels, drawEdgeAnnotations } = kept);
      (out[name] = out[name] || []).push([drawn - t, done - drawn]);
    }
  }
  const median = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1];
  const copies = { n: 0 };
  const draw = ctx.drawImage;
  ctx.drawImage = function counted(...args) { copies.n += 1; return draw.apply(this, args); };
  renderGraph();
  ctx.drawImage = draw;
  const rows = Object.entries(out).map(([name, list]) => ({ name, calls: median(list.map((x) => x[0])), readBack: median(list.map((x) => x[1])) }));
  return { rows, drawImageCalls: copies.n };
}

async function main() {
  const { server, url } = await listen(0);
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForSelector('html[data-app-ready="true"]');
    await page.evaluate(() => document.fonts.ready);
    const graph = await page.evaluate(installGraph, COUNT);
    const split = await page.evaluate(splitFrames, { runs: 9, zoom: ZOOM, centreX: graph.centreX, centreY: graph.centreY });
    console.log(`grid ${graph.nodes} nodes ${graph.edges} flows at zoom ${ZOOM}: ${split.drawImageCalls} image copies per frame (medians)`);
    for (const row of split.rows) {
      console.log(`  ${row.name.padEnd(28)} calls ${row.calls.toFixed(1).padStart(7)} ms  read-back ${row.readBack.toFixed(1).padStart(7)} ms  total ${(row.calls + row.readBack).toFixed(1).padStart(7)} ms`);
    }
    const cdp = await context.newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
    await cdp.send('Profiler.start');
    await page.evaluate((frames) => {
      for (let i = 0; i < frames; i += 1) {
        renderGraph();
        ctx.getImageData(0, 0, 1, 1);
      }
    }, FRAMES);
    const { profile } = await cdp.send('Profiler.stop');
    const byId = new Map(profile.nodes.map((node) => [node.id, node]));
    const parent = new Map();
    for (const node of profile.nodes) for (const child of node.children || []) parent.set(child, node.id);
    const self = new Map();
    const inclusive = new Map();
    profile.samples.forEach((id, i) => {
      const dt = profile.timeDeltas[i] / 1000 / FRAMES;
      const frame = byId.get(id).callFrame;
      const name = `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber + 1}`;
      self.set(name, (self.get(name) || 0) + dt);
      const seen = new Set();
      for (let at = id; at !== undefined; at = parent.get(at)) {
        const fn = byId.get(at).callFrame.functionName;
        if (fn && !seen.has(fn)) {
          seen.add(fn);
          inclusive.set(fn, (inclusive.get(fn) || 0) + dt);
        }
      }
    });
    const top = (map, n) => [...map.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
    console.log(`CPU profile, ms per frame over ${FRAMES} frames (the profiler itself slows script down):`);
    console.log('  self:');
    for (const [name, ms] of top(self, 20)) console.log(`  ${ms.toFixed(2).padStart(8)}  ${name}`);
    console.log('  inclusive:');
    for (const [name, ms] of top(inclusive, 25)) console.log(`  ${ms.toFixed(2).padStart(8)}  ${name}`);
  } finally {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
