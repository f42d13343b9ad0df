'use strict';
// Graph canvas frame times in headless Chromium on generated graphs (N nodes, about 4N flows,
// default text settings: every label and flow text forced), at zoom 1 and 0.16: a full frame,
// a pan frame served from the pan cache, and the label plan alone. The peer, measured in the same
// page and run, is a bare canvas draw of the same lines and circles with no texts and no planning;
// a second peer draws the same lines and circles plus every text the full frame drew, as sprite
// copies (each text pre-rendered once to its own canvas, drawn with drawImage at the same place
// and angle).
// Every timed drawing ends with a one-pixel read-back so the rasterisation is inside the time.
const { launchBrowser } = require('../../tests/e2e/helpers/browser');
const { listen } = require('../../scripts/serve');

const SIZES = (process.env.BENCH_RENDER_SIZES || '1000,5000,20000').split(',').map(Number);
const ZOOMS = [1, 0.16];
// Transfers of the imported investigations drawn with the program's own auto layout.
const IMPORTED = (process.env.BENCH_RENDER_IMPORTED || '10000').split(',').map(Number).filter((n) => n > 0);
const RUNS = Number(process.env.BENCH_RENDER_RUNS || 21);

// Runs in the page: installs a generated graph as the rebuild would leave it.
function installGraph(count) {
  let seed = 12345;
  const random = () => {
    seed = (seed * 16807) % 2147483647;
    return seed / 2147483647;
  };
  const address = (n) => `0x${n.toString(16).padStart(40, '0')}`;
  const cols = Math.ceil(Math.sqrt(count * 1.5));
  const spacing = 120;
  const nodes = [];
  for (let i = 0; i < count; i += 1) {
    const id = `ethereum:${address(i + 1)}`;
    nodes.push({
      id, address: address(i + 1), chainCode: 'evm', virtual: false, virtualLabel: '', virtualMembers: 0,
      datasets: new Set([1]), inTx: 0, outTx: 0, userLabel: i % 5 === 0 ? `Wallet ${i}` : '', csvLabel: '', apiLabel: '',
      x: (i % cols) * spacing + (random() - 0.5) * 60, y: Math.floor(i / cols) * spacing + (random() - 0.5) * 60,
    });
  }
  const edges = new Map();
  const addEdge = (a, b) => {
    const from = nodes[a];
    const to = nodes[b];
    const id = `${from.id}->${to.id}`;
    if (edges.has(id)) return;
    const count = 1 + Math.floor(random() * 4);
    from.outTx += count;
    to.inTx += count;
    edges.set(id, {
      id, from: from.id, to: to.id, tokenKey: random() < 0.5 ? 'USDT' : 'ETH', displayToken: '', count,
      displayAmountText: `${(random() * 1000).toFixed(2)} USDT`, displayTimeText: '14.11.2023 22:13 UTC', changeLikely: false,
    });
  };
  for (let i = 0; i < count; i += 1) {
    const neighbours = [i + 1, i + cols, i + cols + 1, i + Math.floor(random() * 3 * cols) - cols];
    for (const j of neighbours) if (j >= 0 && j < count && j !== i) addEdge(i, j);
    if (i % 97 === 0) addEdge(i, i);
    if (i % 11 === 0 && i + 1 < count) addEdge(i + 1, i);
  }
  const edgeList = [...edges.values()];
  state.datasets = [{ id: 1, color: '#3a86ff' }];
  state.graph = {
    nodes: new Map(nodes.map((node) => [node.id, node])),
    edges,
    nodeOrder: nodes,
    edgeOrder: edgeList,
    visibleNodeOrder: nodes.slice(),
    visibleEdgeOrder: edgeList.slice(),
    visibleNodeIds: new Set(nodes.map((node) => node.id)),
    visibleEdgeIds: new Set(edges.keys()),
    datasetById: new Map([[1, state.datasets[0]]]),
  };
  state.settings.autoHideGraphTextOnZoomOut = false;
  return { nodes: nodes.length, edges: edgeList.length, centreX: ((cols - 1) * spacing) / 2, centreY: (Math.ceil(count / cols) * spacing) / 2 };
}

