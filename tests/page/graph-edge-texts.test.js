'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadGraph } = require('./helpers/graph-page');

const plain = (v) => JSON.parse(JSON.stringify(v));
const same = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);
const addr = (n) => `0x${n.toString(16).padStart(40, '0')}`;
const USDT = '0xdac17f958d2ee523a2206206994597c13d831ec7';
const USDC = '0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48';

let counter = 0;
function tx(from, to, extra = {}) {
  counter += 1;
  return {
    id: `e${counter}`, from: addr(from), to: addr(to), chainCode: 'evm', networkKey: 'ethereum',
    token: 'ETH', tokenSymbol: 'ETH', value: 1, valueExact: '1', txHash: `0x${counter.toString(16).padStart(64, '0')}`,
    timeMs: 1709647620000, datasetId: 1, ...extra,
  };
}

function graphOf(transactions, settings = {}) {
  const page = loadGraph({ settings });
  page.state.transactions = transactions;
  page.fn('rebuildGraph')({});
  return { page, graph: page.state.graph };
}

const edgeText = (graph, from, to) => graph.edges.get(`ethereum:${addr(from)}->ethereum:${addr(to)}`).displayAmountText;

test('amount lines', async (t) => {
  const cases = [
    ['one transfer of a native token has no chain suffix', [tx(1, 2, { value: 1.5, valueExact: '1.5' })], '1.5 ETH'],
    ['a token on Ethereum shows the chain', [tx(1, 2, { token: USDT, tokenSymbol: 'USDT', value: 100, valueExact: '100' })], '100 USDT  (ETH)'],
    ['a grouped edge of three tokens shows the two largest and the rest as more', [
      tx(1, 2, { token: USDT, tokenSymbol: 'USDT', value: 50, valueExact: '50' }),
      tx(1, 2, { token: USDC, tokenSymbol: 'USDC', value: 700, valueExact: '700' }),
      tx(1, 2, { value: 3, valueExact: '3' }),
    ], '700 USDC + 50 USDT + +1 more  (ETH)'],
    ['amounts without values show the token label', [tx(1, 2, { token: USDT, tokenSymbol: 'USDT', value: NaN, valueExact: '' })], 'USDT  (ETH)'],
    ['an unknown token with a chain label shows the chain alone', [tx(1, 2, { token: '', tokenSymbol: '', value: NaN, valueExact: '' })], 'ETH'],
    ['a grouped edge without amounts reads multiple', [
      tx(1, 2, { token: '', tokenSymbol: '', value: NaN, valueExact: '' }),
      tx(1, 2, { token: '', tokenSymbol: '', value: NaN, valueExact: '' }),
    ], 'multiple  (ETH)'],
    ['Bitcoin amounts keep seven fraction digits', [{
      id: 'btc1', from: 'bc1qxy2kgdygjrsqtzq2n0yrf2493p83kkfjhx0wlh', to: '1BoatSLRHtKNngkdXEeobR76b53LETtpyT', chainCode: 'bitcoin',
      token: 'BTC', value: 1.23456789, valueExact: '1.23456789', txHash: 'aa'.repeat(32), timeMs: 1,
    }], '1.2345679 BTC'],
  ];
  for (const [name, list, expected] of cases) {
    await t.test(name, () => {
      const { graph } = graphOf(list);
      const e = [...graph.edges.values()][0];
      assert.equal(e.displayAmountText, expected);
    });
  }
  await t.test('per-token parts honour maxItems and its bounds', () => {
    const page = loadGraph();
    const parts = page.fn('buildEdgeTokenAmountParts');
    const edge = {
      displayChain: 'ETH', tokenKey: 'A', count: 20,
      valueByToken: new (page.eval('Map'))(Array.from({ length: 20 }, (_, i) => [`T${i}`, i + 1])),
      totalValue: 0, valueCount: 20, transactions: [],
    };
    assert.equal(parts(edge, { maxItems: 0 }).length, 2);
    same(parts(edge, { maxItems: 1 }), ['20 T19', '+19 more']);
    assert.equal(parts(edge, { maxItems: 99 }).length, 17);
    assert.equal(parts(edge).length, 4);
  });
  await t.test('the time line is the latest time in UTC', () => {
    const { graph } = graphOf([tx(1, 2, { timeMs: Date.UTC(2024, 2, 5, 14, 7) }), tx(1, 2, { timeMs: Date.UTC(2023, 0, 1) })]);
    assert.equal([...graph.edges.values()][0].displayTimeText, '05.03.2024 14:07 UTC');
  });
  await t.test('dominant keys: the first strictly larger count wins, empty keys skipped', () => {
    const page = loadGraph();
    const dom = page.fn('resolveDominantMapKey');
    const M = page.eval('Map');
    const cases = [
      [[], ''],
      [[['A', 2], ['B', 2]], 'A'],
      [[['', 9], ['A', 1], ['B', 3]], 'B'],
    ];
    for (const [entries, expected] of cases) assert.equal(dom(new M(entries)), expected);
  });
});

