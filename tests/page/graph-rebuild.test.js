'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadGraph } = require('./helpers/graph-page');

const addr = (n) => `0x${n.toString(16).padStart(40, '0')}`;
const nid = (n) => `ethereum:${addr(n)}`;
const USDT_CONTRACT = '0xdac17f958d2ee523a2206206994597c13d831ec7';
const plain = (v) => JSON.parse(JSON.stringify(v));
const same = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);

let txCounter = 0;
function tx(from, to, extra = {}) {
  txCounter += 1;
  return {
    id: `t${txCounter}`,
    from: addr(from),
    to: addr(to),
    fromAddress: addr(from),
    toAddress: addr(to),
    chainCode: 'evm',
    networkKey: 'ethereum',
    token: 'ETH',
    tokenSymbol: 'ETH',
    value: 1,
    valueExact: '1',
    txHash: `0x${txCounter.toString(16).padStart(64, '0')}`,
    timeMs: 1700000000000 + txCounter * 1000,
    datasetId: 1,
    sourceType: 'csv',
    ...extra,
  };
}

function rebuild(page, options = {}) {
  page.fn('rebuildGraph')(options);
  return page.state.graph;
}

function edge(graph, from, to) {
  return graph.edges.get(`${nid(from)}->${nid(to)}`);
}

test('aggregation: one edge per ordered pair, sums, counts and order', async (t) => {
  await t.test('transactions of several tokens land in one edge per direction, in first-seen order', () => {
    const page = loadGraph();
    page.state.transactions = [
      tx(1, 2, { value: 2, valueExact: '2' }),
      tx(2, 1, { value: 5, valueExact: '5' }),
      tx(1, 2, { token: '0xdac17f958d2ee523a2206206994597c13d831ec7', tokenSymbol: 'USDT', value: 100, valueExact: '100', datasetId: 2 }),
      tx(3, 1),
    ];
    const g = rebuild(page);
    same([...g.nodes.keys()], [nid(1), nid(2), nid(3)]);
    same([...g.edges.keys()], [`${nid(1)}->${nid(2)}`, `${nid(2)}->${nid(1)}`, `${nid(3)}->${nid(1)}`]);
    const e = edge(g, 1, 2);
    assert.equal(e.count, 2);
    assert.equal(e.totalValue, 102);
    assert.equal(e.valueCount, 2);
    assert.equal(e.tokenKey, 'ETH');
    same([...e.valueByToken], [['ETH', 2], ['USDT', 100]]);
    same([...e.tokenCounts], [['ETH', 1], ['USDT', 1]]);
    same([...e.chainCounts], [['ETH', 2]]);
    same(plain([...e.byDataset]), [[1, { count: 1, totalValue: 2 }], [2, { count: 1, totalValue: 100 }]]);
    assert.equal(e.transactions.length, 2);
    const n1 = g.nodes.get(nid(1));
    same([n1.outTx, n1.inTx, n1.outDegree, n1.inDegree], [2, 2, 1, 2]);
    same([...n1.datasets], [1, 2]);
    assert.equal(n1.address, addr(1));
    assert.equal(n1.chainCode, 'evm');
    same(g.nodeOrder.map((n) => n.id), [...g.nodes.keys()]);
    same(g.visibleEdgeOrder, g.edgeOrder);
    assert.equal(g.visibleNodeIds.size, 3);
  });

  await t.test('a self-loop is one edge; both counts and two time entries', () => {
    const page = loadGraph();
    const loop = tx(7, 7);
    page.state.transactions = [loop];
    const g = rebuild(page);
    const e = edge(g, 7, 7);
    assert.equal(e.from, e.to);
    const n = g.nodes.get(nid(7));
    same([n.inTx, n.outTx, n.inDegree, n.outDegree], [1, 1, 1, 1]);
    same(n.times, [loop.timeMs, loop.timeMs]);
  });

  await t.test('zero and missing amounts', () => {
    const cases = [
      [{ value: 0, valueExact: '0' }, false],
      [{ value: 0, valueExact: '0.000' }, false],
      [{ value: 0, valueExact: '' }, false],
      [{ value: -0.5, valueExact: '' }, true],
      [{ value: NaN, valueExact: '' }, true],
      [{ value: undefined, valueExact: undefined }, true],
    ];
    for (const [fields, kept] of cases) {
      const page = loadGraph();
      page.state.transactions = [tx(1, 2, fields)];
      const g = rebuild(page);
      assert.equal(g.edges.size, kept ? 1 : 0, JSON.stringify(fields));
      if (kept && !Number.isFinite(fields.value)) {
        const e = edge(g, 1, 2);
        same([e.count, e.totalValue, e.valueCount, e.valueByToken.size], [1, 0, 0, 0]);
      }
    }
  });

  await t.test('only the first 8 hashes are sampled', () => {
    const page = loadGraph();
    page.state.transactions = Array.from({ length: 9 }, () => tx(1, 2));
    const e = edge(rebuild(page), 1, 2);
    assert.equal(e.count, 9);
    same(e.sampleHashes, page.state.transactions.slice(0, 8).map((x) => x.txHash));
  });

  await t.test('edge time range and likely change outputs', () => {
    const page = loadGraph();
    page.state.transactions = [
      tx(1, 2, { timeMs: 5000 }),
      tx(1, 2, { timeMs: NaN }),
      tx(1, 2, { timeMs: 2000, changeLikely: true, changeConfidence: 1, chainCode: 'evm' }),
    ];
    const e = edge(rebuild(page), 1, 2);
    same([e.timeMin, e.timeMax], [2000, 5000]);
    assert.equal(e.changeLikely, false, 'a change flag on a non-Bitcoin transfer does not count');
  });
});

