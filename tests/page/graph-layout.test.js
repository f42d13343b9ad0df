'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { loadScripts } = require('./helpers/load-scripts');

function makeState(overrides = {}) {
  return {
    settings: { layoutLocked: false, autoLayoutMode: 'investigation', collapseLeaves: false, ...(overrides.settings || {}) },
    view: { selectedNodeId: null, ...(overrides.view || {}) },
    nodePositions: overrides.nodePositions || {},
    graph: { nodes: new Map(), edges: new Map() },
    manualNodes: {},
  };
}

function loadLayout(stateOverrides, extraGlobals = {}) {
  const state = makeState(stateOverrides);
  const page = loadScripts(['graph/layout'], { globals: { state, ...extraGlobals } });
  return { page, state };
}

function node(id, extra = {}) {
  return { id, virtual: false, inTx: 0, outTx: 0, times: [], x: 0, y: 0, ...extra };
}

function graphOf(ids, pairs, extra = {}) {
  const nodes = new Map(ids.map((id) => [id, node(id, extra[id])]));
  const edges = new Map();
  for (const [from, to, timeMin] of pairs) {
    edges.set(`${from}->${to}`, { id: `${from}->${to}`, from, to, timeMin: timeMin ?? Infinity, timeMax: -Infinity });
  }
  return { nodes, edges };
}

const plain = (v) => JSON.parse(JSON.stringify(v));

function positions(nodes) {
  const out = {};
  for (const n of nodes.values()) out[n.id] = [n.x, n.y];
  return out;
}

test('hashString: 31-multiplier hash wrapped to signed 32 bits', () => {
  const { page } = loadLayout();
  const hashString = page.fn('hashString');
  const cases = [
    ['', 0],
    ['abc', 96354],
    ['a', 97],
    // Overflows and wraps: the value must stay a signed 32-bit integer.
    ['pos:0x0000000000000000000000000000000000000001', null],
    ['\u00e9\u4e2d', 0xe9 * 31 + 0x4e2d],
  ];
  for (const [text, expected] of cases) {
    const h = hashString(text);
    assert.ok(Number.isInteger(h) && h >= -2147483648 && h <= 2147483647, text);
    if (expected !== null) assert.equal(h, expected, text);
  }
  // Reference by BigInt arithmetic, reduced modulo 2^32 after each step.
  const ref = (s) => {
    let h = 0n;
    for (const ch of s) for (let i = 0; i < ch.length; i += 1) h = BigInt.asIntN(32, h * 31n + BigInt(ch.charCodeAt(i)));
    return Number(h);
  };
  for (const text of ['restore-collision:tron:TXYZ:12.5:-3', 'x'.repeat(100), 'pos:ethereum:0xabc']) {
    assert.equal(hashString(text), ref(text), text);
  }
});

test('nudgeSpawnAwayFromOccupied: ring slots, clearance and fallbacks', async (t) => {
  const { page } = loadLayout();
  const nudge = page.fn('nudgeSpawnAwayFromOccupied');
  await t.test('an empty list keeps ring 0 (the base itself when start radius is 0)', () => {
    assert.deepEqual(plain(nudge({ x: 5, y: 6 }, 1, [], { startRadius: 0 })), { x: 5, y: 6 });
  });
  await t.test('default start radius is 44 in the preferred direction', () => {
    const p = nudge({ x: 0, y: 0 }, 0, [], {});
    assert.ok(Math.abs(p.x - 44) < 1e-9 && Math.abs(p.y) < 1e-9);
  });
  await t.test('a radius of 0 counts as 10', () => {
    const p = nudge({ x: 0, y: 0 }, 0, [{ x: 0, y: 0, radius: 0 }], { minGap: 8, startRadius: 0, radiusStep: 6, rings: 5 });
    assert.ok(Math.hypot(p.x, p.y) >= 18 - 1e-9);
    assert.ok(Math.hypot(p.x, p.y) < 18 + 6);
  });
  await t.test('no clear slot: base + (start + rings * step) along the angle', () => {
    const p = nudge({ x: 0, y: 0 }, 0, [{ x: 0, y: 0, radius: 1000 }], { minGap: 8, startRadius: 0, radiusStep: 6, rings: 1 });
    assert.ok(Math.abs(p.x - 6) < 1e-9 && Math.abs(p.y) < 1e-9);
  });
});