test('operation-order aliases', async (t) => {
  await t.test('alias sequence is bijective base 26', () => {
    const page = loadGraph();
    const alias = page.fn('formatTransactionSequenceAlias');
    same([0, 1, 25, 26, 27, 51, 52, 701, 702, 18277, 18278].map(alias), ['A', 'B', 'Z', 'AA', 'AB', 'AZ', 'BA', 'ZZ', 'AAA', 'ZZZ', 'AAAA']);
  });

  // One hash with transfers at steps 1..n, spread over flows by a table of step -> flow receiver.
  function hashGroup(hash, flows, extra = {}) {
    return flows.map((receiver, i) => tx(1, receiver, { txHash: hash, logIndex: String(i), id: `${hash}-${i}`, ...extra }));
  }
  const H1 = `0x${'a1'.repeat(32)}`;
  const H2 = `0x${'b2'.repeat(32)}`;

  await t.test('prefix shapes', () => {
    const cases = [
      // receiver per step (steps are 1-based in order of log index)
      [[2, 3, 3, 3], 3, '[A2-A4]'],
      [[2, 3, 2, 4], 2, '[A1,A3]'],
      [[9, 2, 9, 2, 9, 2, 9, 2, 9, 2, 9], 9, '[A1,A3,A5,A7,+2]'],
      [[2, 3, 4], 3, '[A2]'],
    ];
    for (const [flows, receiver, expected] of cases) {
      const { graph } = graphOf(hashGroup(H1, flows));
      assert.ok(edgeText(graph, 1, receiver).startsWith(`${expected}  `), `${expected} vs ${edgeText(graph, 1, receiver)}`);
    }
  });

  await t.test('groups are lettered by earliest time, then natural hash order without case', () => {
    const early = hashGroup('0xB10', [2, 3], { timeMs: 1000 });
    const tieLow = hashGroup('0xa9', [4, 5], { timeMs: 5000 });
    const tieHigh = hashGroup('0xA10', [6, 7], { timeMs: 5000 });
    const { page, graph } = graphOf([...tieHigh, ...tieLow, ...early]);
    const order = page.fn('buildTransactionOperationOrderMap')(graph.edges);
    const aliasOf = (hash) => order.get(`${hash}-0`).alias;
    same([aliasOf('0xB10'), aliasOf('0xa9'), aliasOf('0xA10')], ['A', 'B', 'C']);
    assert.ok(edgeText(graph, 1, 6).startsWith('[C1]'));
  });

  await t.test('hashes equal in natural order are lettered in first-seen order', () => {
    // 0x010 and 0x10 compare equal; single-transfer hashes seen in between get no letter.
    const lone = (id, hash) => tx(1, 8, { txHash: hash, id, timeMs: 5000 });
    const a = hashGroup('0x010', [2, 3], { timeMs: 5000 });
    const b = hashGroup('0x10', [4, 5], { timeMs: 5000 });
    for (const [rows, first] of [[[lone('l1', '0x7'), ...a, lone('l2', '0x8'), ...b], '0x010'], [[...b, lone('l3', '0x9'), ...a], '0x10']]) {
      const { page, graph } = graphOf(rows);
      const order = page.fn('buildTransactionOperationOrderMap')(graph.edges);
      same([order.get(`${first}-0`).alias, order.has('l1') || order.has('l2') || order.has('l3')], ['A', false], first);
    }
  });

  await t.test('a row edited in place between rebuilds gets the order its new fields give', () => {
    // Two transfers of one hash, [A1] to 2 and [A2] to 3; then the second row is edited in
    // place (not replaced) and the graph rebuilt in the same page.
    const cases = [
      ['another hash: two lone transfers, no prefix', (row) => { row.txHash = H2; }, ['', '']],
      ['the first row\'s id: the same transfer again, no prefix', (row, first) => { row.id = first.id; }, ['', '']],
      ['a log index before the first: the steps swap', (row) => { row.logIndex = '-1'; }, ['[A2]', '[A1]']],
      ['the hash in upper case: still the same operation', (row) => { row.txHash = H1.toUpperCase(); }, ['[A1]', '[A2]']],
      ['the hash without its 0x: an operation of its own', (row) => { row.txHash = H1.slice(2); }, ['', '']],
    ];
    const prefix = (text) => (text.startsWith('[') ? text.slice(0, text.indexOf(']') + 1) : '');
    for (const [name, edit, expected] of cases) {
      const rows = hashGroup(H1, [2, 3]);
      const { page, graph } = graphOf(rows);
      same([prefix(edgeText(graph, 1, 2)), prefix(edgeText(graph, 1, 3))], ['[A1]', '[A2]'], name);
      edit(rows[1], rows[0]);
      page.fn('rebuildGraph')({});
      const after = page.state.graph;
      same([prefix(edgeText(after, 1, 2)), prefix(edgeText(after, 1, 3))], expected, name);
    }
  });

  await t.test('log indexes 0x1a and 7 order as 7 then 26', () => {
    const a = tx(1, 2, { txHash: H2, logIndex: '0x1a', id: 'hex' });
    const b = tx(1, 3, { txHash: H2, logIndex: '7', id: 'dec' });
    const { page, graph } = graphOf([a, b]);
    const order = page.fn('buildTransactionOperationOrderMap')(graph.edges);
    same([order.get('dec').step, order.get('hex').step, order.get('hex').total], [1, 2, 2]);
  });

  await t.test('a flow spanning two hashes gets no prefix', () => {
    const { graph } = graphOf([...hashGroup(H1, [2, 3]), ...hashGroup(H2, [2, 4])]);
    assert.ok(!edgeText(graph, 1, 2).startsWith('['));
    assert.ok(edgeText(graph, 1, 3).startsWith('[A'));
  });

  await t.test('XRP Ledger and Bitcoin flows never get a prefix', () => {
    const hash = 'CC'.repeat(32);
    const xrp = [0, 1].map((i) => ({ id: `x${i}`, from: 'rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe', to: i ? 'rN7n7otQDd6FczFgLdSqtcsAUxDkw6fzRH' : 'rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh', chainCode: 'xrp', token: 'XRP', value: 1, valueExact: '1', txHash: hash, timeMs: 1, logIndex: String(i) }));
    const btc = [0, 1].map((i) => ({ id: `b${i}`, from: 'bc1qxy2kgdygjrsqtzq2n0yrf2493p83kkfjhx0wlh', to: i ? '1BoatSLRHtKNngkdXEeobR76b53LETtpyT' : '3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy', chainCode: 'bitcoin', token: 'BTC', value: 1, valueExact: '1', txHash: 'dd'.repeat(32), timeMs: 1, txIndex: String(i) }));
    const { graph } = graphOf([...xrp, ...btc]);
    for (const e of graph.edges.values()) assert.ok(!e.displayAmountText.startsWith('['), e.displayAmountText);
  });

  await t.test('numeric operation order rules', () => {
    const page = loadGraph();
    const order = page.fn('resolveTransactionOperationOrder');
    const sol = { chainCode: 'solana', from: 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v', to: 'Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB' };
    const cases = [
      [{ operationStep: '3', swapStep: 1 }, 3],
      [{ operationStep: 0, swapStep: 2 }, 2],
      [{ operationOrder: '0' }, 0],
      [{ operationOrder: '' , logIndex: '5' }, 5],
      [{ ...sol, operationId: 'sig:token:inner:4:2' }, 4003],
      [{ ...sol, operationId: 'native:outer:7:x' }, 7000],
      [{ ...sol, operationId: 'tokens:balance-delta:3:0' }, 900003],
      [{ logIndex: '0x1a' }, 26],
      [{ logIndex: '-4' }, -4],
      [{ txIndex: '1_2' }, 100000001002],
      [{ txIndex: '0x10' }, 16],
      [{ txIndex: 'call-12' }, 12],
      [{ txIndex: '4a' }, 4],
      // a numeric index of 0 is the first position, not a missing one
      [{ logIndex: 0 }, 0],
      [{ txIndex: 0 }, 0],
      [{ logIndex: 0, txIndex: 7 }, 0],
      [{}, Infinity],
    ];
    for (const [fields, expected] of cases) assert.equal(order(fields), expected, JSON.stringify(fields));
    const compare = page.fn('compareTransactionOperationOrder');
    const rows = [{ id: 'c', logIndex: 2 }, { id: 'b', logIndex: 1 }, { id: 'a', logIndex: 0 }, { id: 'none' }];
    assert.deepEqual(rows.sort(compare).map((row) => row.id), ['a', 'b', 'c', 'none']);
    // Trace addresses with fewer runs come first.
    assert.ok(order({ txIndex: '9_9' }) < order({ txIndex: '0_0_0' }));
  });
});

test('a flow of one token reads the amount text the general per-token reading gives', () => {
  // The lone-token reading is taken for every flow whose value tally has no Map; the general
  // one (buildEdgeAmountText) stays the reference over signs, zero and tiny totals, missing
  // values, unknown tokens and chain labels that match the token or not.
  const page = loadGraph();
  const create = page.fn('createGraphEdge');
  const general = page.fn('buildEdgeAmountText');
  const lone = page.fn('buildLoneEdgeAmountText');
  const chainOf = page.fn('normalizeNodeChain');
  const VALUE = page.eval('GRAPH_TALLY_VALUE_BY_TOKEN');
  const values = [undefined, 1.5, -2.25, 0, -0, 1e-13, 0.000012345, 123456789.123456, 1e21, 0.1 + 0.2];
  const tokens = [['ETH', 'ETH', 'ETH'], [USDT, 'USDT', 'Ethereum'], ['UNKNOWN', 'UNKNOWN', 'ETH'], ['UNKNOWN', 'unknown', 'Unknown'], ['BTC', 'BTC', 'Bitcoin'], ['USDT', '', 'TRON'], ['', '', '']];
  const totals = [[undefined, 0], [7.5, 2], [NaN, 1], [0, 3]];
  for (const value of values) {
    for (const [key, displayToken, displayChain] of tokens) {
      for (const [totalValue, valueCount] of totals) {
        for (const count of [1, 3]) {
          const edge = create('a->b', 'a', 'b', key || 'UNKNOWN');
          edge.count = count;
          if (value !== undefined) edge.addTally(VALUE, key, value);
          edge.totalValue = totalValue === undefined ? (value === undefined ? 0 : value) : totalValue;
          edge.valueCount = totalValue === undefined ? (value === undefined ? 0 : 1) : valueCount;
          edge.displayToken = displayToken;
          edge.displayChain = displayChain;
          const label = JSON.stringify({ value, key, displayToken, displayChain, totalValue, valueCount, count });
          assert.equal(edge.madeTallyMap(VALUE), null, label);
          assert.equal(lone(edge, chainOf(displayChain)), general(edge), label);
        }
      }
    }
  }
});

test('flows of a rebuild get their own time texts, whichever way their amount text was made', () => {
  // Lone-token flows, a flow of two tokens (its tally has a Map) and a flow without values,
  // in one rebuild and again after a hide that keeps some of them.
  const rows = [
    tx(1, 2, { timeMs: Date.UTC(2024, 0, 1, 1, 1) }),
    tx(1, 3, { token: USDT, tokenSymbol: 'USDT', value: 5, valueExact: '5', timeMs: Date.UTC(2024, 1, 2, 2, 2) }),
    tx(1, 3, { token: USDC, tokenSymbol: 'USDC', value: 6, valueExact: '6', timeMs: Date.UTC(2024, 2, 3, 3, 3) }),
    tx(2, 3, { value: NaN, valueExact: '', timeMs: Date.UTC(2024, 3, 4, 4, 4) }),
    tx(3, 4, { timeMs: Date.UTC(2024, 4, 5, 5, 5) }),
  ];
  const { page, graph } = graphOf(rows);
  const times = (g) => [...g.edges.values()].map((e) => [e.id, e.displayTimeText]);
  const expected = [
    [`ethereum:${addr(1)}->ethereum:${addr(2)}`, '01.01.2024 01:01 UTC'],
    [`ethereum:${addr(1)}->ethereum:${addr(3)}`, '03.03.2024 03:03 UTC'],
    [`ethereum:${addr(2)}->ethereum:${addr(3)}`, '04.04.2024 04:04 UTC'],
    [`ethereum:${addr(3)}->ethereum:${addr(4)}`, '05.05.2024 05:05 UTC'],
  ];
  same(times(graph), expected);
  page.state.hiddenTransactions = {};
  page.state.transactions = rows.filter((row) => row !== rows[0]);
  page.fn('rebuildGraph')({});
  same(times(page.state.graph), expected.slice(1));
});
