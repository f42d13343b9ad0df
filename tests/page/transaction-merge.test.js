'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadModel } = require('./helpers/model-page.js');

const A = '0x' + 'a'.repeat(40);
const B = '0x' + 'b'.repeat(40);
const CONTRACT = '0x' + 'c'.repeat(40);
const HASH = '0x' + '1'.repeat(64);
const plain = (value) => JSON.parse(JSON.stringify(value));

// One stored record as a loaded project holds it.
function storedRow(page, fields) {
  const [record] = page.fn('normalizeTransactionRecords')([{
    datasetId: 1, from: A, to: B, chainCode: 'evm', networkKey: 'ethereum', token: 'USDT', tokenCanonical: CONTRACT,
    valueExact: '5', timeMs: 1700000000000, txHash: HASH, ...fields,
  }]);
  return record;
}

// One incoming CSV candidate.
function candidate(fields) {
  return {
    id: '', datasetId: 0, from: `ethereum:${A}`, to: `ethereum:${B}`, fromAddress: A, toAddress: B, token: 'USDT',
    tokenCanonical: CONTRACT, valueExact: '5', value: 5, timeMs: 1700000000000, txHash: HASH, chain: 'ETH', chainCode: 'evm',
    networkKey: 'ethereum', sourceType: 'csv', sourceProvider: 'csv', logIndex: '', txIndex: '', ...fields,
  };
}

function summary(plan) {
  return plain(plan.classifications.map((c) => [c.status, c.reason, c.batchDuplicate]));
}

test('lookup indexes every key family and collects distinct matches', () => {
  const page = loadModel();
  const first = storedRow(page, { id: 'a' });
  const second = storedRow(page, { id: 'b' });
  const lookup = page.fn('buildTransactionMergeLookup')([first, second, null]);
  assert.ok(lookup instanceof page.eval('Map'));
  const keys = page.fn('getTransactionIdentityLookupKeys')(first, { chainCode: 'evm', networkKey: 'ethereum' });
  assert.equal(lookup.get(keys[0]).length, 2);
  assert.equal(lookup.metadataAgnostic.size, 2);
  assert.equal(lookup.crossNetwork.size, 2);
  const matches = page.fn('collectTransactionMergeLookupMatches')(keys, lookup);
  assert.deepEqual(plain(matches.map((tx) => tx.id)), ['a', 'b']);
  assert.deepEqual(plain(page.fn('collectTransactionMergeLookupMatches')(keys, {})), []);
  assert.equal(page.fn('countDistinctTransactionOperations')([first, second]), 1);
  page.state.transactions.push(first);
  assert.equal(page.fn('buildTransactionMergeLookup')().get(keys[0]).length, 1);
});

test('classification statuses and reasons', () => {
  const page = loadModel();
  const visible = storedRow(page, { id: 'visible' });
  const hiddenCopy = storedRow(page, { id: 'hidden-copy' });
  const lonelyHidden = storedRow(page, { id: 'lonely', txHash: '0x' + '2'.repeat(64) });
  page.state.transactions.push(visible, hiddenCopy, lonelyHidden);
  page.fn('hideTransactionInProject')(lonelyHidden, {});
  page.state.hiddenTransactions['id:hidden-copy'] = { transactionId: 'hidden-copy' };
  const classify = (input, context) => page.fn('classifyIncomingTransaction')(input, context || {});

  const invalid = classify(candidate({ fromAddress: '', from: '' }));
  assert.deepEqual([invalid.status, invalid.reason, 'matchReason' in invalid], ['invalid_transaction', 'missing-endpoints', false]);

  const both = classify(candidate());
  assert.deepEqual([both.status, both.reason, both.matchReason], ['active_duplicate', 'already-visible-with-hidden-duplicates', 'exact-identity']);
  assert.deepEqual(plain(both.visibleMatches.map((tx) => tx.id)), ['visible']);
  assert.deepEqual(plain(both.hiddenMatches.map((tx) => tx.id)), ['hidden-copy']);

  const restorable = classify(candidate({ txHash: '0x' + '2'.repeat(64) }));
  assert.deepEqual([restorable.status, restorable.reason], ['restorable_duplicate', 'hidden-in-project']);

  const fresh = classify(candidate({ valueExact: '6', value: 6 }));
  assert.deepEqual([fresh.status, fresh.reason, fresh.matchReason], ['new_transaction', 'not-found', '']);

  const onlyVisible = classify(candidate(), { existingTransactions: [visible] });
  assert.deepEqual([onlyVisible.status, onlyVisible.reason], ['active_duplicate', 'already-visible']);

  // a different contract under the same hash is another asset, never the same transfer
  const otherAsset = classify(candidate({ tokenCanonical: '0x' + 'f'.repeat(40) }));
  assert.equal(otherAsset.status, 'new_transaction');
  // a stored row with another hash is another transfer, even when everything else agrees
  assert.equal(classify(candidate(), { existingTransactions: [storedRow(page, { txHash: '0x' + '3'.repeat(64) })] }).status, 'new_transaction');
});