test('the occupancy grid answers exactly like a scan of the occupied list', () => {
  const { page } = loadLayout();
  const nudge = page.fn('nudgeSpawnAwayFromOccupied');
  const Grid = page.eval('LayoutOccupancyGrid');
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let round = 0; round < 30; round += 1) {
    const list = [];
    const grid = new Grid(64);
    const spread = 50 + round * 40;
    for (let i = 0; i < 60; i += 1) {
      const entry = { x: (rnd() - 0.5) * spread, y: (rnd() - 0.5) * spread, radius: rnd() < 0.2 ? 0 : 4 + rnd() * 26 };
      list.push(entry);
      grid.add(entry);
    }
    for (const params of [{ minGap: 58, startRadius: 54, radiusStep: 26, rings: 24 }, { minGap: 46, startRadius: 0, radiusStep: 24, rings: 20 }, {}]) {
      const base = { x: (rnd() - 0.5) * spread, y: (rnd() - 0.5) * spread };
      const angle = rnd() * 6.28;
      assert.deepEqual(plain(nudge(base, angle, grid, params)), plain(nudge(base, angle, list, params)));
    }
  }
});

test('the grid answers like the scan for slot points right on the clearance of a node', () => {
  const { page } = loadLayout();
  const nudge = page.fn('nudgeSpawnAwayFromOccupied');
  const Grid = page.eval('LayoutOccupancyGrid');
  // A node of radius 12 whose clearance ends a hair before or after a slot point: the base
  // itself (gap 46), or the first slot of the first ring (gap 8, the base taken by a small node).
  const cases = [];
  const a = 0.4;
  const slotX = 24 * Math.cos(a);
  const slotY = 24 * Math.sin(a);
  for (const offset of [0, 1e-9, -1e-9, 1e-7, -1e-7, 1e-5, -1e-5]) {
    cases.push([`base, ${offset}`, { minGap: 46, startRadius: 0, radiusStep: 24, rings: 6 }, [{ x: 58 + offset, y: 0, radius: 12 }]]);
    cases.push([`first slot, ${offset}`, { minGap: 8, startRadius: 0, radiusStep: 24, rings: 6 }, [
      { x: 0, y: 0, radius: 4 },
      { x: slotX + (20 + offset) * Math.cos(2), y: slotY + (20 + offset) * Math.sin(2), radius: 12 },
    ]]);
  }
  for (const [name, params, list] of cases) {
    const grid = new Grid(128);
    for (const entry of list) grid.add(entry);
    assert.deepEqual(plain(nudge({ x: 0, y: 0 }, a, grid, params)), plain(nudge({ x: 0, y: 0 }, a, list, params)), name);
  }
});