test('time window', async (t) => {
  const times = [1000, 2000, 3000, 4000, 5000];
  const build = (settings, meta) => {
    const page = loadGraph({ settings, meta });
    page.state.transactions = [...times.map((ms, i) => tx(1, 10 + i, { timeMs: ms })), tx(1, 99, { timeMs: NaN })];
    const g = rebuild(page);
    return [...g.nodes.keys()].filter((id) => id !== nid(1)).map((id) => id.slice(-2));
  };
  const range = { timeMin: 1000, timeMax: 5000 };
  const cases = [
    ['filter off', { timeFilterEnabled: false }, range, ['0a', '0b', '0c', '0d', '0e', '63']],
    ['no time range lets everything through', { timeFilterEnabled: true, timeStartPct: 50, timeEndPct: 60 }, { timeMin: null, timeMax: null }, ['0a', '0b', '0c', '0d', '0e', '63']],
    ['full window drops transactions without time', { timeFilterEnabled: true, timeStartPct: 0, timeEndPct: 100 }, range, ['0a', '0b', '0c', '0d', '0e']],
    ['start above end: the window from 20 % to 80 %', { timeFilterEnabled: true, timeStartPct: 80, timeEndPct: 20 }, range, ['0b', '0c', '0d']],
    ['bounds are inclusive', { timeFilterEnabled: true, timeStartPct: 25, timeEndPct: 50 }, range, ['0b', '0c']],
  ];
  for (const [name, settings, meta, expected] of cases) {
    await t.test(name, () => same(build(settings, meta), expected));
  }
  await t.test('getActiveTimeWindow with equal or missing bounds', () => {
    const page = loadGraph({ settings: { timeFilterEnabled: true }, meta: { timeMin: 7, timeMax: 7 } });
    same(plain(page.fn('getActiveTimeWindow')()), [7, 7]);
    page.state.meta = { timeMin: null, timeMax: 9 };
    same(plain(page.fn('getActiveTimeWindow')()), [0, 9]);
  });
});

