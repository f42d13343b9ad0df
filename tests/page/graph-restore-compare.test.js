'use strict';
// The position restore must place every node exactly where the recorded goldens say (made by a
// restore before its speed-up): the same doubles, the same stored entries in the same key order,
// the same unplaced ids. Re-record with `node tests/tools/record-goldens.js graph-restore-compare`.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { loadScripts } = require('./helpers/load-scripts');

const { matchGoldenDigests } = require('../tools/goldens');

const GOLDENS = path.join(__dirname, 'goldens');

// Radii vary with activity, as the renderer's do, so clearances differ per node.
function nodeRadius(node) {
  if (node.virtual) return 7 + Math.min(8, Number(node.virtualMembers) || 0);
  const activity = (Number(node.inTx) || 0) + (Number(node.outTx) || 0);
  return activity > 40 ? 30 : activity === 0 ? 0 : 6 + activity / 3;
}

function loadPage() {
  const state = { settings: { layoutLocked: false, autoLayoutMode: 'flow' }, view: {}, nodePositions: {}, graph: { nodes: new Map(), edges: new Map() } };
  const page = loadScripts(['graph/layout'], { globals: { state, nodeRadius } });
  return { page, state };
}

function createRandom(seed) {
  let s = seed;
  return () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
}

// A graph and stored positions built the same way on each call: placed nodes with fractional
// positions, stacks at one point and within a few pixels, new nodes beside placed neighbours,
// chains and islands of new nodes, nodes already away from the origin, leaf clusters,
// settlement nodes, stored entries for nodes not in the graph and unusable stored entries.
function variedFixture(size, seed) {
  const rnd = createRandom(seed);
  const prefixes = ['ethereum:0x', 'tron:T', 'Bitcoin:bc1', 'b-', 'B_', 'ärende ', 'z.', 'Zeta', '10', '9'];
  const ids = [];
  for (let i = 0; i < size; i += 1) ids.push(`${prefixes[i % prefixes.length]}${((i * 7919) % 9973).toString(36)}${i % 3 ? 'a' : 'A'}`);
  ids.push('constructor', 'toString');
  const nodes = new Map();
  const stored = {};
  const stacks = [{ x: 120.25, y: -40.5 }, { x: 0, y: 0 }, { x: 1e4 / 3, y: 77.7 }];
  ids.forEach((id, i) => {
    const node = { id, virtual: false, inTx: Math.floor(rnd() * 30), outTx: Math.floor(rnd() * 30), times: [], x: 0, y: 0 };
    const roll = rnd();
    if (roll < 0.45) stored[id] = { x: (rnd() - 0.5) * 4000 + rnd() / 3, y: (rnd() - 0.5) * 3000 - rnd() / 7 };
    else if (roll < 0.45 + Math.min(0.15, 12 / size)) {
      const at = stacks[i % stacks.length];
      stored[id] = { x: at.x + (i % 4 === 0 ? rnd() * 6 : 0), y: at.y + (i % 5 === 0 ? rnd() * 6 : 0) };
    } else if (roll < 0.66) {
      node.x = 500 + rnd() * 100;
      node.y = -300 - rnd() * 100;
    } else if (roll < 0.7) {
      node.x = 0.25;
      node.y = -0.4;
    }
    nodes.set(id, node);
  });
  // Leaf clusters (stored with the layout) and settlement nodes (never stored).
  for (let i = 0; i < Math.max(2, size / 25); i += 1) {
    const parent = ids[Math.floor(rnd() * ids.length)];
    const id = `__cluster__${parent}__${i % 2 ? 'to-parent' : 'from-parent'}`;
    nodes.set(id, { id, virtual: true, leafClusterKey: id, virtualMembers: 3 + i, inTx: 0, outTx: 0, times: [], x: 0, y: 0 });
    if (i % 3 === 0) stored[id] = { x: stored[parent] ? stored[parent].x : 5, y: stored[parent] ? stored[parent].y : 5 };
    ids.push(id);
  }
  for (let i = 0; i < 3; i += 1) {
    const id = `xrp:xrpl-settlement:${i}`;
    nodes.set(id, { id, virtual: true, importClusterLocked: true, inTx: 1, outTx: 1, times: [], x: 0, y: 0 });
    ids.push(id);
  }
  stored['gone:one'] = { x: 9000.125, y: -12.5 };
  stored['gone:two'] = { x: -33.3, y: 4444.4 };
  stored[ids[1]] = { x: Number.NaN, y: 3 };
  stored[ids[2]] = { x: '12', y: 3 };
  stored[ids[3]] = null;
  // Edges: mostly between random nodes, some fans onto hubs, the last tenth of ids left alone.
  const edges = new Map();
  const linked = ids.slice(0, Math.floor(ids.length * 0.9));
  const addEdge = (from, to) => {
    if (from === to) return;
    edges.set(`${from}->${to}`, { id: `${from}->${to}`, from, to });
  };
  for (let i = 0; i < linked.length * 1.3; i += 1) addEdge(linked[Math.floor(rnd() * linked.length)], linked[Math.floor(rnd() * linked.length)]);
  for (let i = 0; i < 40; i += 1) addEdge(linked[i % 4], linked[Math.floor(rnd() * linked.length)]);
  addEdge('missing:node', linked[0]);
  return { nodes, edges, stored };
}