// Runs in the page: an imported investigation of `count` transfers (heavy-tailed endpoints,
// three chains, several tokens) rebuilt and placed by the program's own auto layout, so the
// frame holds long edges and the label density of a real case.
function installImportedGraph(count) {
  let seed = 987654321;
  const random = () => {
    seed = (seed * 16807) % 2147483647;
    return seed / 2147483647;
  };
  const hex = () => { let s = '0x'; for (let i = 0; i < 40; i += 1) s += '0123456789abcdef'[Math.floor(random() * 16)]; return s; };
  const b58 = () => { let s = 'T'; for (let i = 0; i < 33; i += 1) s += '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'[Math.floor(random() * 58)]; return s; };
  const chains = [
    { chainCode: 'tron', networkKey: 'tron', address: b58, tokens: ['USDT', 'TRX'] },
    { chainCode: 'evm', networkKey: 'ethereum', address: hex, tokens: ['USDT', 'ETH', 'USDC'] },
    { chainCode: 'evm', networkKey: 'bsc', address: hex, tokens: ['USDT', 'BNB'] },
  ];
  const pools = chains.map((chain) => Array.from({ length: Math.max(50, Math.floor(count / 9)) }, chain.address));
  const rows = [];
  let time = 1700000000000;
  for (let i = 0; i < count; i += 1) {
    const c = Math.floor(random() * 3);
    const chain = chains[c];
    const pool = pools[c];
    const from = random() < 0.05 ? chain.address() : pool[Math.floor(pool.length * random() ** 3)];
    const to = pool[Math.floor(pool.length * random() ** 3)];
    const token = chain.tokens[Math.floor(random() * chain.tokens.length)];
    const amount = `${Math.floor(random() * 100000)}.${Math.floor(random() * 100)}`;
    time += Math.floor(random() * 60000);
    rows.push({
      id: `1:${i}`, datasetId: 1, from, to, fromAddress: from, toAddress: to, chainCode: chain.chainCode, networkKey: chain.networkKey,
      token, tokenSymbol: token, valueExact: amount, value: Number(amount), timeMs: time, txHash: `h${i}`, sourceType: 'csv', sourceProvider: 'csv',
    });
  }
  state.datasets = [{ id: 1, color: '#3a86ff', name: 'bench' }];
  state.transactions = normalizeTransactionRecords(rows);
  state.nodePositions = {};
  const t = performance.now();
  rebuildGraph({});
  const rebuildMs = performance.now() - t;
  state.settings.autoHideGraphTextOnZoomOut = false;
  // The view is centred on the busiest node, where an investigator looks first (the centre of
  // the whole drawing may fall between component boxes).
  let hub = null;
  for (const node of state.graph.nodes.values()) {
    if (!hub || node.inTx + node.outTx > hub.inTx + hub.outTx) hub = node;
  }
  return { nodes: state.graph.nodes.size, edges: state.graph.edges.size, centreX: hub.x, centreY: hub.y, rebuildMs };
}

