'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInteractionPage } = require('./helpers/interaction-page');
const { fixtureNode, fixtureEdge, setGraph } = require('./helpers/render-page');

// Nodes named by letters; `links` like 'S>A:2' is a flow from S to A carrying 2 transfers.
function graphPage(names, links, labels = {}) {
  const page = loadInteractionPage();
  const nodes = new Map(names.split('').map((name, i) => [name, fixtureNode(i + 1, i * 50, 0, { userLabel: labels[name] || '' })]));
  const edges = links.map((link) => {
    const [, from, to, count] = /^(\w)>(\w):(\d+)$/.exec(link);
    return fixtureEdge(nodes.get(from), nodes.get(to), { count: Number(count) });
  });
  setGraph(page, [...nodes.values()], edges);
  page.id = (name) => nodes.get(name).id;
  page.nameOf = new Map([...nodes.entries()].map(([name, node]) => [node.id, name]));
  page.route = (path) => path.nodes.map((id) => page.nameOf.get(id)).join('');
  return page;
}

function ranked(page, from, to, options = {}) {
  return Array.from(page.fn('findRankedDirectedPaths')(page.id(from), page.id(to), options).paths);
}

test('trace scores: the worked examples', () => {
  const page = loadInteractionPage();
  const score = page.fn('scoreTracePath');
  assert.equal(score(1, 1, 1), 155);
  assert.ok(Math.abs(score(2, 3, 10) - 105.84) < 0.01, String(score(2, 3, 10)));
});

test('trace ranking on small fixed graphs', async (t) => {
  const cases = [
    { name: 'bottleneck 5 beats bottleneck 2', links: ['S>A:2', 'A>T:9', 'S>B:5', 'B>T:5'], routes: ['SBT', 'SAT'] },
    { name: 'a direct flow of one transfer beats a two-hop route of 3 and 7', links: ['S>T:1', 'S>A:3', 'A>T:7'], routes: ['ST', 'SAT'] },
    { name: 'a very busy two-hop route beats a one-transfer direct flow', links: ['S>T:1', 'S>A:100', 'A>T:100'], routes: ['SAT', 'ST'] },
    { name: 'equal routes fall back to the edge ids', links: ['S>B:4', 'B>T:4', 'S>A:4', 'A>T:4'], routes: ['SAT', 'SBT'] },
    { name: 'paths never revisit a node', links: ['S>A:1', 'A>S:1', 'A>T:1'], routes: ['SAT'] },
    { name: 'no route', links: ['S>A:1', 'T>A:1'], routes: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = graphPage('SABT', c.links);
      assert.deepEqual(ranked(page, 'S', 'T').map(page.route), c.routes);
    });
  }
  await t.test('the same node is a one-node path scoring 1', () => {
    const page = graphPage('SA', ['S>A:1']);
    const [path] = ranked(page, 'S', 'S');
    assert.deepEqual({ ...path, nodes: [...path.nodes], edges: [...path.edges] },
      { nodes: [page.id('S')], edges: [], edgeLength: 0, totalCount: 0, bottleneck: 0, score: 1 });
  });
  await t.test('fields of a ranked path', () => {
    const page = graphPage('SAT', ['S>A:3', 'A>T:7']);
    const [path] = ranked(page, 'S', 'T');
    assert.deepEqual([path.edgeLength, path.totalCount, path.bottleneck], [2, 10, 3]);
    assert.deepEqual([...path.edges], [`${page.id('S')}->${page.id('A')}`, `${page.id('A')}->${page.id('T')}`]);
  });
});