test('the same new row three times in one batch', () => {
  const page = loadModel();
  const row = candidate({ txHash: '', valueExact: '9' });
  const plan = page.fn('analyzeIncomingTransactionBatch')([row, { ...row }, { ...row }]);
  assert.deepEqual(summary(plan), [
    ['new_transaction', 'not-found', false],
    ['active_duplicate', 'duplicate-in-batch', true],
    ['active_duplicate', 'duplicate-in-batch', true],
  ]);
  assert.equal(plan.newCandidates.length, 1);
  assert.deepEqual(plain(plan.stats), {
    total: 3, activeDuplicateCount: 0, restorableDuplicateCount: 0, newTransactionCount: 1,
    invalidTransactionCount: 0, conflictCount: 0, duplicateInBatchCount: 2,
  });
});

test('a stored unindexed row is upgraded by the first indexed row of its operation', () => {
  const page = loadModel();
  const stored = storedRow(page, { id: 'stored' });
  page.state.transactions.push(stored);
  const plan = page.fn('analyzeIncomingTransactionBatch')([
    candidate({ logIndex: '1', operationOrder: 1 }),
    candidate({ logIndex: '2' }),
  ]);
  assert.deepEqual(summary(plan), [
    ['active_duplicate', 'already-visible', false],
    ['new_transaction', 'not-found', false],
  ]);
  assert.equal(plan.operationUpgrades.length, 1);
  assert.equal(plan.operationUpgrades[0].transaction, stored);
  assert.equal(plan.classifications[0].matches[0], stored); // the copy stands in, the stored row is reported
  assert.equal(stored.logIndex, '', 'planning has no side effects');

  const result = page.fn('applyTransactionMergePlan')(plan, { dataset: { id: 2, rowsTotal: 2 }, sourceType: 'CSV', chainCode: 'evm', networkKey: 'ethereum' });
  assert.equal(stored.logIndex, '1');
  assert.equal(stored.operationOrder, 1);
  assert.equal(stored.operation.operationId, '1');
  assert.equal(stored.operation.operationOrder, 1);
  assert.deepEqual(plain(result.newTransactions.map((tx) => [tx.id, tx.logIndex])), [['2:0', '2']]);
  // importing the same file again now finds both rows
  const again = page.fn('analyzeIncomingTransactionBatch')([candidate({ logIndex: '1' }), candidate({ logIndex: '2' })]);
  assert.deepEqual(summary(again), [['active_duplicate', 'already-visible', false], ['active_duplicate', 'already-visible', false]]);
  assert.equal(again.operationUpgrades.length, 0);
});

test('a stored row that already carries an index is not upgraded', () => {
  const page = loadModel();
  page.state.transactions.push(storedRow(page, { id: 'indexed', logIndex: '7' }));
  const plan = page.fn('analyzeIncomingTransactionBatch')([candidate({ logIndex: '7' }), candidate({ logIndex: '8' })]);
  assert.deepEqual(summary(plan), [['active_duplicate', 'already-visible', false], ['new_transaction', 'not-found', false]]);
  assert.equal(plan.operationUpgrades.length, 0);
});

test('rows of one batch meet in the missing-metadata tier too', () => {
  const page = loadModel();
  const bare = candidate({ token: 'UNKNOWN', tokenCanonical: '' });
  // Each named row meets the bare one, not the other named one.
  const plan = page.fn('analyzeIncomingTransactionBatch')([bare, candidate(), candidate({ token: 'DAI', tokenCanonical: '' })]);
  assert.deepEqual(summary(plan), [
    ['new_transaction', 'not-found', false],
    ['active_duplicate', 'duplicate-in-batch', true],
    ['active_duplicate', 'duplicate-in-batch', true],
  ]);
});

test('missing asset metadata is reconciled only when one operation answers', () => {
  const page = loadModel();
  const unknown = storedRow(page, { id: 'u', token: 'UNKNOWN', tokenCanonical: '' });
  page.state.transactions.push(unknown);
  const matched = page.fn('classifyIncomingTransaction')(candidate(), {});
  assert.deepEqual([matched.status, matched.matchReason, matched.matches[0].id], ['active_duplicate', 'missing-asset-metadata', 'u']);

  // The other way round: the stored row names its token, the incoming one does not.
  const named = loadModel();
  named.state.transactions.push(storedRow(named, { id: 'named' }));
  assert.equal(named.fn('buildTransactionMergeLookup')().unknownTokenRows, 0);
  const bare = named.fn('classifyIncomingTransaction')(candidate({ token: 'UNKNOWN', tokenCanonical: '' }), {});
  assert.deepEqual([bare.status, bare.matchReason, bare.matches[0].id], ['active_duplicate', 'missing-asset-metadata', 'named']);
  // Named tokens on both sides never meet in this tier: another token of the same transfer is new.
  assert.equal(named.fn('classifyIncomingTransaction')(candidate({ token: 'DAI', tokenCanonical: '' }), {}).status, 'new_transaction');

  const ambiguous = loadModel();
  ambiguous.state.transactions.push(
    storedRow(ambiguous, { id: 'u1', token: 'UNKNOWN', tokenCanonical: '', logIndex: '1' }),
    storedRow(ambiguous, { id: 'u2', token: 'UNKNOWN', tokenCanonical: '', logIndex: '2' }),
  );
  const none = ambiguous.fn('classifyIncomingTransaction')(candidate(), {});
  assert.deepEqual([none.status, none.reason], ['new_transaction', 'not-found']);
});