test('auto layout: columns, rows and component boxes', async (t) => {
  await t.test('A->B->C sits at x = 110, 370, 630 on one row', () => {
    const { page, state } = loadLayout({ settings: { autoLayoutMode: 'flow' } });
    const g = graphOf(['A', 'B', 'C'], [['A', 'B'], ['B', 'C']]);
    page.fn('autoLayoutGraphData')(g.nodes, g.edges);
    assert.deepEqual(positions(g.nodes), { A: [110, 152], B: [370, 152], C: [630, 152] });
    // Not the graph on screen: nothing is stored.
    assert.deepEqual(plain(state.nodePositions), {});
  });

  await t.test('two components of 5 and 3 in flow mode: the larger box first from x = 0', () => {
    const { page } = loadLayout({ settings: { autoLayoutMode: 'flow' } });
    const g = graphOf(['x', 'y', 'z', 'a', 'b', 'c', 'd', 'e'],
      [['x', 'y'], ['y', 'z'], ['a', 'b'], ['a', 'c'], ['c', 'd'], ['c', 'e']]);
    page.fn('autoLayoutGraphData')(g.nodes, g.edges);
    const p = positions(g.nodes);
    assert.equal(p.a[0], 110);
    // Box of 5: 3 columns -> width 3 * 260 + 220 = 1000, then gap 280.
    assert.equal(p.x[0], 1000 + 280 + 110);
    // b and c share column 1 (barycentre 0, equal weight, id order); the box is 2 rows tall.
    assert.deepEqual([p.a[1], p.b[1], p.c[1], p.d[1], p.e[1]], [194, 152, 236, 152, 236]);
    assert.deepEqual([p.b[0], p.d[0]], [370, 630]);
  });

  await t.test('a pure cycle gets three columns', () => {
    const { page } = loadLayout({ settings: { autoLayoutMode: 'flow' } });
    const g = graphOf(['A', 'B', 'C'], [['A', 'B'], ['B', 'C'], ['C', 'A']]);
    page.fn('autoLayoutGraphData')(g.nodes, g.edges);
    const xs = new Set([...g.nodes.values()].map((n) => n.x));
    assert.deepEqual([...xs].sort((a, b) => a - b), [110, 370, 630]);
  });

  await t.test('interlocked cycles break at the fewest remaining predecessors, then the earliest member', () => {
    // a->b->c->a and c->d->e->c share c; e->f->g->e and g->h->f hang off e; i<->j off b.
    const ids = ['h', 'c', 'a', 'f', 'b', 'g', 'd', 'e', 'i', 'j'];
    const pairs = [['a', 'b'], ['b', 'c'], ['c', 'a'], ['c', 'd'], ['d', 'e'], ['e', 'c'], ['e', 'f'], ['f', 'g'], ['g', 'e'],
      ['h', 'f'], ['g', 'h'], ['i', 'j'], ['j', 'i'], ['b', 'i']];
    const { page } = loadLayout({ settings: { autoLayoutMode: 'flow' } });
    const g = graphOf(ids, pairs);
    page.fn('autoLayoutGraphData')(g.nodes, g.edges);
    assert.deepEqual(positions(g.nodes), {
      h: [110, 278], c: [630, 152], a: [110, 194], f: [370, 278], b: [370, 194], g: [630, 320], d: [890, 194], e: [1150, 236],
      i: [630, 236], j: [890, 278],
    });
  });

  await t.test('a swap back to the sender does not collapse the rest into one column', () => {
    // funder -> exploiter -> router -> exploiter, then router fans out to mules that pay exchanges.
    const ids = ['funder', 'exploiter', 'router'];
    const pairs = [['funder', 'exploiter'], ['exploiter', 'router'], ['router', 'exploiter']];
    for (let i = 0; i < 29; i += 1) {
      ids.push(`mule${i}`, `cex${i}`);
      pairs.push(['router', `mule${i}`], [`mule${i}`, `cex${i}`]);
    }
    for (const mode of ['flow', 'investigation']) {
      const { page } = loadLayout({ settings: { autoLayoutMode: mode } });
      const g = graphOf(ids, pairs);
      page.fn('autoLayoutGraphData')(g.nodes, g.edges);
      const columns = new Map();
      for (const n of g.nodes.values()) columns.set(n.x, (columns.get(n.x) || 0) + 1);
      assert.ok(columns.size > 2, `${mode}: ${columns.size} columns`);
      assert.ok(Math.max(...columns.values()) <= ids.length / 2, `${mode}: ${[...columns.values()]}`);
      const x = (id) => g.nodes.get(id).x;
      // Each node sits right of a predecessor already placed: the chain reads left to right.
      assert.ok(x('funder') < x('exploiter') && x('exploiter') < x('router'), mode);
      assert.ok(x('router') < x('mule0') && x('mule0') < x('cex0'), mode);
    }
  });

  await t.test('an acyclic graph keeps its positions in both modes', () => {
    const ids = ['src', 'mixA', 'mixB', 'hop1', 'hop2', 'hop3', 'cex', 'sink', 'p', 'q', 'r', 'lone'];
    const pairs = [['src', 'mixA', 30], ['src', 'mixB', 10], ['mixA', 'hop1', 40], ['mixB', 'hop1', 20],
      ['mixB', 'hop2', 25], ['hop1', 'hop3', 50], ['hop2', 'hop3', 60], ['src', 'hop3', 5], ['hop3', 'cex', 70],
      ['hop2', 'sink', 80], ['p', 'q', 1], ['p', 'r', 2], ['q', 'r', 3]];
    const golden = {
      flow: { src: [110, 194], mixA: [370, 152], mixB: [370, 236], hop1: [630, 152], hop2: [630, 236], hop3: [890, 152],
        cex: [1150, 194], sink: [890, 236], p: [1910, 152], q: [2170, 152], r: [2430, 152], lone: [3190, 152] },
      investigation: { src: [1390, 194], mixA: [1650, 152], mixB: [1650, 236], hop1: [1910, 236], hop2: [1910, 152],
        hop3: [2170, 236], cex: [2430, 194], sink: [2170, 152], p: [110, 152], q: [370, 152], r: [630, 152], lone: [3190, 152] },
    };
    for (const mode of ['flow', 'investigation']) {
      const { page } = loadLayout({ settings: { autoLayoutMode: mode } });
      const extra = {};
      for (const id of ids) extra[id] = { inTx: id.length % 3, outTx: id.charCodeAt(0) % 4, times: id === 'hop2' ? [15] : [] };
      const g = graphOf(ids, pairs, extra);
      page.fn('autoLayoutGraphData')(g.nodes, g.edges);
      assert.deepEqual(positions(g.nodes), golden[mode], mode);
    }
  });

  await t.test('components join over reverse pairs and self-loops only, never over an edge to a missing node', () => {
    // {b, c, f} (b and c both ways, f -> b), {d, e} (d's edge to a node not in the graph joins
    // nothing) and {a} with its self-loop; the graph order is not the id order.
    const ids = ['e', 'a', 'c', 'd', 'b', 'f'];
    const pairs = [['a', 'a', 100], ['b', 'c', 99], ['c', 'b', 98], ['d', 'gone', 97], ['e', 'd', 96], ['f', 'b', 95], ['f', 'b2', 94]];
    const expected = { e: [1130, 152], a: [2150, 152], c: [110, 152], d: [1390, 152], b: [370, 194], f: [110, 236] };
    for (const mode of ['flow', 'investigation']) {
      const { page } = loadLayout({ settings: { autoLayoutMode: mode } });
      const g = graphOf(ids, pairs);
      page.fn('autoLayoutGraphData')(g.nodes, g.edges);
      assert.deepEqual(positions(g.nodes), expected, mode);
    }
  });

  await t.test('investigation mode puts the selected component first whatever its size', () => {
    const { page } = loadLayout({ view: { selectedNodeId: 'q' } });
    const g = graphOf(['a', 'b', 'c', 'd', 'p', 'q'], [['a', 'b'], ['b', 'c'], ['c', 'd'], ['p', 'q']]);
    page.fn('autoLayoutGraphData')(g.nodes, g.edges);
    assert.equal(g.nodes.get('p').x, 110);
    assert.equal(g.nodes.get('a').x, 2 * 260 + 220 + 280 + 110);
  });

  await t.test('investigation mode orders components by earliest activity, flow mode by size', () => {
    const build = () => graphOf(['a', 'b', 'c', 'p', 'q'], [['a', 'b'], ['b', 'c'], ['p', 'q', 1000]], { a: { times: [5000] } });
    for (const [mode, firstId] of [['investigation', 'p'], ['flow', 'a']]) {
      const { page } = loadLayout({ settings: { autoLayoutMode: mode } });
      const g = build();
      page.fn('autoLayoutGraphData')(g.nodes, g.edges);
      assert.equal(g.nodes.get(firstId).x, 110, mode);
    }
  });

  await t.test('boxes wrap once the next would end beyond x = 4600; the new row starts 220 below the tallest box', () => {
    const { page } = loadLayout({ settings: { autoLayoutMode: 'flow' } });
    // Isolated nodes: each box is 480 wide and 304 tall; 480 + 280 = 760 per box: 6 boxes end at 4560, the 7th wraps.
    const ids = Array.from({ length: 8 }, (_, i) => `n${i}`);
    const g = graphOf(ids, []);
    page.fn('autoLayoutGraphData')(g.nodes, g.edges);
    const p = positions(g.nodes);
    const rows = new Map();
    for (const id of ids) rows.set(p[id][1], (rows.get(p[id][1]) || 0) + 1);
    assert.deepEqual([...rows.entries()], [[152, 6], [152 + 304 + 220, 2]]);
  });

  await t.test('barycentre orders the second column by the row of its sources', () => {
    const { page } = loadLayout({ settings: { autoLayoutMode: 'flow' } });
    // Roots r1 (busier, first row) and r2; their targets t2 (from r2) and t1 (from r1).
    const g = graphOf(['r2', 'r1', 't2', 't1'], [['r2', 't2'], ['r1', 't1']], { r1: { outTx: 5 }, r2: { outTx: 1 } });
    g.nodes.get('t2').inTx = 9;
    const e = graphOf([], []).edges;
    e.set('r1->t1', { from: 'r1', to: 't1', timeMin: Infinity });
    e.set('r2->t1', { from: 'r2', to: 't1', timeMin: Infinity });
    e.set('r2->t2', { from: 'r2', to: 't2', timeMin: Infinity });
    page.fn('autoLayoutGraphData')(g.nodes, e);
    const p = positions(g.nodes);
    assert.ok(p.r1[1] < p.r2[1]);
    // t1: barycentre mean(0, 1) = 0.5; t2: 1 -> t1 above t2 despite t2 being busier.
    assert.ok(p.t1[1] < p.t2[1]);
  });

  await t.test('stores positions only when laying out the graph on screen', () => {
    const { page, state } = loadLayout({ settings: { autoLayoutMode: 'flow' } });
    const g = graphOf(['A', 'B'], [['A', 'B']]);
    state.graph = { nodes: g.nodes, edges: g.edges };
    page.fn('autoLayoutGraphData')(g.nodes, g.edges);
    assert.deepEqual(JSON.parse(JSON.stringify(state.nodePositions)), { A: { x: 110, y: 152 }, B: { x: 370, y: 152 } });
  });
});