test('trace limits: option clamps, depth from the path limit, the expansion cap', async (t) => {
  await t.test('option clamps', () => {
    const page = loadInteractionPage();
    const resolve = page.fn('resolveTraceSearchOptions');
    const cases = [
      [{}, { maxPaths: 5, maxDepth: 10, maxExplored: 40000, maxCandidates: 80 }],
      [{ maxPaths: 0, maxDepth: 1, maxExplored: 5, maxCandidates: 1 }, { maxPaths: 1, maxDepth: 2, maxExplored: 1000, maxCandidates: 5 }],
      [{ maxPaths: 50, maxDepth: 30, maxExplored: 1e9, maxCandidates: 1e9 }, { maxPaths: 20, maxDepth: 18, maxExplored: 250000, maxCandidates: 3000 }],
      [{ maxPaths: 2 }, { maxPaths: 2, maxDepth: 10, maxExplored: 40000, maxCandidates: 32 }],
    ];
    for (const [input, expected] of cases) assert.deepEqual({ ...resolve(input) }, expected, JSON.stringify(input));
  });

  await t.test('path limit 5 searches 11 edges deep; 6 reaches 12', () => {
    const names = 'ABCDEFGHIJKLM';
    const links = [];
    for (let i = 0; i + 1 < names.length; i += 1) links.push(`${names[i]}>${names[i + 1]}:1`);
    const page = graphPage(names, links);
    page.eval("dom.traceFromInput = { value: '' }; dom.traceToInput = { value: '' };");
    page.eval('dom.traceFromInput').value = page.id('A');
    page.eval('dom.traceToInput').value = page.id('M');
    const compute = page.fn('computeTracePaths');
    page.state.settings.tracePathLimit = 5;
    compute({});
    assert.equal(page.state.view.tracePaths.length, 0);
    page.state.settings.tracePathLimit = 6;
    compute({});
    assert.equal(page.state.view.tracePaths.length, 1);
    assert.equal(page.state.view.tracePaths[0].edgeLength, 12);
  });

  await t.test('a dense graph stops at the expansion cap and still ranks what it found', () => {
    const names = 'ABCDEFGHIJKLMNOP';
    const links = [];
    for (const a of names) for (const b of names) if (a !== b) links.push(`${a}>${b}:1`);
    const page = graphPage(names, links);
    const result = page.fn('findRankedDirectedPaths')(page.id('A'), page.id('P'), { maxPaths: 5, maxDepth: 18, maxExplored: 1000, maxCandidates: 3000 });
    assert.equal(result.truncated, true);
    assert.equal(result.explored, 1000);
    assert.equal(result.paths.length, 5);
    assert.equal(page.route(result.paths[0]), 'AP');
  });

  await t.test('path limit values', () => {
    const page = loadInteractionPage();
    const normalize = page.fn('normalizeTracePathLimit');
    const cases = [[0, 7, 1], [25, 7, 20], ['', 7, 7], ['', undefined, 5], ['abc', 9, 9], [3.7, 5, 3], ['12', 5, 12]];
    for (const [value, fallback, expected] of cases) assert.equal(normalize(value, fallback), expected, `${value} / ${fallback}`);
    const apply = page.fn('applyTracePathLimitChange');
    const stored = [['50', 20], ['', 5], ['0', 5], ['3', 3]];
    for (const [value, expected] of stored) {
      apply(value);
      assert.equal(page.state.settings.tracePathLimit, expected, `change to "${value}"`);
    }
  });
});