test('duplicates', async (t) => {
  await t.test('two stored copies of one operation aggregate once', () => {
    const page = loadGraph();
    const first = tx(1, 2, { txHash: `0x${'ab'.repeat(32)}`, logIndex: '3' });
    const copy = { ...first, id: 'copy-of-first' };
    page.state.transactions = [first, copy];
    const e = edge(rebuild(page), 1, 2);
    assert.equal(e.count, 1);
    assert.equal(e.transactions[0], first);
  });

  await t.test('a bare CSV row disappears when a richer record of the same operation is in the window', () => {
    const hash = `0x${'9a'.repeat(32)}`;
    const bare = tx(1, 2, { id: 'bare', txHash: hash, sourceType: 'csv', logIndex: undefined, txIndex: undefined });
    const rich = tx(1, 2, { id: 'rich', txHash: hash, sourceType: 'api', logIndex: '4' });
    for (const order of [[bare, rich], [rich, bare]]) {
      const page = loadGraph();
      page.state.transactions = order;
      const e = edge(rebuild(page), 1, 2);
      same(e.transactions.map((x) => x.id), ['rich']);
    }
    // Outside the window the richer record does not shadow it.
    const page = loadGraph({ settings: { timeFilterEnabled: true, timeStartPct: 0, timeEndPct: 10 }, meta: { timeMin: 1000, timeMax: 9000 } });
    page.state.transactions = [{ ...bare, timeMs: 1000 }, { ...rich, timeMs: 9000 }];
    same(edge(rebuild(page), 1, 2).transactions.map((x) => x.id), ['bare']);
  });

  await t.test('a row without token gives way to the token-bearing record of the same operation', () => {
    const hash = `0x${'7b'.repeat(32)}`;
    const known = tx(1, 2, { id: 'known', txHash: hash, token: USDT_CONTRACT, tokenSymbol: 'USDT', value: 5, valueExact: '5' });
    const unknown = tx(1, 2, { id: 'unknown', txHash: hash, token: '', tokenSymbol: '', value: 5, valueExact: '5' });
    const page = loadGraph();
    page.state.transactions = [unknown, known];
    same(edge(rebuild(page), 1, 2).transactions.map((x) => x.id), ['known']);
  });

  await t.test('the narrowed lookup of a rebuild decides exactly like a lookup over every transaction', () => {
    // Small pools so hashes, pairs, amounts and source keys collide often; hashes vary in case
    // and 0x prefix, some rows are bare CSV, some richer, some without token or hash.
    let seed = 11;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const pick = (list) => list[Math.floor(rnd() * list.length)];
    const TRON_SENDERS = ['TJRabPrwbZy45sbavfcjinPJC18kjpRTv8', 'TXLAQ63Xg1NAzckPwKHvzw7CSEmLMEqcdj'];
    const TRON_RECEIVERS = ['TMuA6YqfCeX8EhbfYEg5y7S4DqzSJireY9'];
    const hashes = ['ab'.repeat(32), 'CD'.repeat(32), 'cd'.repeat(32), `0x${'AB'.repeat(32)}`, `0x${'ef'.repeat(32)}`, ''];
    for (let round = 0; round < 6; round += 1) {
      const list = Array.from({ length: 120 }, (_, i) => {
        // Richer rows of operations no check looks for, which the narrowed lookup leaves out;
        // hashless richer rows met only through their source key; richer Tron rows whose hash is
        // written only here in another case and with 0x.
        if (i % 8 === 3) return tx(1, 3, { id: `r${round}-${i}`, sourceType: 'api', logIndex: '1' });
        if (i % 8 === 1 || i % 8 === 6) {
          // A bare row and a richer row sharing a hash no other row has; some bare rows stay alone.
          const pairHash = `${(round * 100 + (i >> 3)).toString(16).padStart(4, '0')}${'9'.repeat(60)}`;
          const alone = i % 8 === 1 && i % 3 === 0;
          return {
            id: `r${round}-${i}`, chainCode: 'evm', networkKey: 'ethereum', from: addr(1), to: addr(3), token: 'USDT', tokenSymbol: 'USDT',
            value: 1, valueExact: '', txHash: alone ? `${'8'.repeat(60)}${i.toString(16).padStart(4, '0')}` : `0x${pairHash}`, timeMs: 0,
            sourceType: i % 8 === 1 ? 'csv' : 'api', logIndex: i % 8 === 1 ? '' : '5',
            sourceProvider: alone ? 'scan' : '', sourceLookupKey: alone ? 'k9' : '',
          };
        }
        if (i % 8 === 5) {
          return {
            id: `r${round}-${i}`, chainCode: 'evm', networkKey: 'ethereum', from: pick([addr(1), addr(2)]), to: pick([addr(3), addr(4)]),
            token: 'USDT', tokenSymbol: 'USDT', value: 1, valueExact: '', txHash: '', timeMs: 0,
            sourceType: 'api', logIndex: '2', sourceProvider: 'scan', sourceLookupKey: pick(['K1', 'k1', 'K2', 'K9', '', '']),
          };
        }
        if (i % 8 === 7) {
          return {
            id: `r${round}-${i}`, chainCode: 'tron', networkKey: 'tron', from: pick(TRON_SENDERS), to: pick(TRON_RECEIVERS),
            token: 'USDT', tokenSymbol: 'USDT', value: pick([1, 2]), valueExact: '', txHash: `0x${'CD'.repeat(32)}`, timeMs: 0,
            sourceType: 'api', logIndex: '0',
          };
        }
        const chain = pick(['evm', 'tron', 'bitcoin']);
        // Odd rounds hold hashless rows, which need the lookup over everything.
        const hash = pick(round % 2 ? hashes : hashes.slice(0, -1));
        const unknownToken = rnd() < 0.2;
        return {
          id: `r${round}-${i}`, chainCode: chain, networkKey: chain === 'evm' ? 'ethereum' : chain,
          from: pick(chain === 'tron' ? TRON_SENDERS : [addr(1), addr(2)]), to: pick(chain === 'tron' ? TRON_RECEIVERS : [addr(3), addr(4)]),
          token: unknownToken ? '' : pick(['USDT', USDT_CONTRACT]), tokenSymbol: unknownToken ? '' : 'USDT',
          value: pick([1, 2]), valueExact: '', txHash: hash, timeMs: 1000 * Math.floor(rnd() * 3),
          sourceType: pick(['csv', 'csv', 'api']), logIndex: rnd() < 0.4 ? String(Math.floor(rnd() * 3)) : '',
          sourceProvider: rnd() < 0.3 ? 'scan' : '', sourceLookupKey: rnd() < 0.3 ? pick(['K1', 'k1', 'K2']) : '',
        };
      });
      const page = loadGraph();
      const skip = page.fn('shouldSkipDuplicateGraphTransaction');
      const prepared = page.fn('prepareGraphDuplicateContext')(list);
      const whole = { seen: new Set(), lookup: page.fn('buildTransactionMergeLookup')(list) };
      const narrowed = list.map((x) => skip(x, prepared));
      const reference = list.map((x) => skip(x, whole));
      same(narrowed, reference, `round ${round}`);
      if (round % 2 === 0) assert.ok(prepared.transactions.length < list.length, 'the lookup was narrowed');
      assert.ok(reference.filter(Boolean).length > 10, 'the fixture skips rows');
    }
  });

  await t.test('rows alone under their hash decide, resolve and repeat exactly like fully prepared rows', () => {
    // Most rows hold a hash of their own; others share one in another case or with 0x, share a
    // source key, or repeat a pair. Even rounds hold no hashless row, so lone rows skip their
    // descriptor; odd rounds hold some and prepare every row in full.
    let seed = 29;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const pick = (list) => list[Math.floor(rnd() * list.length)];
    const TRON = ['TJRabPrwbZy45sbavfcjinPJC18kjpRTv8', 'TXLAQ63Xg1NAzckPwKHvzw7CSEmLMEqcdj', 'TMuA6YqfCeX8EhbfYEg5y7S4DqzSJireY9'];
    const shared = ['ab'.repeat(32), `0x${'AB'.repeat(32)}`, 'Cd'.repeat(32), `0X${'cd'.repeat(32)}`];
    for (let round = 0; round < 6; round += 1) {
      const list = Array.from({ length: 150 }, (_, i) => {
        const chain = pick(['evm', 'evm', 'tron', 'bitcoin']);
        const own = `${round}${i.toString(16).padStart(4, '0')}`.padEnd(64, 'e');
        const roll = rnd();
        let hash = roll < 0.6 ? pick([own, `0x${own.toUpperCase()}`]) : pick(shared);
        if (round % 2 && rnd() < 0.1) hash = pick(['', '0x']);
        const unknownToken = rnd() < 0.2;
        const ends = chain === 'tron' ? [pick(TRON), pick(TRON)] : [pick([addr(1), addr(2), addr(7).toUpperCase()]), pick([addr(3), addr(4)])];
        const exact = rnd() < 0.5;
        const sourceKey = rnd() < 0.25 ? pick(['K1', 'k1', `own-${i}`]) : '';
        return {
          id: `q${round}-${i}`, chainCode: rnd() < 0.1 ? '' : chain, chain: chain === 'tron' ? 'TRX' : '', networkKey: chain === 'evm' ? 'ethereum' : chain,
          from: ends[0], to: ends[1], fromAddress: rnd() < 0.5 ? ends[0] : '', toAddress: ends[1],
          token: unknownToken ? '' : pick(['USDT', USDT_CONTRACT]), tokenSymbol: unknownToken ? '' : 'USDT',
          value: pick([1, 2]), valueExact: exact ? pick(['1', '2.50']) : '', txHash: hash, timeMs: 1000 * Math.floor(rnd() * 3),
          sourceType: pick(['csv', 'csv', 'api']), logIndex: rnd() < 0.4 ? String(Math.floor(rnd() * 3)) : '',
          txIndex: rnd() < 0.2 ? pick(['1', 'tron-op-2', '3_4']) : '',
          sourceProvider: sourceKey ? 'scan' : '', sourceLookupKey: sourceKey,
        };
      });
      const page = loadGraph();
      const skip = page.fn('shouldSkipDuplicateGraphTransaction');
      const tronSkip = page.fn('shouldSkipDuplicateTronSemanticTransfer');
      const context = page.fn('prepareGraphDuplicateContext')(list);
      const whole = { seen: new Set(), lookup: page.fn('buildTransactionMergeLookup')(list) };
      same(list.map((x) => skip(x, context)), list.map((x) => skip(x, whole)), `round ${round}: duplicate decisions`);
      const tronPrepared = new Set();
      const tronBare = new Set();
      same(list.map((x) => tronSkip(x, tronPrepared, context.prepared.get(x))), list.map((x) => tronSkip(x, tronBare)), `round ${round}: tron repeats`);
      const endpoints = page.fn('graphPreparedEndpoints');
      const ids = new Map();
      same(list.map((x) => endpoints(x, context.prepared.get(x), ids)), list.map((x) => page.fn('graphTransactionEndpoints')(x)), `round ${round}: endpoints`);
      const lone = list.filter((x) => context.prepared.get(x).descriptor === null && !context.prepared.get(x).key).length;
      if (round % 2 === 0) assert.ok(lone > 50, `round ${round}: lone rows skip their descriptor`);
      else assert.equal(lone, 0, `round ${round}: hashless rows keep every row in full`);
    }
  });

  await t.test('each way a check meets another row keeps that row in the narrowed lookup', () => {
    const hashA = 'cd'.repeat(32);
    const bare = (extra) => tx(1, 3, { id: 'bare', sourceType: 'csv', logIndex: '', txIndex: '', timeMs: 5000, ...extra });
    const rich = (extra) => tx(1, 3, { id: 'rich', sourceType: 'api', logIndex: '4', timeMs: 5000, ...extra });
    const tron = { chainCode: 'tron', networkKey: 'tron', from: 'TJRabPrwbZy45sbavfcjinPJC18kjpRTv8', to: 'TMuA6YqfCeX8EhbfYEg5y7S4DqzSJireY9' };
    const tronEnds = { ...tron, fromAddress: tron.from, toAddress: tron.to, token: 'USDT', tokenSymbol: 'USDT' };
    const cases = [
      ['the same hash written in another case and with 0x', bare({ ...tronEnds, txHash: hashA }), rich({ ...tronEnds, txHash: `0x${hashA.toUpperCase()}` })],
      ['the same source key on a hashless row', bare({ txHash: `0x${'e1'.repeat(32)}`, sourceProvider: 'scan', sourceLookupKey: 'K9' }),
        rich({ txHash: '', sourceProvider: 'scan', sourceLookupKey: 'k9', from: addr(2), fromAddress: addr(2), to: addr(4), toAddress: addr(4) })],
      ['the same pair, token, amount and time on a hashless row', bare({ txHash: `0x${'e2'.repeat(32)}` }), rich({ txHash: '' })],
    ];
    for (const [name, shadowed, richer] of cases) {
      for (const list of [[shadowed, richer], [richer, shadowed]]) {
        const others = Array.from({ length: 6 }, (_, i) => tx(5, 6, { sourceType: 'api', logIndex: String(i) }));
        const all = [...others, ...list];
        const page = loadGraph();
        const skip = page.fn('shouldSkipDuplicateGraphTransaction');
        const whole = { seen: new Set(), lookup: page.fn('buildTransactionMergeLookup')(all) };
        const reference = all.map((x) => skip(x, whole));
        assert.equal(reference[all.indexOf(shadowed)], true, `${name}: the bare row is shadowed`);
        const prepared = page.fn('prepareGraphDuplicateContext')(all);
        same(all.map((x) => skip(x, prepared)), reference, name);
        assert.ok(prepared.transactions.length < all.length, `${name}: narrowed`);
      }
    }
  });

  await t.test('a transaction hidden by its own identity is left out', () => {
    const page = loadGraph();
    const gone = tx(1, 2);
    page.state.transactions = [gone, tx(1, 3)];
    page.fn('hideTransactionInProject')(gone, { reason: 'user-delete' });
    const g = rebuild(page);
    same([...g.edges.keys()], [`${nid(1)}->${nid(3)}`]);
  });

  await t.test('Tron transfers repeated under other ids count once', () => {
    const page = loadGraph();
    const from = 'TJRabPrwbZy45sbavfcjinPJC18kjpRTv8';
    const to = 'TMuA6YqfCeX8EhbfYEg5y7S4DqzSJireY9';
    const base = {
      chainCode: 'tron', networkKey: 'tron', from, to, fromAddress: from, toAddress: to,
      token: 'USDT', tokenSymbol: 'USDT', txHash: `${'cd'.repeat(32)}`, value: 12.5, valueExact: '12.5', timeMs: 1700000000123, logIndex: '1',
    };
    const a = { ...base, id: 'a' };
    // Same transfer, different id and a millisecond time in the same second.
    const b = { ...base, id: 'b', sourceType: 'api', timeMs: 1700000000999 };
    const c = { ...base, id: 'c', logIndex: '2' };
    const seen = new Set();
    const skip = page.fn('shouldSkipDuplicateTronSemanticTransfer');
    same([skip(a, seen), skip(b, seen), skip(c, seen)], [false, true, false]);
    assert.equal(skip({ ...base, value: NaN, valueExact: '' }, new Set()), false);
  });

  await t.test('Tron repeats through a rebuild, however the row names its chain and index', () => {
    const from = 'TJRabPrwbZy45sbavfcjinPJC18kjpRTv8';
    const to = 'TMuA6YqfCeX8EhbfYEg5y7S4DqzSJireY9';
    const base = {
      from, to, fromAddress: from, toAddress: to, token: 'USDT', tokenSymbol: 'USDT', txHash: 'ef'.repeat(32),
      value: 3, valueExact: '3', timeMs: 1700000000000, datasetId: 1,
    };
    // [case, first row's fields, second row's fields, transactions on the edge]
    const cases = [
      ['chain code, same log index', { chainCode: 'tron', logIndex: '4' }, { chainCode: 'tron', logIndex: '4', sourceType: 'api' }, 1],
      ['chain code, other log index', { chainCode: 'tron', logIndex: '4' }, { chainCode: 'tron', logIndex: '5' }, 2],
      ['chain field only', { chain: 'tron', logIndex: '4' }, { chain: 'tron', logIndex: '4', sourceType: 'api' }, 1],
      ['legacy index dropped', { chainCode: 'tron', txIndex: 'tron-op-1' }, { chainCode: 'tron', txIndex: 'tron-op-2' }, 1],
      ['trace index kept apart', { chainCode: 'tron', txIndex: '1_2' }, { chainCode: 'tron', txIndex: '1_3' }, 2],
    ];
    for (const [name, first, second, count] of cases) {
      const page = loadGraph();
      page.state.transactions = [{ ...base, id: 'a', ...first }, { ...base, id: 'b', ...second }];
      const g = rebuild(page);
      same([...g.edges.values()].map((e) => e.count), [count], name);
    }
  });
});