test('a row that differs only by network is a conflict when conflicts are looked for', () => {
  const page = loadModel();
  page.state.transactions.push(storedRow(page, { id: 'eth' }));
  const onBase = candidate({ networkKey: 'base', chain: 'BASE', from: `base:${A}`, to: `base:${B}` });
  const append = page.fn('analyzeIncomingTransactionBatch')([onBase], { identityOptions: { detectNetworkConflicts: true } });
  assert.deepEqual(summary(append), [['conflict', 'network-mismatch', false]]);
  assert.deepEqual(plain(append.classifications[0].conflicts.map((tx) => tx.id)), ['eth']);
  assert.equal('matchReason' in append.classifications[0], false);
  assert.equal(append.stats.conflictCount, 1);
  const replace = page.fn('analyzeIncomingTransactionBatch')([onBase]);
  assert.deepEqual(summary(replace), [['new_transaction', 'not-found', false]]);
});

test('hashless and hashed rows of one transfer meet in either order', () => {
  for (const [storedHash, incomingHash] of [['', HASH], [HASH, '']]) {
    const page = loadModel();
    page.state.transactions.push(storedRow(page, { id: 's', txHash: storedHash, tokenCanonical: '' }));
    const result = page.fn('classifyIncomingTransaction')(candidate({ txHash: incomingHash, tokenCanonical: '' }), {});
    assert.equal(result.status, 'active_duplicate', `stored ${storedHash ? 'hashed' : 'hashless'}`);
  }
});

test('a ready lookup skips the upgrade pass', () => {
  const page = loadModel();
  const stored = storedRow(page, { id: 'stored' });
  const lookup = page.fn('buildTransactionMergeLookup')([stored]);
  const plan = page.fn('analyzeIncomingTransactionBatch')([candidate({ logIndex: '1' })], { lookup, existingTransactions: [stored] });
  assert.deepEqual(summary(plan), [['new_transaction', 'not-found', false]]);
  assert.equal(plan.operationUpgrades.length, 0);
});

test('new rows are materialised with numbers read from text fields', () => {
  const page = loadModel();
  const cases = [
    [{ timeMs: '1700000000000' }, 'timeMs', 1700000000000],
    [{ timeMs: ' 1700000000500 ' }, 'timeMs', 1700000000500],
    [{ timeMs: 'not a time' }, 'timeMs', NaN],
    [{ timeMs: '' }, 'timeMs', NaN],
    [{ operationOrder: '2.9' }, 'operationOrder', 2],
    [{ operationOrder: '1e3' }, 'operationOrder', 1000],
    [{ operationOrder: '-1' }, 'operationOrder', null],
  ];
  cases.forEach(([fields, field, expected], i) => {
    const plan = page.fn('analyzeIncomingTransactionBatch')([candidate({ txHash: `0x${String(i + 1).padStart(64, '0')}`, ...fields })]);
    const [tx] = page.fn('applyTransactionMergePlan')(plan, { dataset: { id: 3 + i, rowsTotal: 1 }, sourceType: 'CSV', chainCode: 'evm', networkKey: 'ethereum' }).newTransactions;
    if (Number.isNaN(expected)) assert.ok(Number.isNaN(tx[field]), JSON.stringify(fields));
    else assert.equal(tx[field], expected, JSON.stringify(fields));
  });
});

test('a plan gives each row the keys of the project as it was classified, whenever they are read', () => {
  const page = loadModel();
  // No network of its own: the endpoints' ids read the networks recorded for their addresses.
  const rows = () => [
    candidate({ from: `evm:${A}`, to: `evm:${B}`, networkKey: '', chain: '' }),
    candidate({ from: `evm:${A}`, to: `evm:${B}`, networkKey: '', chain: '', txHash: '' }),
    candidate({ from: '', fromAddress: '' }),
  ];
  const analyze = () => page.fn('analyzeIncomingTransactionBatch')(rows(), {});
  const keysOf = (plan) => plain(plan.classifications.map((c) => c.identityKeys));
  const readAtOnce = keysOf(analyze());
  const plan = analyze();
  page.state.nodeNetworks[A] = 'base';
  const afterChange = keysOf(analyze());
  assert.notDeepEqual(afterChange, readAtOnce, 'the recorded network changes the keys of a batch classified now');
  assert.deepEqual(keysOf(plan), readAtOnce);
  assert.deepEqual(readAtOnce[2], []);
  // Read again: the same lists.
  assert.equal(plan.classifications[0].identityKeys, plan.classifications[0].identityKeys);
  assert.deepEqual(plain(Object.keys(plan.classifications[0])), ['status', 'reason', 'candidate', 'identityKeys', 'matches', 'visibleMatches', 'hiddenMatches', 'batchDuplicate', 'matchReason']);
});
