'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadRenderPage, fixtureNode, fixtureEdge, setGraph, createFakeCanvas } = require('./helpers/render-page');

const near = (actual, expected, message, tolerance = 1e-6) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${message}: ${actual} vs ${expected}`);
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

const AUTO_HIDE = { forceAllLabels: false, forceAllAnnotations: false, allowOverlap: false };
const FORCED = { forceAllLabels: true, forceAllAnnotations: true, allowOverlap: true };

function plan(page, options) {
  return page.fn('buildGraphLabelRenderPlan')(options);
}

function anchorOf(page, options, nodeId) {
  const label = plan(page, options).labels.find((entry) => entry.node.id === nodeId);
  return label ? label.anchor : null;
}

test('label screen scale shrinks text below zoom 2', () => {
  const page = loadRenderPage();
  const screenScale = page.fn('resolveNodeLabelScreenScale');
  const cases = [[2, 12], [3, 12], [1.5, 10.1], [1, 7.9], [0.74, 6.6], [0.2, 6.6]];
  for (const [zoom, px] of cases) near(12 * screenScale(zoom), px, `font at ${zoom}`, 0.06);
  assert.equal(screenScale(Number.NaN), 1);
  assert.equal(screenScale(-1), 0.55);
});

test('label lines and text cuts', async (t) => {
  const page = loadRenderPage();
  const lines = (node, text) => {
    const result = page.fn('resolveGraphNodeLabelLines')(node, text);
    return result ? [result.primary, result.secondary] : null;
  };
  const node = fixtureNode(7, 0, 0);
  await t.test('primary and secondary lines by label kind', () => {
    const long = `${'a'.repeat(45)}     ${'b'.repeat(10)}`;
    const cases = [
      ['no text', node, '  ', null],
      ['plain address', node, '0x0000...0007', ['0x0000...0007', '']],
      ['user label gets the short address', { ...node, userLabel: 'Mine' }, 'Mine', ['Mine', '(0x0000...0007)']],
      ['attribution label splits name and detail', { ...node, apiLabel: 'Kraken' }, 'Kraken (0x0000...0007)', ['Kraken', '(0x0000...0007)']],
      ['attribution without the form', { ...node, apiLabel: 'Kraken' }, 'Kraken', ['Kraken', '(0x0000...0007)']],
      ['label equal to the address shows one line', { ...node, userLabel: 'x' }, node.address, [node.address, '']],
      ['virtual node shows the text alone', { id: 'c', virtual: true }, 'Leaves x4', ['Leaves x4', '']],
      ['60 characters become 50 and an ellipsis', { ...node, userLabel: 'x' }, 'L'.repeat(60), [`${'L'.repeat(50)}...`, '(0x0000...0007)']],
      ['trailing space before the cut is dropped', { ...node, userLabel: 'x' }, long, [`${'a'.repeat(45)}...`, '(0x0000...0007)']],
    ];
    for (const [name, subject, text, expected] of cases) {
      const actual = lines(subject, text);
      assert.deepEqual(actual && [...actual], expected, name);
    }
  });
  await t.test('flow texts: amount cut to 42, time to 32', () => {
    const a = fixtureNode(1, 0, 0);
    const b = fixtureNode(2, 400, 0);
    const edge = fixtureEdge(a, b, { displayAmountText: 'A'.repeat(50), displayTimeText: 'T'.repeat(33) });
    setGraph(page, [a, b], [edge]);
    const line = page.fn('computeEdgeLineGeometry')(edge);
    const descriptor = page.fn('buildEdgeAnnotationDescriptor')(edge, line, {});
    assert.equal(descriptor.amountText, `${'A'.repeat(39)}...`);
    assert.equal(descriptor.timeText, `${'T'.repeat(29)}...`);
    near(descriptor.angle, 0, 'horizontal');
    assert.ok(descriptor.screenRect.top < -9 && descriptor.screenRect.bottom > 9, 'block spans both lines');
    const back = page.fn('computeEdgeLineGeometry')({ ...edge, id: 'r', from: b.id, to: a.id });
    near(page.fn('buildEdgeAnnotationDescriptor')(edge, back, {}).angle, 0, 'never upside down');
    const short = fixtureNode(3, 100, 0);
    const shortEdge = fixtureEdge(a, short);
    setGraph(page, [a, short], [shortEdge]);
    const shortLine = page.fn('computeEdgeLineGeometry')(shortEdge);
    assert.equal(page.fn('buildEdgeAnnotationDescriptor')(shortEdge, shortLine, {}), null, 'under 110 px');
    assert.ok(page.fn('buildEdgeAnnotationDescriptor')(shortEdge, shortLine, { waiveLengthRule: true }));
  });
});

// A rebuild or an undo makes new flow objects for the same flows: descriptors kept by flow id
// must still follow every input they are worked out from.
test('flow text descriptors kept across frames follow what they are made from', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  page.eval('globalThis.__fontScale = 1; globalThis.getUiFontScale = () => __fontScale;');
  const a = fixtureNode(1, 0, 0);
  const b = fixtureNode(2, 400, 60);
  const c = fixtureNode(3, 90, 10);
  let edges = [fixtureEdge(a, b, { id: 'long' }), fixtureEdge(a, c, { id: 'short' })];
  const view = page.state.view;
  const remake = (changes = {}) => {
    edges = edges.map((edge) => ({ ...edge, ...changes }));
    setGraph(page, [a, b, c], edges);
  };
  const steps = [
    ['the same flows rebuilt', () => remake()],
    ['the amount text changed', () => remake({ displayAmountText: '2.25 ETH' })],
    ['the time text changed', () => remake({ displayTimeText: '01.02.2024 10:00 UTC' })],
    ['marked as likely change', () => remake({ changeLikely: true })],
    ['a node moved', () => { b.y += 40; remake(); }],
    ['panned', () => { view.panX += 13; view.panY -= 4; }],
    ['zoomed', () => { view.scale = 1.7; }],
    ['larger text', () => { page.eval('__fontScale = 1.18'); }],
    ['the text width cache dropped', () => { page.fn('clearTextWidthCache')(); }],
  ];
  const frame = (waive) => page.fn('withGraphFrameMemo')(() => edges.map((edge) => page.fn('buildEdgeAnnotationDescriptor')(edge, page.fn('computeEdgeLineGeometry')(edge), { waiveLengthRule: waive })));
  remake();
  frame(false);
  frame(true);
  for (const [name, change] of steps) {
    change();
    for (const waive of [false, true]) {
      const kept = frame(waive);
      edges.forEach((edge, i) => {
        const fresh = page.fn('buildEdgeAnnotationDescriptorUncached')(edge, page.fn('computeEdgeLineGeometry')(edge), waive);
        assert.deepEqual(kept[i], fresh, `${name}: ${edge.id}, length rule ${waive ? 'waived' : 'kept'}`);
        if (kept[i]) assert.equal(kept[i].edge, edge, `${name}: the flow object of this graph`);
      });
    }
  }
});

// The label fonts' metrics are kept by font: a font arriving (the widths dropped) or another
// context (an export canvas) measures them again.
test('label font metrics follow the font arriving and the context drawn on', () => {
  const page = loadRenderPage();
  let ascent = 9;
  const measuring = (context) => {
    context.measureText = function measureText(text) {
      return { width: String(text).length * 5, fontBoundingBoxAscent: ascent, fontBoundingBoxDescent: 3 };
    };
  };
  measuring(page.ctx);
  const metrics = page.fn('measureLabelFontMetrics');
  assert.equal(metrics(12).ascent, 9);
  ascent = 11;
  const kept = metrics(12);
  assert.equal(kept.ascent, 9, 'kept while the widths are');
  kept.ascent = 100;
  assert.equal(metrics(12).ascent, 9, 'a caller changing its copy changes no other');
  assert.equal(metrics(12, 600).ascent, 11, 'another weight is measured');
  page.fn('clearTextWidthCache')();
  assert.equal(metrics(12).ascent, 11, 'measured again once a font arrived');
  ascent = 13;
  const other = createFakeCanvas(300, 200).getContext('2d');
  measuring(other);
  page.context.__other = other;
  page.eval('ctx = __other');
  assert.equal(metrics(12).ascent, 13, 'another context measures its own');
});

test('network chips', () => {
  const page = loadRenderPage();
  const chip = (node) => page.fn('buildNodeNetworkChipDescriptor')(node, 1);
  const cases = [
    [{ id: 'bitcoin:bc1qxyz', address: 'bc1qxyz', chainCode: 'bitcoin' }, 'resources/icons/bitcoin.svg', 'BTC'],
    [fixtureNode(1, 0, 0), 'resources/icons/ethereum.svg', 'ETH'],
    [{ ...fixtureNode(1, 0, 0), id: `bsc:0x${'1'.repeat(40)}` }, 'resources/icons/binance-smart-chain.svg', 'BSC'],
    [{ id: 'xrp:rAbc', address: 'rAbc', chainCode: 'xrp' }, 'resources/icons/xrpl.svg', 'XRP'],
  ];
  for (const [node, icon, text] of cases) {
    const descriptor = chip(node);
    assert.equal(descriptor.iconSource, icon, node.id);
    assert.equal(descriptor.text, text, node.id);
  }
  assert.equal(chip({ id: 'bridge:lifi:stargate' }), null);
  assert.equal(chip({ id: 'c', virtual: true }), null);
  const bsc = chip({ ...fixtureNode(1, 0, 0), id: `bsc:0x${'1'.repeat(40)}` });
  near(bsc.iconSize, 10.5 * 1.42, 'BSC icon is larger');
  assert.equal(bsc.background, 'rgba(221, 180, 82, 0.16)');
});

test('occupancy grid and segment index', async (t) => {
  const page = loadRenderPage();
  await t.test('collisions are strict; overlaps count distinct rectangles across cells', () => {
    const grid = page.fn('createGraphLabelOccupancy')(4);
    assert.equal(grid.cellSize, 16);
    grid.reserve({ left: 0, top: 0, right: 100, bottom: 10 }, 0);
    grid.reserve({ left: 50, top: 5, right: 10, bottom: 20 }, 0);
    assert.equal(grid.collides({ left: 100, top: 0, right: 120, bottom: 10 }, 0), false, 'touching edges');
    assert.equal(grid.collides({ left: 100, top: 0, right: 120, bottom: 10 }, 1), true, 'padding reaches');
    assert.equal(grid.collides({ left: Number.NaN, top: 0, right: 1, bottom: 1 }, 0), false);
    const overlap = grid.measureOverlap({ left: 0, top: 0, right: 100, bottom: 20 }, 0);
    assert.equal(overlap.count, 2);
    assert.equal(overlap.area, 1000 + 600);
    near(overlap.ratio, 0.8, 'ratio');
    assert.equal(grid.tryReserve({ left: 200, top: 200, right: 210, bottom: 210 }, 2), true);
    assert.equal(grid.tryReserve({ left: 211, top: 200, right: 220, bottom: 210 }, 2), false);
  });
  await t.test('segment queries return each nearby segment once', () => {
    const index = page.fn('createGraphEdgeSegmentIndex')(10);
    assert.equal(index.cellSize, 32);
    index.add({ x1: 0, y1: 0, x2: 300, y2: 10, edgeId: 'e', from: 'a', to: 'b' });
    index.add({ x1: 1000, y1: 1000, x2: 1010, y2: 1010, edgeId: 'f', from: 'a', to: 'b' });
    index.add({ x1: Number.NaN, y1: 0, x2: 1, y2: 1 });
    assert.deepEqual([...index.query({ left: 0, top: 0, right: 300, bottom: 40 }, 6)].map((s) => s.edgeId), ['e']);
  });
  await t.test('a long diagonal is found along its course, not across its whole bounding box', () => {
    const index = page.fn('createGraphEdgeSegmentIndex')(96);
    index.add({ x1: 10, y1: 10, x2: 2000, y2: 1500, edgeId: 'long' });
    const cornerIndex = page.fn('createGraphEdgeSegmentIndex')(96);
    cornerIndex.add({ x1: 0, y1: 192, x2: 192, y2: 0, edgeId: 'corner' });
    const ids = (rect, from = index) => [...from.query(rect, 0)].map((s) => s.edgeId).sort();
    assert.deepEqual(ids({ left: 1000, top: 750, right: 1010, bottom: 760 }), ['long']);
    assert.deepEqual(ids({ left: 1900, top: 20, right: 1950, bottom: 60 }), [], 'far corner of the bounding box');
    // Through the exact corner of four cells: the neighbours it touches are filed too.
    assert.deepEqual(ids({ left: 97, top: 0, right: 100, bottom: 90 }, cornerIndex), ['corner']);
    assert.deepEqual(ids({ left: 0, top: 97, right: 90, bottom: 100 }, cornerIndex), ['corner']);
    assert.deepEqual(ids({ left: 200, top: 200, right: 280, bottom: 280 }, cornerIndex), [], 'a cell of the bounding box it misses');
  });
});

test('anchor choice: preference, collisions, edges and hysteresis', async (t) => {
  const page = loadRenderPage({ width: 900, height: 600 });
  page.state.view.scale = 2;
  page.state.view.panX = 0;
  page.state.view.panY = 0;
  const a = fixtureNode(1, 200, 150, { userLabel: 'Alpha' });
  const blocker = fixtureNode(2, 200, 128, { nodeId: 'blocker' });
  const c = fixtureNode(3, 120, 170);
  const d = fixtureNode(4, 280, 170);
  const crossing = fixtureEdge(c, d, { displayAmountText: '', displayTimeText: '' });

  await t.test('a free top position is taken and kept', () => {
    setGraph(page, [a]);
    assert.equal(anchorOf(page, AUTO_HIDE, a.id), 'top');
    assert.equal(anchorOf(page, AUTO_HIDE, a.id), 'top');
  });
  await t.test('something arriving on top moves the label to the best free anchor', () => {
    setGraph(page, [a, blocker]);
    assert.equal(anchorOf(page, AUTO_HIDE, a.id), 'bottom');
  });
  await t.test('with top free again the label stays: top is not 160 better', () => {
    setGraph(page, [a]);
    assert.equal(anchorOf(page, AUTO_HIDE, a.id), 'bottom');
    a.x += 3;
    assert.equal(anchorOf(page, AUTO_HIDE, a.id), 'bottom', 'a small move keeps it');
  });
  await t.test('an edge across the remembered anchor sends the label back to top', () => {
    setGraph(page, [a, c, d], [crossing]);
    assert.equal(anchorOf(page, AUTO_HIDE, a.id), 'top');
  });
  await t.test('forced labels of a dense graph try only top and bottom; overlaps allowed', () => {
    const nodes = [a];
    for (let i = 0; i < 300; i += 1) nodes.push(fixtureNode(100 + i, 3000 + i * 40, 3000));
    nodes.push({ ...blocker });
    setGraph(page, nodes);
    const anchor = anchorOf(page, FORCED, a.id);
    assert.ok(['top', 'bottom'].includes(anchor), anchor);
  });
  await t.test('a side anchor taken in a sparse plan is still weighed first in a dense one', () => {
    const below = fixtureNode(5, 200, 172, { nodeId: 'below' });
    setGraph(page, [a, { ...blocker }, below]);
    const side = anchorOf(page, AUTO_HIDE, a.id);
    assert.ok(!['top', 'bottom'].includes(side), side);
    const nodes = [a, { ...blocker }, below];
    for (let i = 0; i < 300; i += 1) nodes.push(fixtureNode(100 + i, 3000 + i * 40, 3000));
    setGraph(page, nodes);
    assert.equal(anchorOf(page, FORCED, a.id), side);
  });
});

// An anchor's score stops being summed once it is past the best so far; the labels, their anchors
// and the anchors remembered for the next frame must be those of fully summed scores, frame after
// frame in a crowded graph, with overlaps allowed or not.
test('cutting anchor scores short never changes the labels chosen', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  page.eval('globalThis.cutShortScore = scoreNodeLabelPlacement;');
  const useFullScores = (full) => page.eval(full
    ? 'scoreNodeLabelPlacement = (node, candidate, context) => cutShortScore(node, candidate, context, Infinity);'
    : 'scoreNodeLabelPlacement = cutShortScore;');
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const nodes = [];
  for (let i = 0; i < 320; i += 1) {
    nodes.push(fixtureNode(i + 1, random() * 1500, random() * 1000, i % 5 === 0 ? { userLabel: `Wallet ${i}` } : {}));
  }
  const edges = [];
  for (let i = 0; i < 600; i += 1) {
    const from = nodes[Math.floor(random() * nodes.length)];
    const to = nodes[Math.floor(random() * nodes.length)];
    if (from !== to) edges.push(fixtureEdge(from, to, { id: `f${i}`, displayAmountText: `${(random() * 1000).toFixed(2)} ETH` }));
  }
  setGraph(page, nodes, edges);
  const memory = page.eval('graphNodeLabelAnchorMemory');
  const chosen = (result) => result.labels.map((label) => [label.node.id, label.anchor, label.screenRect]);
  let compared = 0;
  for (const [scale, options] of [[0.6, FORCED], [0.6, AUTO_HIDE], [1.4, FORCED], [0.35, FORCED]]) {
    page.state.view.scale = scale;
    for (let step = 0; step < 4; step += 1) {
      for (let i = 0; i < 25; i += 1) {
        const node = nodes[Math.floor(random() * nodes.length)];
        node.x += (random() - 0.5) * 60;
        node.y += (random() - 0.5) * 60;
      }
      const before = new Map(memory);
      useFullScores(true);
      const full = plan(page, options);
      const fullMemory = [...memory];
      memory.clear();
      for (const [id, anchor] of before) memory.set(id, anchor);
      useFullScores(false);
      const cut = plan(page, options);
      assert.deepEqual(chosen(cut), chosen(full), `labels at ${scale}, step ${step}`);
      assert.deepEqual([...memory], fullMemory, `remembered anchors at ${scale}, step ${step}`);
      compared += full.labels.length;
    }
  }
  assert.ok(compared > 500, 'the fixture places labels');

  // Labels whose top anchors leave the canvas by a sliver cost next to nothing there; with the
  // anchor below taken, the other anchors must still be weighed as fully summed scores would be.
  page.state.view.scale = 1;
  page.state.view.panX = 0;
  page.state.view.panY = 0;
  const wallet = fixtureNode(1, 450, 300, { userLabel: 'Wallet' });
  setGraph(page, [wallet]);
  memory.clear();
  const probe = plan(page, AUTO_HIDE).labels[0];
  const reach = wallet.y - probe.rect.top;
  for (const sliver of [1e-4, 1e-3, 0.05, 2]) {
    for (const below of [0, 14, 30]) {
      wallet.y = reach - sliver;
      const blocker = fixtureNode(2, 450 + below, wallet.y + reach);
      setGraph(page, [wallet, blocker]);
      const outcomes = [true, false].map((full) => {
        memory.clear();
        useFullScores(full);
        return chosen(plan(page, AUTO_HIDE));
      });
      assert.deepEqual(outcomes[1], outcomes[0], `sliver ${sliver}, blocker ${below} right`);
    }
  }
  useFullScores(false);
});

// The flows' screen segments and the anchor costs met among them are kept from one plan to the
// next; after each kind of change the kept plan must choose what a plan from scratch chooses, and
// remember the same anchors.
test('a plan over the kept flow segments and flow text places chooses what a plan from scratch does', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  let seed = 11;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const nodes = [];
  for (let i = 0; i < 300; i += 1) {
    nodes.push(fixtureNode(i + 1, random() * 1400, random() * 900, i % 4 === 0 ? { userLabel: `Wallet ${i}` } : {}));
  }
  const edges = [];
  for (let i = 0; i < 700; i += 1) {
    const from = nodes[Math.floor(random() * nodes.length)];
    const to = nodes[Math.floor(random() * nodes.length)];
    if (from !== to) edges.push(fixtureEdge(from, to, { id: `f${i}`, displayAmountText: `${(random() * 1000).toFixed(2)} ETH` }));
  }
  const memory = page.eval('graphNodeLabelAnchorMemory');
  const walk = page.fn('walkNearSegments');
  const chosen = (result) => result.labels.map((label) => [label.node.id, label.anchor, label.screenRect]);
  // Each cell's flow text rectangles, in the order a measure meets them, and how many are filed.
  const textFiling = (occupancy) => [occupancy.size, [...occupancy.cells.entries()].sort((a, b) => a[0] - b[0])
    .map(([key, cell]) => [key, cell.map((entry) => `${entry.left},${entry.top},${entry.right},${entry.bottom}`)])];
  // Each cell's segments in the order a walk meets them.
  const filing = (index) => [...index.cells.entries()].sort((a, b) => a[0] - b[0])
    .map(([key, cell]) => [key, cell.map((segment) => `${segment.edgeId} ${segment.x1},${segment.y1},${segment.x2},${segment.y2}`)]);
  const view = page.state.view;
  let shown = edges.slice();
  // How the kept segments serve the next plan: as they are, updated for a few flows, or not at all.
  const steps = [
    ['nothing changed', 'kept', () => {}],
    ['a node selected', 'kept', () => { view.selectedNodeId = nodes[8].id; }],
    ['a node hovered', 'kept', () => { page.state.ui.hoveredGraphNodeId = nodes[12].id; }],
    ['a label renamed longer', 'kept', () => { nodes[16].userLabel = 'A much longer wallet name'; }],
    ['flow texts made longer in place', 'kept', () => {
      for (let i = 0; i < shown.length; i += 7) shown[i].displayAmountText = `${i}0000.125 ETH`;
    }],
    ['a node moved in place', 'updated', () => { nodes[20].x += 37; nodes[20].y -= 11; }],
    ['a node made bigger in place', 'updated', () => { page.state.nodeStyleOverrides = { [nodes[24].id]: { size: 28 } }; }],
    ['flows hidden', 'updated', () => { shown = shown.filter((edge, i) => i % 9 !== 0); setGraph(page, nodes, shown); }],
    ['the hidden flows shown again', 'updated', () => { shown = edges.slice(); setGraph(page, nodes, shown); }],
    ['a reverse flow shown bends its pair', 'updated', () => {
      const edge = shown[3];
      const reverse = fixtureEdge(page.state.graph.nodes.get(edge.to), page.state.graph.nodes.get(edge.from), { id: `${edge.to}->${edge.from}` });
      shown = [...shown, reverse];
      setGraph(page, nodes, shown);
    }],
    ['a flow selected moves it to the end', 'fresh', () => { view.selectedEdgeId = shown[5].id; }],
    ['the flows in another order', 'fresh', () => { shown = [...shown.slice(40), ...shown.slice(0, 40)]; setGraph(page, nodes, shown); }],
    ['most flows hidden', 'fresh', () => { shown = shown.filter((edge, i) => i % 3 === 0); setGraph(page, nodes, shown); }],
    ['panned by a pixel', 'fresh', () => { view.panX += 1; }],
    ['zoomed', 'fresh', () => { view.scale = 0.8; }],
    ['canvas resized', 'fresh', () => { page.canvas.width = 700; }],
  ];
  for (const options of [FORCED, AUTO_HIDE]) {
    view.scale = 0.6;
    view.panX = 0;
    page.canvas.width = 900;
    page.state.nodeStyleOverrides = {};
    shown = edges.slice();
    setGraph(page, nodes, shown);
    view.selectedEdgeId = null;
    plan(page, options);
    for (const [name, served, change] of steps) {
      change();
      const kept = page.eval('keptLabelSegments');
      const keptTexts = page.eval('keptEdgeTextPlacement');
      const before = new Map(memory);
      page.eval('keptLabelSegments = null; keptEdgeTextPlacement = null');
      const fresh = plan(page, options);
      const freshCells = filing(page.eval('keptLabelSegments').index);
      const freshTexts = textFiling(page.eval('keptEdgeTextPlacement').occupancy);
      const freshMemory = [...memory];
      memory.clear();
      for (const [id, anchor] of before) memory.set(id, anchor);
      page.context.__kept = kept;
      page.context.__keptTexts = keptTexts;
      page.eval('keptLabelSegments = __kept; keptEdgeTextPlacement = __keptTexts');
      const again = plan(page, options);
      assert.deepEqual(chosen(again), chosen(fresh), `${name}: labels`);
      assert.deepEqual([...memory], freshMemory, `${name}: remembered anchors`);
      const now = page.eval('keptLabelSegments');
      assert.equal(now === kept ? 'kept' : now.index === kept.index ? 'updated' : 'fresh', served, `${name}: segments`);
      assert.deepEqual(filing(now.index), freshCells, `${name}: cells as a fresh filing leaves them`);
      const texts = page.eval('keptEdgeTextPlacement');
      assert.deepEqual(textFiling(texts.occupancy), freshTexts, `${name}: flow text cells as a fresh filing leaves them`);
      if (options === FORCED && served === 'updated') assert.equal(texts.occupancy, keptTexts.occupancy, `${name}: flow text places refiled`);
      // Every complete anchor cost brought up to the index sums what a walk of the cells meets now.
      let sums = 0;
      for (const [id, records] of now.index.anchorCosts) {
        for (const record of records) {
          if (!record.walked || !record.complete || record.version !== now.index.version) continue;
          const walked = walk(id, { left: record.left, top: record.top, right: record.right, bottom: record.bottom }, now.index, 0, Infinity, null);
          assert.equal(record.sum, walked, `${name}: anchor cost of ${id}`);
          sums += 1;
        }
      }
      assert.ok(sums > 20, `${name}: anchor costs compared`);
      // So does every overlap with the flow texts kept for the space as it is now.
      let measures = 0;
      for (const records of (texts.occupancy.measures || new Map()).values()) {
        for (const record of records) {
          if (record.version !== texts.occupancy.version) continue;
          const rect = { left: record.left, top: record.top, right: record.right, bottom: record.bottom };
          assert.deepEqual({ ...record.result }, { ...texts.occupancy.measureOverlap(rect, record.padding) }, `${name}: flow text overlap`);
          measures += 1;
        }
      }
      if (options === FORCED) assert.ok(measures > 20, `${name}: flow text overlaps compared`);
      assert.ok(fresh.labels.length > 20, `${name}: the fixture places labels`);
    }
  }
});

// A frame collects its flows before it plans the labels, and the plan then files the visible
// nodes by the places the flow world index just read instead of reading every node again. Over a
// run of edits its labels must be those of a plan with nothing kept, and the places are lent only
// when the visible nodes are the index's node list.
test('a frame plans its labels over the node places its flows just read', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  const base = [];
  for (let i = 0; i < 160; i += 1) base.push(fixtureNode(i + 1, (i % 16) * 110 - 200, Math.floor(i / 16) * 90 - 150, { userLabel: `Wallet ${i}` }));
  let nodes = base.slice();
  const flowsOf = (list) => {
    const flows = [];
    for (let i = 0; i + 1 < list.length; i += 3) flows.push(fixtureEdge(list[i], list[i + 1], { id: `${list[i].id}->${list[i + 1].id}` }));
    return flows;
  };
  const install = (list, visible = list) => {
    nodes = list;
    page.state.graph = {};
    setGraph(page, list, flowsOf(list));
    page.state.graph.visibleNodeOrder = visible.slice();
  };
  const memory = page.eval('graphNodeLabelAnchorMemory');
  const chosen = (result) => result.labels.map((label) => [label.node.id, label.anchor, label.screenRect]);
  const frame = () => page.fn('withGraphFrameMemo')(() => {
    page.fn('collectFrameEdgeEntries')({ includeOffscreen: false });
    const lent = page.fn('readFrameNodePlaces')(page.state.graph.visibleNodeOrder) !== null;
    return { lent, plan: plan(page, FORCED) };
  });
  const view = page.state.view;
  view.scale = 0.8;
  view.panX = 300;
  view.panY = 200;
  const steps = [
    ['the first frame', true, () => install(base)],
    ['a node moved in place', true, () => { nodes[17].x += 60; nodes[17].y -= 45; }],
    ['a new graph without a node', true, () => install(base.filter((node, i) => i !== 20))],
    ['a new graph with a node moved', true, () => { nodes[30].x -= 80; install(nodes.slice()); }],
    ['a node replaced by a copy elsewhere', true, () => install(nodes.map((node, i) => (i === 40 ? { ...node, x: node.x + 150, y: node.y + 70 } : node)))],
    ['the visible nodes in another order', false, () => install(nodes.slice(), nodes.slice().reverse())],
    ['back in the order of the list, a node moved', true, () => { nodes[50].y += 120; install(nodes.slice()); }],
  ];
  for (const [name, lent, change] of steps) {
    change();
    const before = new Map(memory);
    const kept = frame();
    assert.equal(kept.lent, lent, `${name}: places lent`);
    const keptMemory = [...memory];
    memory.clear();
    for (const [id, anchor] of before) memory.set(id, anchor);
    page.eval('nodeWorldIndex = null; edgeWorldIndex = null; keptFrameEdges = null; keptLabelSegments = null; keptEdgeTextPlacement = null');
    const fresh = plan(page, FORCED);
    assert.deepEqual(chosen(kept.plan), chosen(fresh), `${name}: labels`);
    assert.deepEqual(keptMemory, [...memory], `${name}: remembered anchors`);
    assert.ok(fresh.labels.length > 20, `${name}: the fixture places labels`);
    // The next frame builds on what this one kept.
    frame();
  }
});

// Most nodes near the view have no label reaching into it, so the plan asks whether any anchor
// touches the canvas before it builds the anchor rectangles; both answers must agree, anchor by
// anchor, including labels that only just touch an edge of the canvas.
test('the anchor touch test agrees with the anchor rectangles taken to the screen', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  const touches = page.fn('nodeLabelAnchorTouchesCanvas');
  const rectsOf = page.fn('computeNodeLabelAnchorRects');
  const toScreen = page.fn('worldRectToScreen');
  const onCanvas = page.fn('rectTouchesCanvas');
  const canvas = { width: 900, height: 600 };
  const [width, height, gap] = [120, 30, 7];
  const alone = new Set();
  for (const transform of [{ scale: 1, panX: 0, panY: 0 }, { scale: 0.5, panX: 37.5, panY: -12.25 }, { scale: 2, panX: -300, panY: -150 }]) {
    // Nodes a few pixels apart all around the canvas and its corners.
    for (let sx = -270; sx <= 1170; sx += 6) {
      for (let sy = -270; sy <= 870; sy += 6) {
        const node = fixtureNode(1, (sx - transform.panX) / transform.scale, (sy - transform.panY) / transform.scale);
        const reaching = Object.values(rectsOf(node, width, height, gap)).filter((rect) => onCanvas(toScreen(rect, transform), canvas));
        assert.equal(touches(node, width, height, gap, transform, canvas), reaching.length > 0, `node at ${sx},${sy} scale ${transform.scale}`);
        if (reaching.length === 1) alone.add(reaching[0].anchor);
      }
    }
  }
  // Each anchor off the centre line is, for some node, the only one reaching in, so none can be
  // left out unnoticed (a centred one always shares the canvas with a neighbour of its row).
  assert.deepEqual([...alone].sort(), ['bottom-left', 'bottom-right', 'left', 'right', 'top-left', 'top-right']);
});

test('the plan follows nodes moved in place and keeps far-off focused nodes', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  const nodes = [];
  for (let i = 0; i < 400; i += 1) nodes.push(fixtureNode(i + 1, (i % 20) * 700, Math.floor(i / 20) * 700, { userLabel: `N${i}` }));
  setGraph(page, nodes);
  const labelled = () => new Set(plan(page, FORCED).labels.map((label) => label.node.id));
  const far = nodes[399];
  assert.equal(labelled().has(far.id), false, 'far off the canvas: not planned');
  far.x = 450;
  far.y = 300;
  assert.equal(labelled().has(far.id), true, 'moved onto the canvas without a new graph');
  far.x = 50000;
  assert.equal(labelled().has(far.id), false);
  for (const focus of ['selected', 'hovered', 'trace']) {
    page.state.view.selectedNodeId = focus === 'selected' ? far.id : null;
    page.state.ui.hoveredGraphNodeId = focus === 'hovered' ? far.id : null;
    page.state.view.traceNodePath = focus === 'trace' ? new Set([far.id]) : null;
    assert.equal(labelled().has(far.id), true, `${focus} far off the canvas`);
  }
});

test('auto-hide regime thins labels and flow texts', async (t) => {
  await t.test('with 91 nodes a plain address node is labelled only when focused', () => {
    const page = loadRenderPage({ width: 900, height: 600 });
    const nodes = [];
    for (let i = 0; i < 91; i += 1) nodes.push(fixtureNode(i + 1, 40 + (i % 10) * 90, 40 + Math.floor(i / 10) * 60));
    nodes[5].userLabel = 'Named';
    setGraph(page, nodes);
    const labelled = () => new Set([...plan(page, AUTO_HIDE).labels].map((label) => label.node.id));
    let ids = labelled();
    assert.equal(ids.has(nodes[5].id), true);
    assert.equal(ids.has(nodes[6].id), false);
    page.state.view.selectedNodeId = nodes[6].id;
    assert.equal(labelled().has(nodes[6].id), true);
    page.state.view.selectedNodeId = null;
    page.state.ui.hoveredGraphNodeId = nodes[7].id;
    assert.equal(labelled().has(nodes[7].id), true);
    setGraph(page, nodes.slice(0, 90));
    ids = labelled();
    assert.ok(ids.size > 40, `short-label mode labels most nodes (${ids.size})`);
  });
  await t.test('placed labels never overlap each other', () => {
    const page = loadRenderPage({ width: 700, height: 500 });
    const nodes = [];
    let seed = 7;
    const random = () => {
      seed = (seed * 16807) % 2147483647;
      return seed / 2147483647;
    };
    for (let i = 0; i < 80; i += 1) nodes.push(fixtureNode(i + 1, random() * 700, random() * 500, { userLabel: `Wallet ${i}` }));
    const edges = [];
    for (let i = 1; i < 80; i += 1) edges.push(fixtureEdge(nodes[i - 1], nodes[i]));
    setGraph(page, nodes, edges);
    const rects = [...plan(page, AUTO_HIDE).labels].map((label) => label.screenRect);
    assert.ok(rects.length > 10);
    for (let i = 0; i < rects.length; i += 1) {
      for (let j = i + 1; j < rects.length; j += 1) assert.equal(overlaps(rects[i], rects[j]), false, `labels ${i} and ${j}`);
    }
  });
  await t.test('two nodes at one place both show labels when forced', () => {
    const page = loadRenderPage();
    setGraph(page, [fixtureNode(1, 100, 100), fixtureNode(2, 100, 100)]);
    assert.equal(plan(page, FORCED).labels.length, 2);
  });
  await t.test('flow texts: zoom, density and focus', () => {
    const page = loadRenderPage({ width: 2000, height: 1200 });
    const a = fixtureNode(1, 0, 100);
    const b = fixtureNode(2, 600, 100);
    const edge = fixtureEdge(a, b);
    setGraph(page, [a, b], [edge]);
    const entries = () => [{ edge, geometry: page.fn('computeEdgeLineGeometry')(edge), index: 0 }];
    const accepted = (options) => page.fn('buildEdgeAnnotationRenderPlan')(entries(), page.fn('createGraphLabelOccupancy')(64), options).length;
    page.state.view.scale = 0.7;
    assert.equal(accepted(AUTO_HIDE), 0, 'zoom 0.7 hides ordinary texts');
    assert.equal(accepted(FORCED), 1, 'forced texts show at any zoom');
    page.state.view.selectedEdgeId = edge.id;
    assert.equal(accepted(AUTO_HIDE), 1, 'the selected edge keeps its texts');
    page.state.view.selectedEdgeId = null;
    page.state.view.scale = 1;
    assert.equal(accepted(AUTO_HIDE), 1);
    assert.equal(accepted({ ...AUTO_HIDE, drawnEdgeCount: 261 }), 0, 'too many drawn edges');
  });
});

test('a full frame draws edges, nodes and labels in layer order', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  const a = fixtureNode(1, 100, 100, { userLabel: 'Alpha' });
  const b = fixtureNode(2, 500, 100);
  setGraph(page, [a, b], [fixtureEdge(a, b)]);
  page.state.settings.showGrid = true;
  page.fn('renderGraph')();
  const ops = page.ctx.ops;
  const texts = ops.filter((op) => op[0] === 'fillText').map((op) => op[1]);
  assert.deepEqual(texts, ['1.5 ETH', '14.11.2023 22:13 UTC', '0x0000...0002', 'ETH', 'Alpha', '(0x0000...0001)', 'ETH']);
  const firstArc = ops.findIndex((op) => op[0] === 'arc');
  const firstCurve = ops.findIndex((op) => op[0] === 'lineTo');
  assert.ok(firstCurve < firstArc, 'edges before nodes');
  assert.ok(ops.filter((op) => op[0] === 'stroke' && op[2] === 1.3).length >= 2, 'grid lines drawn');
  assert.equal(page.eval('dom.zoomValue'), null);
});