// Runs in the page: times the three frame kinds and the peer at one zoom.
function measure({ runs, zoom, centreX, centreY }) {
  // Draws one full frame with the context's text and image calls recorded, and returns each text
  // as a pre-rendered sprite with where the frame put it (its transform, left-top corner and
  // opacity); images the frame drew (its own text sprites, icons) are kept as they were drawn.
  const recordTextSprites = () => {
    const calls = [];
    const proto = Object.getPrototypeOf(ctx);
    const keep = (kind) => function recorded(...args) {
      calls.push({
        kind, args, transform: ctx.getTransform(), alpha: ctx.globalAlpha, font: ctx.font, fill: ctx.fillStyle, stroke: ctx.strokeStyle,
        lineWidth: ctx.lineWidth, align: ctx.textAlign, baseline: ctx.textBaseline, lineJoin: ctx.lineJoin,
      });
      return proto[kind].apply(this, args);
    };
    for (const kind of ['fillText', 'strokeText', 'drawImage']) ctx[kind] = keep(kind);
    try {
      renderGraph();
    } finally {
      for (const kind of ['fillText', 'strokeText', 'drawImage']) delete ctx[kind];
    }
    const cache = new Map();
    const out = [];
    for (const call of calls) {
      if (call.kind === 'drawImage') {
        // Only a whole-image copy at a point is replayed as it was; scaled copies keep their size.
        const [image, ...rest] = call.args;
        if (rest.length === 2) out.push({ image, x: rest[0], y: rest[1], transform: call.transform, alpha: call.alpha });
        else if (rest.length === 4) {
          const scaled = document.createElement('canvas');
          scaled.width = Math.max(1, Math.ceil(rest[2]));
          scaled.height = Math.max(1, Math.ceil(rest[3]));
          scaled.getContext('2d').drawImage(image, 0, 0, rest[2], rest[3]);
          out.push({ image: scaled, x: rest[0], y: rest[1], transform: call.transform, alpha: call.alpha });
        }
        continue;
      }
      const [text, x, y] = call.args;
      const key = [call.kind, text, call.font, call.fill, call.stroke, call.lineWidth, call.align, call.baseline].join('|');
      let sprite = cache.get(key);
      if (!sprite) {
        const c = document.createElement('canvas');
        const g = c.getContext('2d');
        g.font = call.font;
        g.textAlign = call.align;
        g.textBaseline = call.baseline;
        const m = g.measureText(String(text));
        const pad = Math.ceil(call.lineWidth) + 2;
        const left = Math.ceil(m.actualBoundingBoxLeft);
        const ascent = Math.ceil(m.actualBoundingBoxAscent);
        c.width = Math.max(1, left + Math.ceil(m.actualBoundingBoxRight) + 2 * pad);
        c.height = Math.max(1, ascent + Math.ceil(m.actualBoundingBoxDescent) + 2 * pad);
        Object.assign(g, { font: call.font, textAlign: call.align, textBaseline: call.baseline, fillStyle: call.fill, strokeStyle: call.stroke,
          lineWidth: call.lineWidth, lineJoin: call.lineJoin });
        if (call.kind === 'fillText') g.fillText(String(text), left + pad, ascent + pad);
        else g.strokeText(String(text), left + pad, ascent + pad);
        sprite = { image: c, dx: left + pad, dy: ascent + pad };
        cache.set(key, sprite);
      }
      out.push({ image: sprite.image, x: x - sprite.dx, y: y - sprite.dy, transform: call.transform, alpha: call.alpha });
    }
    return out;
  };
  const canvas = dom.canvas;
  const view = state.view;
  const readBack = () => ctx.getImageData(0, 0, 1, 1);
  const place = () => {
    view.scale = zoom;
    view.panX = canvas.width / 2 - centreX * zoom;
    view.panY = canvas.height / 2 - centreY * zoom;
  };
  const time = (fn) => {
    const t = performance.now();
    fn();
    readBack();
    return performance.now() - t;
  };
  const stats = (list) => {
    const sorted = list.slice().sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return { median: at(0.5), p95: at(0.95), min: sorted[0], max: sorted[sorted.length - 1] };
  };
  const peer = () => {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = '#fcfcfa';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.setTransform(view.scale, 0, 0, view.scale, view.panX, view.panY);
    ctx.lineWidth = 2 / view.scale;
    ctx.strokeStyle = 'rgba(47, 125, 255, 0.72)';
    for (const edge of state.graph.visibleEdgeOrder) {
      const a = state.graph.nodes.get(edge.from);
      const b = state.graph.nodes.get(edge.to);
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
    }
    ctx.fillStyle = 'rgba(58, 134, 255, 0.93)';
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 1.2 / view.scale;
    for (const node of state.graph.visibleNodeOrder) {
      ctx.beginPath();
      ctx.arc(node.x, node.y, 10, 0, Math.PI * 2);
      ctx.fill();
      ctx.stroke();
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
  };
  place();
  // The first frame after the graph changed: nothing of it is cached yet.
  const cold = time(() => renderGraph());
  const sprites = recordTextSprites();
  const spritePeer = () => {
    peer();
    for (const item of sprites) {
      ctx.setTransform(item.transform);
      ctx.globalAlpha = item.alpha;
      ctx.drawImage(item.image, item.x, item.y);
    }
    ctx.globalAlpha = 1;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
  };
  const full = [];
  const peers = [];
  const spritePeers = [];
  const plans = [];
  const pans = [];
  const hidden = [];
  let labels = 0;
  // Very slow configurations stop after five samples once they have run for 20 seconds.
  const started = performance.now();
  for (let i = 0; i < runs && (i < 5 || performance.now() - started < 20000); i += 1) {
    place();
    full.push(time(() => renderGraph()));
    peers.push(time(peer));
    spritePeers.push(time(spritePeer));
    let plan = null;
    const t = performance.now();
    plan = buildGraphLabelRenderPlan(resolveGraphTextOptions());
    plans.push(performance.now() - t);
    labels = plan.labels.length;
    // The same frame with text thinned by zoom, density and collisions (the setting on).
    state.settings.autoHideGraphTextOnZoomOut = true;
    hidden.push(time(() => renderGraph()));
    state.settings.autoHideGraphTextOnZoomOut = false;
  }
  // Full frames that make every flow text anew, as after the page font arrives: widths measured,
  // bitmaps painted and plans made again, like the first frame after an import or an append.
  const anew = [];
  const anewStarted = performance.now();
  for (let i = 0; i < runs && (i < 5 || performance.now() - anewStarted < 20000); i += 1) {
    place();
    clearTextWidthCache();
    clearEdgeTextSprites();
    dropKeptFrameWork();
    anew.push(time(() => renderGraph()));
  }
  // Pan frames: the first builds the cache (a full drawing with margins, not counted), the rest
  // are copies while the view moves within the margins.
  place();
  view.isPanning = true;
  discardGraphPanCache();
  renderPannedGraph();
  for (let i = 0; i < runs; i += 1) {
    view.panX += (i % 2 === 0 ? 1 : -1) * 37;
    view.panY += 3;
    pans.push(time(() => renderPannedGraph()));
  }
  view.isPanning = false;
  discardGraphPanCache();
  return { samples: full.length, cold, full: stats(full), anew: stats(anew), hidden: stats(hidden), peer: stats(peers), spritePeer: stats(spritePeers), texts: sprites.length, plan: stats(plans), pan: stats(pans), labels, width: canvas.width, height: canvas.height };
}

async function main() {
  const { server, url } = await listen(0);
  const browser = await launchBrowser();
  const fmt = (ms) => `${ms.toFixed(2).padStart(7)} ms`;
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(url);
    await page.waitForSelector('html[data-app-ready="true"]');
    await page.evaluate(() => document.fonts.ready);
    const planMedians = {};
    const report = (kind, graph, zoom, r) => {
      const peer = r.peer.median;
      const spread = (x) => `median ${fmt(x.median)}  min ${fmt(x.min)}  max ${fmt(x.max)}`;
      const goal = zoom === 1 ? '(goal <= 2x)' : '(goal <= 3x)';
      console.log(`${kind}: ${String(graph.nodes).padStart(6)} nodes ${String(graph.edges).padStart(6)} flows, zoom ${zoom}, canvas ${r.width}x${r.height}, ${r.labels} labels placed, ${r.samples} samples`);
      console.log(`  peer: bare lines and circles   ${spread(r.peer)}`);
      console.log(`  peer: same + ${String(r.texts).padStart(5)} text sprites ${spread(r.spritePeer)}  (the frame's texts as drawImage copies)`);
      console.log(`  full frame, all text (default) ${spread(r.full)}  = ${(r.full.median / peer).toFixed(2)}x peer ${goal}, ${(r.full.median / r.spritePeer.median).toFixed(2)}x sprite peer`);
      console.log(`  first (cold) full frame        ${fmt(r.cold)}  = ${(r.cold / peer).toFixed(2)}x peer`);
      console.log(`  full frame, texts made anew    ${spread(r.anew)}  = ${(r.anew.median / peer).toFixed(2)}x peer`);
      console.log(`  full frame, text auto-hide on  ${spread(r.hidden)}  = ${(r.hidden.median / peer).toFixed(2)}x peer`);
      console.log(`  pan frame (cache copy)         ${spread(r.pan)}  (goal <= 16.7 ms; a copy, not compared with a whole frame)`);
      console.log(`  label plan alone               ${spread(r.plan)}  (one step of the full frame)`);
    };
    for (const count of SIZES) {
      const graph = await page.evaluate(installGraph, count);
      for (const zoom of ZOOMS) {
        const r = await page.evaluate(measure, { runs: RUNS, zoom, centreX: graph.centreX, centreY: graph.centreY });
        planMedians[`${count}@${zoom}`] = r;
        report('grid', graph, zoom, r);
      }
    }
    for (const count of IMPORTED) {
      const graph = await page.evaluate(installImportedGraph, count);
      console.log(`imported ${count} transfers, rebuilt and auto laid out in ${graph.rebuildMs.toFixed(0)} ms (one run)`);
      for (const zoom of ZOOMS) {
        const r = await page.evaluate(measure, { runs: RUNS, zoom, centreX: graph.centreX, centreY: graph.centreY });
        report('auto layout', graph, zoom, r);
      }
    }
    for (const zoom of ZOOMS) {
      const big = planMedians[`20000@${zoom}`];
      const mid = planMedians[`5000@${zoom}`];
      if (!big || !mid) continue;
      const cost = big.plan.median / mid.plan.median;
      const labels = big.labels / Math.max(1, mid.labels);
      console.log(`label plan growth 20k/5k at zoom ${zoom}: cost x${cost.toFixed(2)} for x${labels.toFixed(2)} placed labels `
        + `(${((mid.plan.median * 1000) / Math.max(1, mid.labels)).toFixed(1)} -> ${((big.plan.median * 1000) / Math.max(1, big.labels)).toFixed(1)} us per label)`);
    }
    const goal = planMedians['5000@1'] && planMedians['5000@0.16'];
    if (goal) {
      const pan = Math.max(planMedians['5000@1'].pan.median, planMedians['5000@0.16'].pan.median);
      const full = Math.max(planMedians['5000@1'].full.median, planMedians['5000@0.16'].full.median);
      console.log(`goals at 5000 nodes: pan frame ${pan.toFixed(2)} ms (<= 16.7), full frame ${full.toFixed(2)} ms (<= 50)`);
    }
    if (errors.length) console.log(`page errors: ${errors.join('\n')}`);
  } finally {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }
}

if (require.main === module) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}

module.exports = { installGraph };
