'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadModel } = require('./helpers/model-page.js');

const A = '0x' + 'a'.repeat(40);
const B = '0x' + 'b'.repeat(40);
const HASH = '0x' + '1'.repeat(64);
const TRON_A = 'TN9RRaXkCFtTXRso2GdTZxSxxwufzxLQPP';
const TRON_B = 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7';
const BTC_A = '1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa';
const BTC_B = 'bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq';
const FROM = `ethereum:${A}`;
const TO = `ethereum:${B}`;
const plain = (value) => JSON.parse(JSON.stringify(value));

function stored(page, fields) {
  return page.fn('normalizeTransactionRecords')([{
    id: 's1', datasetId: 1, from: A, to: B, chainCode: 'evm', networkKey: 'ethereum', token: 'ETH', valueExact: '2',
    timeMs: 1700000000000, txHash: HASH, ...fields,
  }])[0];
}

function candidate(fields) {
  return {
    fromAddress: A, toAddress: B, from: FROM, to: TO, token: 'ETH', valueExact: '2', value: 2, timeMs: 1700000000000,
    txHash: HASH, chain: 'ETH', chainCode: 'evm', networkKey: 'ethereum', logIndex: '', txIndex: '', ...fields,
  };
}

test('visibility state and its reasons', () => {
  const page = loadModel();
  const visibility = page.fn('buildTransactionVisibilityState');
  assert.deepEqual(plain(visibility(null)), {
    existsInProject: false, visibleInGraph: false, hiddenByNode: false, hiddenByEdgeRule: false, hiddenByTransaction: false,
    restorable: false, fromNodeId: '', toNodeId: '', tokenKey: 'UNKNOWN',
  });
  const tx = stored(page);
  assert.deepEqual(plain(visibility(tx)), {
    existsInProject: true, visibleInGraph: true, hiddenByNode: false, hiddenByEdgeRule: false, hiddenByTransaction: false,
    restorable: false, fromNodeId: FROM, toNodeId: TO, tokenKey: 'ETH',
  });
  const cases = [
    [() => { page.state.hiddenNodes[`evm:${A}`] = {}; }, 'hiddenByNode'],
    [() => { page.state.hiddenNodes[`ethereum:${B}`] = {}; }, 'hiddenByNode'],
    [() => { page.state.hiddenEdgeRules[`${FROM}->${TO}`] = {}; }, 'hiddenByEdgeRule'],
    [() => { page.state.hiddenEdgeRules[`${FROM}->${TO}::ETH`] = {}; }, 'hiddenByEdgeRule'],
    [() => { page.state.hiddenTransactions['id:s1'] = {}; }, 'hiddenByTransaction'],
  ];
  for (const [hide, flag] of cases) {
    page.state.hiddenNodes = {};
    page.state.hiddenEdgeRules = {};
    page.state.hiddenTransactions = {};
    hide();
    const state = visibility(tx);
    assert.equal(state[flag], true, flag);
    assert.equal(state.visibleInGraph, false, flag);
    assert.equal(state.restorable, true, flag);
    assert.equal(page.fn('isTransactionVisibleInGraph')(tx), false);
  }
  page.state.hiddenTransactions = {};
  page.state.hiddenEdgeRules = { [`${FROM}->${TO}::USDT`]: {} };
  assert.equal(visibility(tx).visibleInGraph, true, 'a rule for another token leaves the flow visible');
  const noEndpoint = visibility({ from: '', to: B });
  assert.deepEqual([noEndpoint.hiddenByNode, noEndpoint.visibleInGraph, noEndpoint.restorable], [true, false, false]);
});