function snapshot(nodes, state, result) {
  return {
    positions: [...nodes.values()].map((n) => [n.id, n.x, n.y]),
    stored: JSON.stringify(state.nodePositions),
    unplaced: [...result.unplacedIds],
  };
}

// Runs a sequence of restores in one page; each step names the node ids it keeps (a subset for a
// hide, extra ids for an import) and whether stored positions start afresh. Outputs by step name.
function restoreSequence(label, size, seed, steps) {
  const { page, state } = loadPage();
  const outputs = {};
  for (const [stepName, pick] of steps) {
    const fixture = variedFixture(size, seed);
    const nodes = new Map([...fixture.nodes].filter(([id], i) => pick(id, i)));
    state.nodePositions = fixture.stored;
    const result = page.fn('restoreNodePositions')(nodes, fixture.edges);
    outputs[`${label}, ${stepName}`] = snapshot(nodes, state, result);
  }
  return outputs;
}

test('restore places nodes exactly as recorded on varied graphs', () => {
  const all = () => true;
  const cases = [
    ['small graph', 60, 11],
    ['larger graph', 500, 5],
    ['another seed', 300, 2024],
  ];
  const outputs = {};
  for (const [label, size, seed] of cases) {
    Object.assign(outputs, restoreSequence(label, size, seed, [
      ['first restore', all],
      ['the same ids again', all],
      ['a third hidden', (id, i) => i % 3 !== 1],
      ['back to all', all],
    ]));
  }
  // Ids never seen join after a restore of fewer.
  Object.assign(outputs, restoreSequence('growing', 400, 77, [
    ['half the ids', (id, i) => i % 2 === 0],
    ['all ids', all],
  ]));
  // The fixture really moves new nodes and keeps some unplaced.
  assert.ok(Object.values(outputs).some((o) => o.unplaced.length > 0));
  matchGoldenDigests(path.join(GOLDENS, 'graph-restore-varied.json'), outputs);
});

test('restore matches the recorded places with nothing stored and with nothing new', () => {
  const cases = [
    ['no stored positions: fallbacks centre on the default spot', (fixture) => { fixture.stored = {}; }],
    ['only stacks: every node stored at one of two points', (fixture) => {
      let i = 0;
      for (const id of fixture.nodes.keys()) {
        fixture.stored[id] = i % 2 ? { x: 40, y: 40 } : { x: 43, y: 41.5 };
        i += 1;
      }
    }],
    ['every node stored, all spots apart: nothing moves', (fixture) => {
      let i = 0;
      for (const id of fixture.nodes.keys()) {
        fixture.stored[id] = { x: (i % 40) * 30.5 + 0.125, y: Math.floor(i / 40) * 20 - 7.75 };
        i += 1;
      }
    }],
    ['every node stored, the last two spots just within the stacking distance', (fixture) => {
      let i = 0;
      const ids = [...fixture.nodes.keys()];
      for (const id of ids) {
        fixture.stored[id] = { x: (i % 40) * 30.5, y: Math.floor(i / 40) * 20 };
        i += 1;
      }
      const last = fixture.stored[ids[ids.length - 2]];
      fixture.stored[ids[ids.length - 1]] = { x: last.x + 5, y: last.y + 6 };
    }],
    ['no edges: new nodes go to the centre of all positions', (fixture) => { fixture.edges = new Map(); }],
    ['ids named like inherited members, stored as parsed from a file', (fixture) => {
      for (const id of ['__proto__', 'constructor', 'hasOwnProperty', 'valueOf']) {
        fixture.nodes.set(id, { id, virtual: false, inTx: 2, outTx: 1, times: [], x: 0, y: 0 });
      }
      const text = JSON.stringify(fixture.stored).slice(0, -1);
      fixture.stored = JSON.parse(`${text},"__proto__":{"x":12.5,"y":7},"hasOwnProperty":{"x":-4,"y":99.25}}`);
    }],
    ['two graph entries for one id: the same node twice and a second node of a stored id', (fixture) => {
      const [first, second] = [...fixture.nodes.values()].filter((n) => fixture.stored[n.id]);
      fixture.nodes.set('again', first);
      fixture.nodes.set('copy', { ...second, x: 0, y: 0 });
    }],
    ['a graph keyed by other texts than its ids for some nodes', (fixture) => {
      fixture.nodes = new Map([...fixture.nodes].map(([key, n], i) => [i % 5 === 0 ? `key:${key}` : key, n]));
    }],
    ['a store without a prototype', (fixture) => { fixture.stored = Object.assign(Object.create(null), fixture.stored); }],
  ];
  const outputs = {};
  for (const [label, adjust] of cases) {
    // Twice per page: the second restore sees the same ids in the same order again.
    const { page, state } = loadPage();
    for (const round of ['first restore', 'same ids again']) {
      const fixture = variedFixture(150, 31);
      adjust(fixture);
      state.nodePositions = fixture.stored;
      const result = page.fn('restoreNodePositions')(fixture.nodes, fixture.edges);
      outputs[`${label}, ${round}`] = snapshot(fixture.nodes, state, result);
    }
  }
  matchGoldenDigests(path.join(GOLDENS, 'graph-restore-edge-cases.json'), outputs);
});