test('layout positions do not depend on the machine language', () => {
  const script = path.join(__dirname, 'helpers', 'graph-layout-probe.js');
  const run = (lang) => {
    const r = spawnSync(process.execPath, [script], { env: { ...process.env, LANG: lang, LC_ALL: lang }, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return { out: r.stdout, locale: r.stderr };
  };
  const runs = ['en_US.UTF-8', 'sv_SE.UTF-8', 'tr_TR.UTF-8'].map(run);
  // The runs really had different default collations (Swedish sorts "ä" after "z").
  assert.notEqual(runs[0].locale, runs[1].locale);
  const a = runs[0].out;
  assert.equal(runs[1].out, a);
  assert.equal(runs[2].out, a);
  assert.ok(a.length > 10);
});

test('restore: stored positions, stacked nudges and fallback spots', async (t) => {
  await t.test('two nodes stored at one point: the second in id order is nudged and stored', () => {
    const { page, state } = loadLayout({ nodePositions: { a: { x: 100, y: 100 }, b: { x: 100, y: 100 } } });
    const g = graphOf(['b', 'a'], []);
    page.fn('restoreNodePositions')(g.nodes, g.edges);
    assert.deepEqual(positions(g.nodes).a, [100, 100]);
    const b = g.nodes.get('b');
    const d = Math.hypot(b.x - 100, b.y - 100);
    assert.ok(d >= 10 + 58 - 1e-9, `moved ${d}`);
    assert.deepEqual(plain(state.nodePositions.b), { x: b.x, y: b.y });
    assert.deepEqual(plain(state.nodePositions.a), { x: 100, y: 100 });
  });

  await t.test('a new leaf cluster lands 72-168 from its parent and 46 clear of it, the same spot each time', () => {
    const spots = [];
    for (let run = 0; run < 2; run += 1) {
      const { page, state } = loadLayout({ nodePositions: { P: { x: 500, y: 500 } } });
      const id = '__cluster__P__to-parent';
      const g = graphOf(['P'], []);
      g.nodes.set(id, node(id, { virtual: true, leafClusterKey: id, virtualMembers: 4 }));
      g.edges.set(`${id}->P`, { from: id, to: 'P' });
      page.fn('restoreNodePositions')(g.nodes, g.edges);
      const c = g.nodes.get(id);
      const d = Math.hypot(c.x - 500, c.y - 500);
      assert.ok(d >= 56 - 1e-9, `clear of parent: ${d}`);
      assert.ok(d <= 168 + 20 * 24 + 1e-9);
      assert.deepEqual(plain(state.nodePositions[id]), { x: c.x, y: c.y });
      spots.push([c.x, c.y]);
    }
    assert.deepEqual(spots[0], spots[1]);
  });

  await t.test('with no positions anywhere the first fallback centres on (300, 220)', () => {
    const { page } = loadLayout();
    const g = graphOf(['solo'], []);
    page.fn('restoreNodePositions')(g.nodes, g.edges);
    const s = g.nodes.get('solo');
    const d = Math.hypot(s.x - 300, s.y - 220);
    assert.ok(d >= 72 - 1e-9 && d <= 168 + 1e-9, `distance ${d}`);
  });

  await t.test('a node an import adds under a preserved layout goes next to its neighbour, not to the origin', () => {
    const { page, state } = loadLayout({ nodePositions: { old: { x: 2000, y: -800 }, other: { x: 2400, y: -800 }, third: { x: 2400, y: 0 } } });
    const g = graphOf(['old', 'other', 'third', 'fresh1', 'fresh2'], [['old', 'fresh1'], ['old', 'fresh2']]);
    const result = page.fn('restoreNodePositions')(g.nodes, g.edges);
    for (const id of ['fresh1', 'fresh2']) {
      const n = g.nodes.get(id);
      assert.ok(Math.hypot(n.x - 2000, n.y + 800) <= 168 + 20 * 24, id);
      assert.ok(Math.hypot(n.x, n.y) > 1000, `${id} not at origin`);
      assert.deepEqual(plain(state.nodePositions[id]), { x: n.x, y: n.y });
    }
    const f1 = g.nodes.get('fresh1');
    const f2 = g.nodes.get('fresh2');
    assert.ok(Math.hypot(f1.x - f2.x, f1.y - f2.y) >= 10 + 46 - 1e-9, 'not stacked on each other');
    assert.deepEqual([...result.unplacedIds].sort(), ['fresh1', 'fresh2']);
    assert.equal(page.fn('hasMeaningfulPositions')(g.nodes, result.unplacedIds), true);
  });

  await t.test('settlement nodes are placed but never stored', () => {
    const { page, state } = loadLayout({ nodePositions: { a: { x: 10, y: 10 } } });
    const g = graphOf(['a'], []);
    g.nodes.set('xrp:xrpl-settlement:1', node('xrp:xrpl-settlement:1', { virtual: true, importClusterLocked: true }));
    page.fn('restoreNodePositions')(g.nodes, g.edges);
    const s = g.nodes.get('xrp:xrpl-settlement:1');
    assert.ok(Number.isFinite(s.x) && Math.hypot(s.x, s.y) > 0.5);
    assert.equal(state.nodePositions['xrp:xrpl-settlement:1'], undefined);
  });
});

test('restore matches a plain scan of the occupied list on a random graph', () => {
  const stored = {};
  let seed = 99;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const ids = Array.from({ length: 400 }, (_, i) => `n${(i * 7919) % 400}`);
  for (const id of ids) if (rnd() < 0.6) stored[id] = { x: Math.round(rnd() * 20) * 30, y: Math.round(rnd() * 20) * 30 };
  const pairs = [];
  for (let i = 0; i < 500; i += 1) pairs.push([ids[Math.floor(rnd() * 400)], ids[Math.floor(rnd() * 400)]]);
  const { page, state } = loadLayout({ nodePositions: JSON.parse(JSON.stringify(stored)) });
  const g = graphOf(ids, pairs.filter(([a, b]) => a !== b).map(([a, b]) => [a, b]));
  page.fn('restoreNodePositions')(g.nodes, g.edges);

  // Straightforward version of the same placement with a list scan.
  const ref = referenceRestore(page, ids, g.edges, JSON.parse(JSON.stringify(stored)));
  for (const id of ids) {
    const n = g.nodes.get(id);
    assert.ok(Math.abs(n.x - ref.pos[id][0]) < 1e-6 && Math.abs(n.y - ref.pos[id][1]) < 1e-6, id);
  }
  assert.deepEqual(Object.keys(state.nodePositions).sort(), Object.keys(ref.stored).sort());
});

test('a restore after an earlier one over more or other ids still follows the collation order', async (t) => {
  const stored = {};
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  // Mixed case, digits and punctuation, where code-unit order and collation order differ.
  const ids = Array.from({ length: 240 }, (_, i) => [`n${i}`, `N_${i}`, `a-${i % 17}x${i}`, `Z${i}`][i % 4]);
  for (const id of ids) if (rnd() < 0.6) stored[id] = { x: Math.round(rnd() * 12) * 30, y: Math.round(rnd() * 12) * 30 };
  const pairs = [];
  for (let i = 0; i < 300; i += 1) pairs.push([ids[Math.floor(rnd() * ids.length)], ids[Math.floor(rnd() * ids.length)]]);
  const edgesOf = (list) => pairs.filter(([a, b]) => a !== b && list.includes(a) && list.includes(b));
  const cases = [
    ['the same ids again', ids],
    ['a subset (nodes hidden)', ids.filter((_, i) => i % 3 !== 0)],
    ['a set with ids never seen', [...ids.filter((_, i) => i % 2 === 0), 'b-new', 'B-new', 'a-new']],
  ];
  for (const [name, list] of cases) {
    await t.test(name, () => {
      const { page, state } = loadLayout({ nodePositions: JSON.parse(JSON.stringify(stored)) });
      const warm = graphOf(ids, edgesOf(ids));
      page.fn('restoreNodePositions')(warm.nodes, warm.edges);
      state.nodePositions = JSON.parse(JSON.stringify(stored));
      const g = graphOf(list, edgesOf(list));
      page.fn('restoreNodePositions')(g.nodes, g.edges);
      const ref = referenceRestore(page, list, g.edges, JSON.parse(JSON.stringify(stored)));
      for (const id of list) {
        const n = g.nodes.get(id);
        assert.ok(Math.abs(n.x - ref.pos[id][0]) < 1e-6 && Math.abs(n.y - ref.pos[id][1]) < 1e-6, id);
      }
      assert.deepEqual(Object.keys(state.nodePositions).sort(), Object.keys(ref.stored).sort());
      for (const [id, at] of Object.entries(ref.stored)) {
        assert.ok(Math.abs(state.nodePositions[id].x - at.x) < 1e-6 && Math.abs(state.nodePositions[id].y - at.y) < 1e-6, id);
      }
    });
  }
});

function referenceRestore(page, ids, edges, stored) {
  const hashString = page.fn('hashString');
  const nudge = page.fn('nudgeSpawnAwayFromOccupied');
  const collator = new Intl.Collator('en');
  const order = [...ids].sort((a, b) => collator.compare(a, b));
  const nb = new Map();
  for (const e of edges.values()) {
    if (!nb.has(e.from)) nb.set(e.from, new Set());
    if (!nb.has(e.to)) nb.set(e.to, new Set());
    nb.get(e.from).add(e.to);
    nb.get(e.to).add(e.from);
  }
  const occupied = [];
  const placed = new Map();
  const pos = {};
  const place = (id, x, y) => { placed.set(id, { x, y }); occupied.push({ x, y, radius: 10 }); pos[id] = [x, y]; };
  const later = [];
  for (const id of order) {
    const at = stored[id];
    if (!at) { later.push(id); continue; }
    let { x, y } = at;
    if (occupied.some((o) => Math.sqrt((o.x - x) ** 2 + (o.y - y) ** 2) <= 8)) {
      const seed = Math.abs(hashString(`restore-collision:${id}:${at.x}:${at.y}`));
      ({ x, y } = nudge(at, (seed % 360) * Math.PI / 180, occupied, { minGap: 58, startRadius: 54, radiusStep: 26, rings: 24 }));
      stored[id] = { x, y };
    }
    place(id, x, y);
  }
  for (const id of later) {
    const anchors = [...(nb.get(id) || [])].map((o) => placed.get(o) || stored[o]).filter(Boolean);
    let base;
    if (anchors.length) base = { x: anchors.reduce((s, a) => s + a.x, 0) / anchors.length, y: anchors.reduce((s, a) => s + a.y, 0) / anchors.length };
    else {
      const all = [...placed.values(), ...Object.keys(stored).filter((k) => !placed.has(k)).map((k) => stored[k])];
      base = all.length ? { x: all.reduce((s, a) => s + a.x, 0) / all.length, y: all.reduce((s, a) => s + a.y, 0) / all.length } : { x: 300, y: 220 };
    }
    const seed = Math.abs(hashString(`pos:${id}`));
    const angle = (seed % 360) * Math.PI / 180;
    const dist = 72 + (seed % 7) * 16;
    const p = nudge({ x: base.x + dist * Math.cos(angle), y: base.y + dist * Math.sin(angle) }, angle, occupied, { minGap: 46, startRadius: 0, radiusStep: 24, rings: 20 });
    place(id, p.x, p.y);
    stored[id] = { x: p.x, y: p.y };
  }
  return { pos, stored };
}

test('hasMeaningfulPositions needs min(3, n) layout nodes away from the origin', () => {
  const { page } = loadLayout();
  const has = page.fn('hasMeaningfulPositions');
  const cases = [
    [[], false],
    [[[0, 0]], false],
    [[[1, 0]], true],
    [[[600, 10], [0, 0], [0.4, -0.4]], false],
    [[[600, 10], [3, 0], [0, 9]], true],
    [[[600, 10], [3, 0], [0, 9], [0, 0]], true],
    [[[NaN, 400], [3, 0], [0, 9]], false],
  ];
  for (const [coords, expected] of cases) {
    const nodes = new Map(coords.map(([x, y], i) => [`n${i}`, node(`n${i}`, { x, y })]));
    assert.equal(has(nodes), expected, JSON.stringify(coords));
  }
  // Non-persistable virtual nodes are not layout nodes.
  const nodes = new Map([['s', node('s', { virtual: true, x: 50, y: 50 })], ['a', node('a')]]);
  assert.equal(has(nodes), false);
});

test('layout lock controls and Auto Layout while locked', () => {
  const statuses = [];
  const commits = [];
  const page = loadScripts(['graph/layout'], {
    dom: true,
    html: '<button id="layoutLockBtn"></button><button id="layoutBtn"></button>',
    globals: {
      state: makeState({ settings: { autoLayoutMode: 'flow' } }),
      setStatus: (m, o) => statuses.push([m, o]),
      commitStateChange: (o) => commits.push(o),
    },
  });
  const doc = page.window.document;
  page.window.dom = { layoutLockBtn: doc.getElementById('layoutLockBtn'), layoutBtn: doc.getElementById('layoutBtn') };
  const state = page.window.state;
  const g = graphOf(['A', 'B'], [['A', 'B']]);
  g.nodes.get('A').x = 7;
  state.graph = { nodes: g.nodes, edges: g.edges };

  page.fn('setLayoutLocked')(true);
  const lock = doc.getElementById('layoutLockBtn');
  const auto = doc.getElementById('layoutBtn');
  assert.equal(state.settings.layoutLocked, true);
  assert.ok(lock.classList.contains('is-active'));
  assert.equal(lock.getAttribute('aria-pressed'), 'true');
  assert.equal(lock.title, 'Unlock layout');
  assert.equal(auto.disabled, true);
  assert.ok(auto.classList.contains('is-layout-locked'));
  assert.equal(auto.title, 'Layout is locked. Unlock layout before using Auto Layout.');
  assert.deepEqual(JSON.parse(JSON.stringify(state.nodePositions.A)), { x: 7, y: 0 });
  assert.equal(statuses.at(-1)[0], 'Layout locked. Auto Layout is disabled for this project.');
  assert.deepEqual(plain(commits.at(-1)), { recordHistory: false, resetProgressive: false });

  assert.equal(page.fn('autoLayoutGraph')(true), false);
  assert.deepEqual(plain(statuses.at(-1)), ['Layout is locked. Unlock layout before using Auto Layout.', { force: true }]);
  assert.equal(g.nodes.get('A').x, 7);

  page.fn('setLayoutLocked')(false);
  assert.equal(lock.getAttribute('aria-pressed'), 'false');
  assert.equal(lock.title, 'Lock layout');
  assert.equal(auto.disabled, false);
  assert.equal(auto.title, 'Auto Layout');
  assert.equal(statuses.at(-1)[0], 'Layout unlocked. Auto Layout is available.');
  assert.equal(page.fn('autoLayoutGraph')(false), true);
  assert.equal(g.nodes.get('A').x, 110);
  assert.equal(state.nodePositions.B.x, 370);
});

// A restore right after one that found every spot apart may skip looking for neighbours only
// while each node still sits at a spot of that set: each step equals a restore in a fresh page.
test('restores in a row, each as a fresh page restores the same nodes and spots', () => {
  const ids = Array.from({ length: 60 }, (_, i) => `n${i}`);
  const spotsOf = (list) => Object.fromEntries(list.map((id, i) => [id, { x: (i % 8) * 40, y: Math.floor(i / 8) * 40 }]));
  const steps = [
    ['every node at its own spot', (s) => s, ids],
    ['nodes hidden', (s) => s, ids.filter((_, i) => i % 4 !== 0)],
    ['all back', (s) => s, ids],
    ['one spot moved onto another node', (s) => ({ ...s, n5: { x: s.n6.x + 2, y: s.n6.y } }), ids],
    ['a spot moved in place onto another node', (s) => { s.n7.x = s.n6.x + 3; s.n7.y = s.n6.y; return s; }, ids.filter((id) => id !== 'n8')],
    ['a new node stacked on another', (s) => ({ ...s, fresh: { x: s.n9.x + 1, y: s.n9.y + 1 } }), [...ids, 'fresh']],
    ['a node without a spot', (s) => { const next = { ...s }; delete next.n12; return next; }, ids],
  ];
  const { page, state } = loadLayout();
  let stored = spotsOf(ids);
  for (const [name, change, list] of steps) {
    stored = change(JSON.parse(JSON.stringify(stored)));
    state.nodePositions = JSON.parse(JSON.stringify(stored));
    const g = graphOf(list, []);
    page.fn('restoreNodePositions')(g.nodes, g.edges);
    const fresh = loadLayout({ nodePositions: JSON.parse(JSON.stringify(stored)) });
    const f = graphOf(list, []);
    fresh.page.fn('restoreNodePositions')(f.nodes, f.edges);
    assert.deepEqual(positions(g.nodes), positions(f.nodes), `${name}: positions`);
    assert.deepEqual(plain(state.nodePositions), plain(fresh.state.nodePositions), `${name}: stored`);
    stored = plain(state.nodePositions);
  }
});