test('a hidden flow rule hides the flow in the graph and in the visibility state alike', () => {
  const cases = [
    [{}, `${FROM}->${TO}`, 'ETH', true],
    [{ tokenScoped: true, tokenKey: ' ETH ' }, `${FROM}->${TO}::ETH`, 'ETH', true],
    [{ tokenScoped: true, tokenKey: 'USDT' }, `${FROM}->${TO}::USDT`, 'ETH', false],
    [{ tokenScoped: true }, `${FROM}->${TO}::UNKNOWN`, '', true],
  ];
  for (const [options, key, token, hidden] of cases) {
    const page = loadModel();
    const tx = stored(page, { token });
    assert.equal(page.fn('hideEdgeInProject')(FROM, TO, options), key);
    assert.equal(page.fn('buildTransactionVisibilityState')(tx).hiddenByEdgeRule, hidden, key);
    assert.equal(page.fn('isFlowHiddenByRule')(FROM, TO, tx.token ? tx.token : 'UNKNOWN'), hidden, key);
  }
});

test('hiding and unhiding single transactions', () => {
  const page = loadModel();
  const tx = stored(page, { txHash: ' 0xABC ' });
  assert.deepEqual(plain(page.fn('getTransactionHiddenKeys')(tx)), [page.fn('buildCanonicalTransactionIdentity')(tx), 'id:s1']);
  const keys = page.fn('hideTransactionInProject')(tx, { reason: ' grouped-transaction-remove ' });
  assert.equal(keys.length, 2);
  const entry = page.state.hiddenTransactions['id:s1'];
  assert.deepEqual({ ...entry, deletedAt: undefined }, {
    primaryKey: keys[0], transactionId: 's1', txHash: '0xabc', deletedAt: undefined, reason: 'grouped-transaction-remove',
  });
  assert.match(entry.deletedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  assert.equal(page.fn('isTransactionHiddenInProject')(tx), true);
  assert.equal(page.fn('hideSingleTransactionInProject')(tx, {}).length, 2);
  assert.equal(page.state.hiddenTransactions['id:s1'].reason, 'user-delete');
  page.state.hiddenTransactions['legacy-key'] = { transactionId: 's1' };
  page.state.hiddenTransactions['other'] = { transactionId: 's2' };
  assert.deepEqual(plain(page.fn('removeHiddenTransactionEntries')(tx)).sort(), [...keys, 'legacy-key'].sort());
  assert.deepEqual(Object.keys(page.state.hiddenTransactions), ['other']);
  assert.deepEqual(plain(page.fn('hideSingleTransactionInProject')('nope')), []);
  assert.deepEqual(plain(page.fn('hideTransactionInProject')({ from: '', to: '' })), []);
});

test('hiding nodes and flows', () => {
  const page = loadModel({
    manualNodes: { [FROM]: {} },
    nodeChains: { [FROM]: 'evm', [A]: 'evm' },
    nodeNetworks: { [FROM]: 'ethereum', [A]: 'ethereum' },
    nodePositions: { [FROM]: { x: 1, y: 2 }, [A]: { x: 0, y: 0 } },
    nodeStyleOverrides: { [FROM]: { size: 9 } },
    view: { selectedNodeId: FROM },
  });
  assert.equal(page.fn('hideNodeInProject')(A.toUpperCase().replace('0X', '0x'), { chainCode: 'ethereum', reason: '  ' }), true);
  assert.equal(page.state.hiddenNodes[FROM].reason, 'user-delete');
  assert.deepEqual(page.state.manualNodes, {});
  assert.deepEqual(page.state.nodeChains, { [A]: 'evm' });
  assert.deepEqual(page.state.nodeNetworks, { [A]: 'ethereum' });
  assert.deepEqual(page.state.nodePositions, { [A]: { x: 0, y: 0 } });
  assert.deepEqual(page.state.nodeStyleOverrides, {});
  assert.equal(page.state.view.selectedNodeId, null);
  assert.equal(page.fn('hideNodeInProject')('', {}), false);
  assert.equal(page.fn('hideNodeInProject')('a\tb', {}), false);

  const hideEdge = page.fn('hideEdgeInProject');
  assert.equal(hideEdge(FROM, '', {}), '');
  assert.equal(hideEdge(FROM, TO, {}), `${FROM}->${TO}`);
  assert.equal(hideEdge(FROM, TO, { tokenScoped: true }), `${FROM}->${TO}::UNKNOWN`);
  assert.equal(hideEdge(FROM, TO, { tokenScoped: true, tokenKey: 'USDT' }), `${FROM}->${TO}::USDT`);
  assert.deepEqual({ ...page.state.hiddenEdgeRules[`${FROM}->${TO}`], deletedAt: 0 }, { from: FROM, to: TO, tokenScoped: false, tokenKey: '', deletedAt: 0 });
});

test('re-importing a hidden transaction restores it without adding a row or a dataset', () => {
  const page = loadModel();
  const tx = stored(page);
  page.state.transactions.push(tx);
  page.state.datasets.push({ id: 1, rowsTotal: 1 });
  page.fn('hideTransactionInProject')(tx, {});
  page.state.hiddenNodes[`evm:${A}`] = {};
  page.state.hiddenNodes[FROM] = {};
  page.state.hiddenNodes[`evm:${B}`] = {};
  page.state.hiddenNodes[`base:${B}`] = {}; // another network's node stays hidden
  page.fn('hideEdgeInProject')(FROM, TO, {});
  page.fn('hideEdgeInProject')(FROM, TO, { tokenScoped: true, tokenKey: 'ETH' });
  page.fn('hideEdgeInProject')(FROM, TO, { tokenScoped: true, tokenKey: 'USDT' });

  const plan = page.fn('analyzeIncomingTransactionBatch')([candidate(), candidate()]);
  assert.deepEqual(plain(plan.classifications.map((c) => [c.status, c.reason])), [
    ['restorable_duplicate', 'hidden-in-project'], ['restorable_duplicate', 'duplicate-in-batch'],
  ]);
  assert.equal(plan.restorableTransactions.length, 1);
  const datasetsBefore = JSON.stringify(page.state.datasets);
  const result = page.fn('applyTransactionMergePlan')(plan, { dataset: { id: 2, rowsTotal: 2 }, sourceType: 'csv', chainCode: 'evm' });
  assert.equal(result.newTransactions.length, 0);
  assert.equal(page.state.transactions.length, 1);
  assert.equal(JSON.stringify(page.state.datasets), datasetsBefore);
  assert.deepEqual(plain(result.restored.restoredNodeIds), [FROM, TO]);
  assert.deepEqual(plain(result.restored.restoredEdgeRuleKeys), [`${FROM}->${TO}`, `${FROM}->${TO}::ETH`]);
  assert.equal(result.restored.restoredTransactionKeys.length, 2);
  assert.deepEqual(Object.keys(page.state.hiddenNodes), [`base:${B}`]);
  assert.deepEqual(Object.keys(page.state.hiddenEdgeRules), [`${FROM}->${TO}::USDT`]);
  assert.equal(page.fn('isTransactionVisibleInGraph')(tx), true);
});

test('applying new CSV candidates materialises records, chains and dataset statistics', () => {
  const styled = [];
  const page = loadModel({ graph: { nodes: new Map([[FROM, {}]]) } }, {
    applyDefaultNodeStylesForTransactions: (list, options) => { styled.push([list.length, [...options.existingNodeIds], options.chainCode]); },
  });
  const tron = {
    fromAddress: TRON_A, toAddress: TRON_B, token: ' USDT ', tokenSymbol: '', tokenDisplay: 'Tether', valueExact: '1,000.50',
    value: 1000.5, timeMs: 1700000000000, txHash: `0x${'AB'.repeat(32)}`, memo: ' note\u0001 ', sourceTag: 5, logIndex: ' 3 ',
    valueDecimals: 2,
  };
  const btc = { fromAddress: BTC_A, toAddress: BTC_B, chainCode: 'bitcoin', valueExact: '0.1', timeMs: NaN, opReturnPayloads: [{ dataHex: '6869' }] };
  const plan = page.fn('analyzeIncomingTransactionBatch')([tron, btc, { fromAddress: '', toAddress: TRON_B }], { identityOptions: { chainCode: 'tron' } });
  assert.deepEqual(plain(plan.stats), {
    total: 3, activeDuplicateCount: 0, restorableDuplicateCount: 0, newTransactionCount: 2,
    invalidTransactionCount: 1, conflictCount: 0, duplicateInBatchCount: 0,
  });
  const dataset = { id: 4, rowsTotal: 3 };
  const result = page.fn('applyTransactionMergePlan')(plan, { dataset, sourceType: 'csv', chainCode: 'tron', networkKey: 'tron' });
  const [first, second] = result.newTransactions;
  // The record is already in the form the project loader gives it (every field, loader order).
  assert.deepEqual(Object.keys(first), ['id', 'datasetId', 'from', 'to', 'fromAddress', 'toAddress', 'fromNodeId', 'toNodeId', 'token',
    'tokenSymbol', 'tokenDisplay', 'tokenCanonical', 'tokenAddress', 'mint', 'value', 'valueExact', 'valueDecimals', 'timeMs', 'txHash',
    'chain', 'chainCode', 'networkKey', 'sourceType', 'sourceProvider', 'sourceLookupKey', 'sourceTag', 'destinationTag', 'memo',
    'logIndex', 'txIndex', 'operationId', 'direction', 'operationOrder', 'changeLikely', 'changeReason', 'changeConfidence',
    'opReturnPayloads', 'bitcoinImportCluster', 'bitcoinImportClusterReason', 'coinJoinLikely', 'coinJoinReason', 'fromClusterLabel',
    'toClusterLabel', 'fromClusterMembers', 'toClusterMembers', 'fromClusterCount', 'toClusterCount', 'bitcoinInputCount',
    'bitcoinOutputCount', 'fetchedAt', 'operation']);
  assert.deepEqual(plain({ ...first, operation: undefined }), {
    id: '4:0', datasetId: 4, from: `tron:${TRON_A}`, to: `tron:${TRON_B}`, fromAddress: TRON_A, toAddress: TRON_B,
    fromNodeId: `tron:${TRON_A}`, toNodeId: `tron:${TRON_B}`, token: 'USDT', tokenSymbol: 'Tether', tokenDisplay: 'Tether',
    tokenCanonical: 'USDT', tokenAddress: 'USDT', mint: 'USDT', value: 1000.5, valueExact: '1000.5', valueDecimals: 2, timeMs: 1700000000000,
    txHash: 'ab'.repeat(32), chain: 'TRX', chainCode: 'tron', networkKey: 'tron', sourceType: 'csv', sourceProvider: 'csv', sourceLookupKey: '',
    sourceTag: '5', destinationTag: '', memo: 'note', logIndex: '3', txIndex: '', operationId: '', direction: '', operationOrder: null,
    changeLikely: false, changeReason: '', changeConfidence: 0, opReturnPayloads: [], bitcoinImportCluster: false, bitcoinImportClusterReason: '',
    coinJoinLikely: false, coinJoinReason: '', fromClusterLabel: '', toClusterLabel: '', fromClusterMembers: [], toClusterMembers: [],
    fromClusterCount: 0, toClusterCount: 0, bitcoinInputCount: 0, bitcoinOutputCount: 0, fetchedAt: '',
  });
  assert.equal(first.operation.operationOrder, 3);
  assert.equal(second.chainCode, 'bitcoin');
  assert.ok(Number.isNaN(second.timeMs));
  assert.deepEqual(plain(second.opReturnPayloads), [{ outputIndex: 0, dataHex: '6869', decodedText: 'hi', displayText: 'hi' }]);
  assert.deepEqual(page.state.nodeChains, { [TRON_A]: 'tron', [TRON_B]: 'tron', [BTC_A]: 'bitcoin', [BTC_B]: 'bitcoin' });
  assert.equal(page.state.nodeNetworks[`tron:${TRON_A}`], 'tron');
  assert.equal(page.state.meta.totalRows, 2);
  assert.deepEqual(plain(page.state.datasets), [{
    id: 4, rowsTotal: 3, rowsValid: 2, rowsSkipped: 1, uniqueAddresses: 4, uniquePairs: 2, tokenCounts: { USDT: 1, UNKNOWN: 1 },
  }]);
  assert.deepEqual(styled, [[2, [FROM], 'tron']]);
});

test('new ids never collide with stored ones when the dataset counter lags', () => {
  const page = loadModel();
  page.state.transactions.push(stored(page, { id: '1:0' }), stored(page, { id: '1:1', txHash: '0x' + '2'.repeat(64) }), stored(page, { id: 'tx:1:0', txHash: '0x' + '3'.repeat(64) }));
  const rows = [4, 5, 6].map((n) => candidate({ txHash: '0x' + String(n).repeat(64) }));
  const plan = page.fn('analyzeIncomingTransactionBatch')(rows);
  assert.equal(plan.newCandidates.length, 3);
  page.fn('applyTransactionMergePlan')(plan, { dataset: { id: 1, rowsTotal: 3 }, sourceType: 'csv', chainCode: 'evm', networkKey: 'ethereum' });
  const ids = page.state.transactions.map((tx) => tx.id);
  assert.deepEqual(plain(ids), ['1:0', '1:1', 'tx:1:0', 'tx:1:1', 'tx:1:2', '1:2']);
  assert.equal(new Set(ids).size, ids.length);
});

test('non-CSV plans add shallow copies of their candidates', () => {
  const page = loadModel();
  const row = candidate({ id: 'x1' });
  const result = page.fn('applyTransactionMergePlan')({ newCandidates: [row, null], restorableTransactions: [], operationUpgrades: [] }, { sourceType: 'project' });
  assert.equal(result.newTransactions.length, 1);
  assert.notEqual(result.newTransactions[0], row);
  assert.deepEqual(plain(result.newTransactions[0]), plain(row));
  assert.equal(page.state.meta.totalRows, 1);
  assert.deepEqual(plain(page.fn('applyTransactionMergePlan')(null, {}).newTransactions), []);
});

test('an imported record survives save and load byte for byte', async (t) => {
  const EVM_A = `0x${'1'.repeat(40)}`;
  const EVM_B = `0x${'2'.repeat(40)}`;
  const cases = [
    ['a symbol-only Tron row without an index', 'tron', { fromAddress: TRON_A, toAddress: TRON_B, token: 'USDT', valueExact: '5', value: 5, timeMs: 1700000000000, txHash: 'ab'.repeat(32) }],
    ['a Tron row with a log index', 'tron', { fromAddress: TRON_A, toAddress: TRON_B, token: 'USDT', tokenDisplay: 'Tether', valueExact: '12.5', value: 12.5, timeMs: 1700000000000, txHash: 'cd'.repeat(32), logIndex: '7' }],
    ['an EVM native row with a tx index', 'evm', { fromAddress: EVM_A, toAddress: EVM_B, networkKey: 'ethereum', token: 'ETH', valueExact: '1', value: 1, timeMs: 1700000000000, txHash: `0x${'ef'.repeat(32)}`, txIndex: '3' }],
    ['an EVM token row naming its contract', 'evm', { fromAddress: EVM_A, toAddress: EVM_B, networkKey: 'ethereum', token: 'USDC', tokenAddress: '0xA0b86991c6218b36c1d19d4a2e9eb0ce3606eb48', valueExact: '250', value: 250, timeMs: 1700000000000, txHash: `0x${'12'.repeat(32)}` }],
    ['a hashless row', 'tron', { fromAddress: TRON_A, toAddress: TRON_B, token: 'TRX', valueExact: '9', value: 9, timeMs: 1700000000000 }],
  ];
  for (const [name, chainCode, row] of cases) {
    await t.test(name, () => {
      const page = loadModel();
      const plan = page.fn('analyzeIncomingTransactionBatch')([row], { identityOptions: { chainCode } });
      const [record] = page.fn('applyTransactionMergePlan')(plan, { dataset: { id: 1, rowsTotal: 1 }, sourceType: 'csv', chainCode, networkKey: row.networkKey || chainCode }).newTransactions;
      const saved = JSON.stringify(record);
      const loaded = page.fn('normalizeTransactionRecords')([JSON.parse(saved)]);
      assert.equal(JSON.stringify(loaded[0]), saved);
      // A bare row names no operation of its own, and its amount is no operation order.
      if (!row.logIndex && !row.txIndex) {
        assert.equal(record.operationId, '');
        assert.equal(record.operation.operationOrder, null);
      }
    });
  }
});

test('new records and their endpoints\' chains and networks are the same when repeated endpoints are assigned once', () => {
  const C = '0x' + 'c'.repeat(40);
  const rows = [];
  const hash = (n) => '0x' + String(n).padStart(64, '0');
  // The same addresses recur, on two EVM networks, with a Tron and a Bitcoin pair in between.
  for (let i = 0; i < 12; i += 1) {
    const network = i % 3 === 2 ? 'polygon' : 'ethereum';
    rows.push(candidate({ fromAddress: [A, B, C][i % 3], toAddress: [B, C, A][i % 3], from: '', to: '', networkKey: network, txHash: hash(i) }));
    if (i === 5) rows.push(candidate({ fromAddress: TRON_A, toAddress: TRON_B, from: '', to: '', chainCode: 'tron', networkKey: 'tron', chain: 'TRX', txHash: hash(100) }));
    if (i === 7) rows.push(candidate({ fromAddress: BTC_A, toAddress: BTC_B, from: '', to: '', chainCode: 'bitcoin', networkKey: 'bitcoin', chain: 'BTC', token: 'BTC', txHash: hash(200) }));
  }
  const run = (assignEveryRow) => {
    const page = loadModel();
    // A stored note of an earlier chain for one address, which the first assignment must respect.
    page.state.nodeChains[C] = 'evm';
    if (assignEveryRow) {
      page.eval('{ const made = materializeCsvTransactionCandidate; materializeCsvTransactionCandidate = (c, i, o, u, n) => made(c, i, o, u, n); }');
      // The statistics work out every record's end ids themselves too.
      page.eval('{ const count = refreshDatasetStatistics; refreshDatasetStatistics = (d, t) => count(d, t); }');
    }
    const plan = page.fn('analyzeIncomingTransactionBatch')(rows);
    const dataset = { id: 1, rowsTotal: rows.length };
    const result = page.fn('applyTransactionMergePlan')(plan, { dataset, sourceType: 'csv', chainCode: 'evm', networkKey: 'ethereum' });
    return { records: plain(result.newTransactions), chains: plain(page.state.nodeChains), networks: plain(page.state.nodeNetworks), dataset: plain(dataset) };
  };
  const once = run(false);
  const every = run(true);
  assert.equal(once.records.length, rows.length);
  assert.equal(once.dataset.uniquePairs, 5, 'the statistics were counted');
  assert.deepEqual(once, every);
  assert.ok(Object.keys(once.networks).some((key) => key.startsWith('polygon:')), 'both networks are in the fixture');
});

test('dataset statistics count rows, addresses, tokens and endpoint pairs of their own dataset', () => {
  const page = loadModel();
  const refresh = page.fn('refreshDatasetStatistics');
  const row = (from, to, token = 'ETH', datasetId = 1) => ({ datasetId, from, to, token });
  const C = '0x' + 'c'.repeat(40);
  const cases = [
    ['repeats and reversed pairs', [row(A, B), row(A, B), row(B, A), row(A, C, 'USDT'), row(C, A, '', 2)],
      { rowsValid: 4, rowsSkipped: 2, uniqueAddresses: 3, uniquePairs: 3, tokenCounts: { ETH: 3, USDT: 1 } }],
    ['ids holding the joining arrow are told apart by their joined text, as they always were',
      [row('a', '->b'), row('a->', 'b'), row('a', 'b'), row('a', '->b')],
      { rowsValid: 4, rowsSkipped: 2, uniqueAddresses: 4, uniquePairs: 2, tokenCounts: { ETH: 4 } }],
    ['an arrow met only after plain pairs', [row('x', 'y'), row('y', 'x'), row('p-', '>q'), row('x', 'y')],
      { rowsValid: 4, rowsSkipped: 2, uniqueAddresses: 4, uniquePairs: 3, tokenCounts: { ETH: 4 } }],
  ];
  for (const [name, rows, expected] of cases) {
    const dataset = { id: 1, rowsTotal: 6 };
    refresh(dataset, rows);
    assert.deepEqual(plain(dataset), { id: 1, rowsTotal: 6, ...expected }, name);
  }
});