test('typed endpoints: ids, full bare addresses and labels resolve; an unresolved one is named', () => {
  const page = graphPage('SAT', ['S>A:1', 'A>T:1'], { A: 'Mixer hub', T: 'Exchange deposit' });
  const resolve = (text) => {
    const node = page.fn('resolveNodeQuery')(text);
    return node ? page.nameOf.get(node.id) : null;
  };
  const address = (name) => page.state.graph.nodes.get(page.id(name)).address;
  const cases = [
    [page.id('S'), 'S'],
    [page.id('S').toUpperCase().replace('ETHEREUM:0X', 'ethereum:0x'), 'S'],
    [address('T'), 'T'],
    [`  ${address('T').toUpperCase().replace('0X', '0x')} `, 'T'],
    ['exchange deposit', 'T'],
    ['mixer', 'A'],
    ['0x0000', 'S'],
    ['', null],
    ['nothing like it', null],
  ];
  for (const [text, expected] of cases) assert.equal(resolve(text), expected, JSON.stringify(text));

  page.eval("dom.traceFromInput = { value: '' }; dom.traceToInput = { value: '' };");
  page.eval('dom.traceFromInput').value = address('S');
  page.eval('dom.traceToInput').value = 'no such wallet';
  page.fn('computeTracePaths')({});
  assert.equal(page.state.view.tracePaths.length, 0);
  assert.equal(page.fn('getTraceUnresolvedMessage')(), 'No node found for "no such wallet".');
  page.eval('dom.traceToInput').value = address('T');
  page.fn('computeTracePaths')({});
  assert.equal(page.state.view.tracePaths.length, 1);
  assert.equal(page.fn('getTraceUnresolvedMessage')(), '');
});

test('the highlighted path: kept index on recompute, clamped, cleared outside the list', () => {
  const page = graphPage('SABT', ['S>A:2', 'A>T:9', 'S>B:5', 'B>T:5']);
  page.eval("dom.traceFromInput = { value: '' }; dom.traceToInput = { value: '' };");
  page.eval('dom.traceFromInput').value = page.id('S');
  page.eval('dom.traceToInput').value = page.id('T');
  const view = page.state.view;
  page.fn('computeTracePaths')({});
  assert.equal(view.activeTracePathIndex, 0);
  page.fn('selectTracePathByIndex')(1);
  assert.deepEqual([...view.traceNodePath].map((id) => page.nameOf.get(id)), ['S', 'A', 'T']);
  page.fn('computeTracePaths')({ preserveSelection: true });
  assert.equal(view.activeTracePathIndex, 1);
  page.fn('computeTracePaths')({});
  assert.equal(view.activeTracePathIndex, 0, 'a new trace starts at the best path');
  view.activeTracePathIndex = 7;
  page.fn('computeTracePaths')({ preserveSelection: true });
  assert.equal(view.activeTracePathIndex, 1, 'clamped to the list');
  page.fn('selectTracePathByIndex')(5);
  assert.deepEqual([view.activeTracePathIndex, view.traceNodePath.size, view.traceEdgePath.size], [-1, 0, 0]);
});

test('search: exact ids and addresses, then exact labels, then partial matches; best ones marked', () => {
  const page = loadInteractionPage();
  const nodes = [1, 2, 3, 4].map((n) => fixtureNode(n, n * 10, 0));
  nodes[1].userLabel = `Wallet near ${nodes[0].address}`;
  nodes[2].userLabel = 'Hot wallet';
  nodes[3].userLabel = 'hot WALLET 2';
  setGraph(page, nodes);
  const find = (query) => {
    const { matches, best } = page.fn('findSearchMatches')(query, nodes, page.fn('resolveNodeDisplayLabel'));
    return Array.from(matches).map((node) => `${nodes.indexOf(node) + 1}${best.has(node) ? '*' : ''}`);
  };
  const cases = [
    [nodes[0].address, ['1*', '2']],
    [nodes[0].address.toUpperCase().replace('0X', '0x'), ['1*', '2']],
    [`ethereum:${nodes[0].address}`, ['1*']],
    ['hot wallet', ['3*', '4']],
    ['WALLET', ['2', '3', '4']],
    ['0x000000000000000000000000000000000000000', ['1', '2', '3', '4']],
    ['   ', []],
    ['zzz', []],
  ];
  for (const [query, expected] of cases) assert.deepEqual(find(query), expected, query);

  page.fn('performSearch')('zzz');
  assert.equal(page.statuses.at(-1), 'No node found for "zzz".');
  page.fn('performSearch')('hot');
  assert.equal(page.statuses.at(-1), 'Found 2 matching nodes. Select one from the list.');
});