test('graph token key', () => {
  const page = loadGraph();
  const key = page.fn('resolveGraphTransactionTokenKey');
  const cases = [
    [{ token: '0xdac17f958d2ee523a2206206994597c13d831ec7', tokenSymbol: 'USDT', chainCode: 'evm' }, 'USDT'],
    [{ token: 'RAWTOKEN', tokenSymbol: '0x12345678', chainCode: 'evm' }, 'RAWTOKEN'],
    [{ token: 'RAWTOKEN', tokenSymbol: '0x1234...abcd', tokenDisplay: 'Nice', chainCode: 'evm' }, 'Nice'],
    [{ token: 'X', tokenSymbol: 'unknown' }, 'X'],
    [{ token: 'TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t', tokenSymbol: 'TR7NHqjeKQxGTCi8q8ZY4pL8', chainCode: 'tron' }, 'TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t'],
    [{ mint: 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v', tokenSymbol: 'EPjF...Dt1v', chainCode: 'solana' }, 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v'],
    [{ mint: 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v', tokenSymbol: 'USDC', chainCode: 'solana' }, 'USDC'],
    [{}, 'UNKNOWN'],
  ];
  for (const [fields, expected] of cases) assert.equal(key(fields), expected, JSON.stringify(fields));
});

test('hidden flows, nodes and manual nodes', async (t) => {
  const usdc = { token: '0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48', tokenSymbol: 'USDC' };
  await t.test('a pair rule removes every token of A->B but not B->A', () => {
    const page = loadGraph();
    const rule = page.fn('buildHiddenEdgeRuleKey')(nid(1), nid(2), '', false);
    page.state.hiddenEdgeRules = { [rule]: { from: nid(1), to: nid(2), tokenScoped: false } };
    page.state.transactions = [tx(1, 2), tx(1, 2, usdc), tx(2, 1)];
    const g = rebuild(page);
    same([...g.edges.keys()], [`${nid(2)}->${nid(1)}`]);
  });

  await t.test('a token-scoped rule removes only that token', () => {
    const page = loadGraph();
    const rule = page.fn('buildHiddenEdgeRuleKey')(nid(1), nid(2), 'USDC', true);
    assert.equal(rule, `${nid(1)}->${nid(2)}::USDC`);
    assert.equal(page.fn('buildHiddenEdgeRuleKey')('a', 'b', '', true), 'a->b::UNKNOWN');
    page.state.hiddenEdgeRules = { [rule]: {} };
    page.state.transactions = [tx(1, 2), tx(1, 2, usdc)];
    const e = edge(rebuild(page), 1, 2);
    same([...e.tokenCounts.keys()], ['ETH']);
  });

  await t.test('a hidden node leaves with its edges; neighbours keep their activity', () => {
    const page = loadGraph({ hiddenNodes: { [nid(2)]: { reason: 'user-delete' } } });
    page.state.transactions = [tx(1, 2), tx(1, 2), tx(1, 3)];
    const g = rebuild(page);
    same([...g.nodes.keys()], [nid(1), nid(3)]);
    same([...g.edges.keys()], [`${nid(1)}->${nid(3)}`]);
    const n1 = g.nodes.get(nid(1));
    same([n1.outTx, n1.outDegree], [3, 1]);
    // With leaf collapse on, activity is recounted from the remaining edges.
    page.state.settings.collapseLeaves = true;
    same([rebuild(page).nodes.get(nid(1)).outTx], [1]);
  });

  await t.test('manual nodes: isolated when alone, absent when hidden', () => {
    const page = loadGraph({ manualNodes: { [nid(5)]: { createdAt: 'x' }, [nid(6)]: {} }, hiddenNodes: { [nid(6)]: {} } });
    page.state.transactions = [tx(1, 2)];
    const g = rebuild(page);
    same([...g.nodes.keys()], [nid(1), nid(2), nid(5)]);
    same([g.nodes.get(nid(5)).inDegree, g.nodes.get(nid(5)).outDegree], [0, 0]);
  });

  await t.test('labels come from the user and imported label maps', () => {
    const page = loadGraph({ labels: { [nid(1)]: 'Exchange' }, csvLabels: { [addr(2)]: 'Imported' } });
    page.state.transactions = [tx(1, 2)];
    const g = rebuild(page);
    assert.equal(g.nodes.get(nid(1)).userLabel, 'Exchange');
    assert.equal(g.nodes.get(nid(2)).csvLabel, 'Imported');
  });

  await t.test('pairs whose joined ids meet share the one flow of that id', () => {
    const page = loadGraph();
    const row = (id, from, to) => ({ id, from, to, fromAddress: from, toAddress: to, token: 'X', value: 1, valueExact: '1', txHash: `h${id}`, timeMs: 1 });
    page.state.transactions = [row('1', 'a->b', 'c'), row('2', 'a', 'b->c'), row('3', 'a->b', 'c')];
    const g = rebuild(page);
    same([...g.edges.values()].map((e) => [e.id, e.from, e.to, e.count]), [['a->b->c', 'a->b', 'c', 3]]);
  });

  await t.test('one label map empty, the other still read', () => {
    // [labels, csvLabels, expected [userLabel, csvLabel] of nodes 1 and 2]
    const cases = [
      [{}, { [addr(2)]: 'Imported' }, [['', ''], ['', 'Imported']]],
      [{ [`evm:${addr(1)}`]: 'Generic' }, {}, [['Generic', ''], ['', '']]],
      [{}, {}, [['', ''], ['', '']]],
    ];
    for (const [labels, csvLabels, expected] of cases) {
      const page = loadGraph({ labels, csvLabels });
      page.state.transactions = [tx(1, 2)];
      const g = rebuild(page);
      same([1, 2].map((n) => [g.nodes.get(nid(n)).userLabel, g.nodes.get(nid(n)).csvLabel]), expected);
    }
  });
});

test('virtual endpoints: Bitcoin import clusters and XRP Ledger settlement', () => {
  const page = loadGraph();
  const btc = {
    id: 'b1', chainCode: 'bitcoin', networkKey: 'bitcoin', from: 'cluster-in-1', to: 'bc1qxy2kgdygjrsqtzq2n0yrf2493p83kkfjhx0wlh',
    fromNodeId: 'bitcoin:cluster-in-1', bitcoinImportCluster: true, fromClusterMembers: ['1BoatSLRHtKNngkdXEeobR76b53LETtpyT', '1BoatSLRHtKNngkdXEeobR76b53LETtpyT', ' ', '3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy'],
    fromClusterCount: 5, value: 0.1, valueExact: '0.1', token: 'BTC', txHash: 'ff'.repeat(32), timeMs: 1,
  };
  const xrp = {
    id: 'x1', chainCode: 'xrp', networkKey: 'xrp', from: 'xrpl-settlement:abc', to: 'rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe',
    value: 3, valueExact: '3', token: 'XRP', txHash: 'ee'.repeat(32), timeMs: 2, operation: { source: { kind: 'ledger_balance_change' } },
  };
  page.state.transactions = [btc, { ...btc, id: 'b2', txHash: 'fe'.repeat(32), fromClusterMembers: ['1BoatSLRHtKNngkdXEeobR76b53LETtpyT', '1dice8EMZmqKvrGE4Qc9bUFf9PX3xaYDp'] }, xrp];
  const g = rebuild(page);
  const cluster = [...g.nodes.values()].find((n) => n.id.includes('cluster-in-1'));
  assert.equal(cluster.virtual, true);
  assert.equal(cluster.address, '');
  assert.equal(cluster.virtualLabel, '[inputs]');
  assert.equal(cluster.virtualMembers, 5);
  assert.equal(cluster.leafClusterKey, cluster.id);
  assert.equal(cluster.importClusterLocked, true);
  same(cluster.virtualMemberAddresses, ['1BoatSLRHtKNngkdXEeobR76b53LETtpyT', '3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy', '1dice8EMZmqKvrGE4Qc9bUFf9PX3xaYDp']);
  assert.equal(page.fn('resolveClusterDisplayLabel')(cluster), '[inputs] x5');
  const settlement = [...g.nodes.values()].find((n) => n.id.includes('xrpl-settlement'));
  assert.equal(settlement.virtual, true);
  assert.equal(settlement.virtualLabel, 'XRPL settlement');
  assert.equal(page.fn('resolveClusterDisplayLabel')(settlement), 'XRPL settlement x0');
  // Settlement nodes are placed but not stored; import clusters are stored.
  assert.equal(page.state.nodePositions[settlement.id], undefined);
  assert.ok(page.state.nodePositions[cluster.id]);
});

test('leaf collapse inside the rebuild and deleted clusters', () => {
  const leaves = [11, 12, 13, 14];
  const page = loadGraph({ settings: { collapseLeaves: true } });
  page.state.transactions = [...leaves.map((n) => tx(n, 1)), tx(1, 2), tx(2, 3)];
  let g = rebuild(page);
  const clusterId = `__cluster__${nid(1)}__to-parent`;
  assert.ok(g.nodes.has(clusterId));
  assert.equal(g.nodes.get(nid(1)).inTx, 4);
  assert.equal(g.nodes.get(nid(1)).inDegree, 1);
  assert.equal(g.nodes.get(nid(1)).outDegree, 1);

  page.state.hiddenNodes = { [clusterId]: { reason: 'user-delete' } };
  g = rebuild(page);
  assert.ok(!g.nodes.has(clusterId));
  for (const n of leaves) assert.ok(!g.nodes.has(nid(n)));

  page.state.settings.collapseLeaves = false;
  g = rebuild(page);
  for (const n of leaves) assert.ok(g.nodes.has(nid(n)));
});

test('rebuild calls out in order with the history option', () => {
  const order = [];
  const page = loadGraph({}, {
    computeTracePaths: (o) => order.push(['computeTracePaths', o]),
    enforceValidSelection: () => order.push(['enforceValidSelection']),
    refreshAllPanels: () => order.push(['refreshAllPanels']),
    commitStateChange: (o) => order.push(['commitStateChange', o]),
    stopPlaybackIfTimeUnavailable: () => order.push(['stopPlayback']),
  });
  page.state.transactions = [tx(1, 2)];
  rebuild(page, { recordHistory: true, somethingElse: 1 });
  same(plain(order), [
    ['stopPlayback'],
    ['computeTracePaths', { preserveSelection: true }],
    ['enforceValidSelection'],
    ['refreshAllPanels'],
    ['commitStateChange', { recordHistory: true, resetProgressive: true }],
  ]);
});

test('layout inside the rebuild', async (t) => {
  await t.test('with the layout locked nothing is laid out, even at the origin', () => {
    const page = loadGraph({ settings: { layoutLocked: true }, nodePositions: { [nid(1)]: { x: 0, y: 0 }, [nid(2)]: { x: 0, y: 0 } } });
    page.state.transactions = [tx(1, 2)];
    const g = rebuild(page);
    const p1 = g.nodes.get(nid(1));
    same([p1.x, p1.y], [0, 0]);
    const p2 = g.nodes.get(nid(2));
    assert.ok(p2.x !== 110 && p2.x !== 370, 'not laid out in columns');
  });

  await t.test('a fresh graph is laid out; a preserving rebuild keeps three stored nodes', () => {
    const page = loadGraph();
    page.state.transactions = [tx(1, 2), tx(2, 3)];
    let g = rebuild(page);
    same([...g.nodes.values()].map((n) => n.x), [110, 370, 630]);
    page.state.nodePositions[nid(2)] = { x: 999, y: 555 };
    g = rebuild(page, { preserveLayout: true });
    same([g.nodes.get(nid(2)).x, g.nodes.get(nid(2)).y], [999, 555]);
  });

  await t.test('one stored node and two new ones: a preserving rebuild lays the whole graph out', () => {
    const page = loadGraph({ nodePositions: { [nid(1)]: { x: 900, y: 900 } } });
    page.state.transactions = [tx(1, 2), tx(2, 3)];
    const g = rebuild(page, { preserveLayout: true });
    same([...g.nodes.values()].map((n) => n.x), [110, 370, 630]);
    same(plain(page.state.nodePositions[nid(1)]), { x: 110, y: 152 });
  });

  await t.test('nodes an import adds under a preserved layout go next to their neighbours, never to the origin', () => {
    const page = loadGraph();
    page.state.transactions = [tx(1, 2), tx(2, 3), tx(3, 4)];
    rebuild(page);
    const before = plain(page.state.nodePositions);
    page.state.transactions.push(tx(4, 20), tx(4, 21), tx(1, 22));
    const g = rebuild(page, { preserveLayout: true });
    for (const n of [1, 2, 3, 4]) same(plain([g.nodes.get(nid(n)).x, g.nodes.get(nid(n)).y]), [before[nid(n)].x, before[nid(n)].y]);
    const spots = [];
    for (const [fresh, parent] of [[20, 4], [21, 4], [22, 1]]) {
      const n = g.nodes.get(nid(fresh));
      const p = g.nodes.get(nid(parent));
      const d = Math.hypot(n.x - p.x, n.y - p.y);
      assert.ok(d >= 46 && d <= 168 + 20 * 24, `${fresh} at ${d} from its neighbour`);
      same(plain(page.state.nodePositions[nid(fresh)]), { x: n.x, y: n.y });
      spots.push(`${n.x},${n.y}`);
    }
    assert.equal(new Set(spots).size, 3, 'no two new nodes share a spot');
  });

  await t.test('a node hidden just before a layout run does not get its position back', () => {
    const page = loadGraph();
    page.state.transactions = [tx(1, 2), tx(2, 3)];
    rebuild(page);
    assert.ok(page.state.nodePositions[nid(3)]);
    // Hiding a node deletes its stored position, then rebuilds without preserving the layout.
    page.state.hiddenNodes[nid(3)] = { reason: 'user-delete' };
    delete page.state.nodePositions[nid(3)];
    rebuild(page);
    assert.equal(page.state.nodePositions[nid(3)], undefined);
    same(Object.keys(page.state.nodePositions).sort(), [nid(1), nid(2)].sort());
  });

  await t.test('positions of nodes that no longer exist are pruned; folded leaves and clusters of present parents stay', () => {
    const page = loadGraph({ settings: { collapseLeaves: true } });
    page.state.transactions = [tx(1, 2), tx(11, 1), tx(12, 1), tx(13, 1)];
    rebuild(page);
    const clusterId = `__cluster__${nid(1)}__to-parent`;
    page.state.nodePositions = {
      ...page.state.nodePositions,
      [nid(11)]: { x: 1, y: 2 },
      [`__cluster__${nid(2)}__from-parent`]: { x: 3, y: 4 },
      [nid(500)]: { x: 5, y: 6 },
      [`__cluster__${nid(501)}__to-parent`]: { x: 7, y: 8 },
    };
    rebuild(page, { preserveLayout: true });
    const keys = Object.keys(page.state.nodePositions).sort();
    same(keys, [nid(1), nid(11), nid(2), `__cluster__${nid(2)}__from-parent`, clusterId].sort());
  });

  await t.test('a narrowed time window keeps the positions of nodes outside it', () => {
    const page = loadGraph();
    page.state.transactions = [tx(1, 2, { timeMs: 1000 }), tx(2, 3, { timeMs: 9000 })];
    rebuild(page);
    page.state.meta = { timeMin: 1000, timeMax: 9000 };
    Object.assign(page.state.settings, { timeFilterEnabled: true, timeStartPct: 0, timeEndPct: 10 });
    const g = rebuild(page, { preserveLayout: true });
    assert.ok(!g.nodes.has(nid(3)));
    assert.ok(page.state.nodePositions[nid(3)]);
  });
});

test('facts kept with each record across rebuilds', async (t) => {
  const snapshot = (g) => plain({
    nodes: [...g.nodes.values()].map((n) => [n.id, n.inTx, n.outTx, n.chainCode]),
    edges: [...g.edges.values()].map((e) => [e.id, e.count, e.totalValue, e.tokenKey, [...e.tokenCounts], [...e.chainCounts], e.displayAmountText]),
  });
  const records = () => [
    tx(1, 2), tx(1, 2, { token: USDT_CONTRACT, tokenSymbol: 'USDT', value: 7, valueExact: '7' }), tx(2, 3), tx(3, 1, { txHash: '0xshared' }), tx(3, 4, { txHash: '0xshared' }),
  ];

  await t.test('a second rebuild over the same records gives the graph a fresh page gives', () => {
    const warm = loadGraph();
    warm.state.transactions = records();
    rebuild(warm);
    const again = snapshot(rebuild(warm, { preserveLayout: true }));
    const cold = loadGraph();
    cold.state.transactions = warm.state.transactions.map((record) => ({ ...record }));
    assert.deepEqual(again, snapshot(rebuild(cold, { preserveLayout: true })));
  });

  await t.test('a rebuild with nothing changed keeps the graph object; a change gives a new one', () => {
    // The frame keeps its world indexes by the graph object: a kept object must hold the
    // graph a new one would.
    const cases = [
      ['nothing changed', () => {}, true],
      ['a node labelled', (page) => { page.state.labels = { [nid(2)]: 'Desk' }; }, true, (g) => assert.equal(g.nodes.get(nid(2)).userLabel, 'Desk')],
      ['a node moved and its stored position with it', (page) => { page.state.nodePositions[nid(1)] = { x: 5, y: 6 }; }, true,
        (g) => assert.deepEqual([g.nodes.get(nid(1)).x, g.nodes.get(nid(1)).y], [5, 6])],
      ['a node hidden', (page) => { page.state.hiddenNodes = { [nid(4)]: {} }; }, false, (g) => assert.equal(g.nodes.has(nid(4)), false)],
      ['a dataset added', (page) => { page.state.datasets = [{ id: 1, name: 'one' }]; }, false, (g) => assert.equal(g.datasetById.get(1).name, 'one')],
      ['a row added', (page) => { page.state.transactions = page.state.transactions.concat([tx(4, 5)]); }, false, (g) => assert.ok(edge(g, 4, 5))],
      ['a time window', (page) => {
        Object.assign(page.state.meta, { timeMin: page.state.transactions[0].timeMs, timeMax: page.state.transactions[4].timeMs });
        Object.assign(page.state.settings, { timeFilterEnabled: true, timeStartPct: 0, timeEndPct: 50 });
      }, false, (g) => assert.equal(g.edges.size, 2)],
    ];
    for (const [name, edit, kept, check] of cases) {
      const page = loadGraph();
      page.state.transactions = records();
      rebuild(page);
      rebuild(page, { preserveLayout: true });
      const before = page.state.graph;
      edit(page);
      const after = rebuild(page, { preserveLayout: true });
      assert.equal(after === before, kept, name);
      if (check) check(after);
      const cold = loadGraph();
      Object.assign(cold.state, plain({ ...page.state, graph: undefined, transactions: undefined }));
      cold.state.transactions = page.state.transactions.map((record) => ({ ...record }));
      assert.deepEqual(snapshot(after), snapshot(rebuild(cold, { preserveLayout: true })), `${name}: as a fresh build`);
    }
  });

  // Records are normally replaced when they change; an edit in place must still be seen.
  const edits = [
    ['receiver', (list) => { list[2].to = addr(9); list[2].toAddress = addr(9); }, (g) => assert.ok(edge(g, 2, 9) && !edge(g, 2, 3))],
    ['token', (list) => { list[2].token = 'USDC'; list[2].tokenSymbol = 'USDC'; }, (g) => assert.equal(edge(g, 2, 3).tokenKey, 'USDC')],
    // The second row of a shared hash becomes a copy of the first: the two are one operation.
    ['endpoint of a row sharing its hash (its identity key)', (list) => { list[4].to = addr(1); list[4].toAddress = addr(1); },
      (g) => assert.ok(edge(g, 3, 1).count === 1 && !edge(g, 3, 4))],
    ['network', (list) => { list[2].networkKey = 'base'; }, (g) => assert.ok([...g.nodes.keys()].some((id) => id.startsWith('base:')))],
    // The row's hidden keys were read while another row was hidden; its new id is hidden now.
    ['id of a row under a hidden id', (list, page) => { list[2].id = 'renamed'; page.state.hiddenTransactions = { 'id:renamed': {} }; },
      (g) => assert.equal(edge(g, 2, 3), undefined)],
    // The row's rule keys were read while another flow was hidden; it now joins a hidden flow.
    ['receiver of a row into a hidden flow', (list, page) => {
      list[2].to = addr(9);
      list[2].toAddress = addr(9);
      page.state.hiddenEdgeRules = { [`${nid(2)}->${nid(9)}`]: {} };
    }, (g) => assert.ok(!edge(g, 2, 9) && !edge(g, 2, 3))],
    ['token of a row under a token-scoped rule', (list, page) => {
      list[2].token = 'USDC';
      list[2].tokenSymbol = 'USDC';
      page.state.hiddenEdgeRules = { [`${nid(2)}->${nid(3)}::USDC`]: {} };
    }, (g) => assert.equal(edge(g, 2, 3), undefined)],
    ['hash of a row under a hidden identity', (list, page) => {
      list[0].txHash = `0x${'e'.repeat(64)}`;
      page.state.hiddenTransactions = { [page.fn('getTransactionHiddenKeys')(list[0])[0]]: {} };
    }, (g) => assert.equal(edge(g, 1, 2).count, 1)],
  ];
  for (const [name, edit, check] of edits) {
    await t.test(`an edit in place of the ${name} is picked up by the next rebuild`, () => {
      const page = loadGraph();
      page.state.transactions = records();
      page.state.hiddenTransactions = { 'id:none': {} };
      page.state.hiddenEdgeRules = { [`${nid(7)}->${nid(8)}`]: {} };
      rebuild(page);
      edit(page.state.transactions, page);
      check(rebuild(page, { preserveLayout: true }));
    });
  }
});
