'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadModel } = require('./helpers/model-page.js');

const A = '0x' + 'a'.repeat(40);
const B = '0x' + 'b'.repeat(40);
const TRON_A = 'TN9RRaXkCFtTXRso2GdTZxSxxwufzxLQPP';
const TRON_B = 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7';
const plain = (value) => JSON.parse(JSON.stringify(value));

test('stored records are normalised field by field', () => {
  const page = loadModel();
  const [record] = page.fn('normalizeTransactionRecords')([{
    id: ' r1 ', datasetId: '3.7', from: A.toUpperCase().replace('0X', '0x'), to: `base:${B}`, chainCode: 'evm', network: 'base',
    networkKey: 'base', token: ' usdc ', tokenDisplay: 'USD Coin', value: 99, valueExact: '0012.3400', valueDecimals: 99,
    timeMs: '1700000000', txHash: ' 0xABC ', sourceType: ' csv ', fromTag: 12.9, DestinationTag: '-5', memo_text: ' hi\u0000 there\u0007 ',
    logIndex: 0, txIndex: null, operationOrder: '3', changeLikely: true, changeConfidence: '1', changeReason: ' change ',
    fromClusterMembers: [A, A.toUpperCase().replace('0X', '0x'), '', B], fromClusterCount: 1, bitcoinInputCount: -3,
    fetchedAt: 12, operation: { operationId: 'op-7' },
  }]);
  assert.deepEqual(plain({ ...record, operation: undefined }), {
    id: 'r1', datasetId: 3, from: `base:${A}`, to: `base:${B}`, fromAddress: A, toAddress: B, fromNodeId: `base:${A}`, toNodeId: `base:${B}`,
    token: 'usdc', tokenSymbol: 'usdc', tokenDisplay: 'USD Coin', tokenCanonical: 'usdc', tokenAddress: 'usdc', mint: 'usdc',
    value: 12.34, valueExact: '12.34', valueDecimals: 36, timeMs: 1700000000000, txHash: '0xABC', chain: 'BASE', chainCode: 'evm',
    networkKey: 'base', sourceType: 'csv', sourceProvider: '', sourceLookupKey: '', sourceTag: '12', destinationTag: '0',
    memo: 'hi there', logIndex: '0', txIndex: '', operationId: 'op-7', direction: '', operationOrder: 3,
    changeLikely: true, changeReason: 'change', changeConfidence: 1, opReturnPayloads: [], bitcoinImportCluster: false,
    bitcoinImportClusterReason: '', coinJoinLikely: false, coinJoinReason: '', fromClusterLabel: '', toClusterLabel: '',
    fromClusterMembers: [A, B], toClusterMembers: [], fromClusterCount: 2, toClusterCount: 0, bitcoinInputCount: 0,
    bitcoinOutputCount: 0, fetchedAt: '',
  });
  assert.equal(record.operation.schemaVersion, 1);
  assert.equal(record.operation.operationId, 'op-7');
  // the ids are rebuilt from the addresses under the row's network
  assert.equal(page.fn('buildCanonicalTransactionIdentity')(record).includes(`base:${A}`), true);
});

test('elements without two endpoints are dropped; chains come from the addresses first', () => {
  const page = loadModel();
  const records = page.fn('normalizeTransactionRecords')([
    null, 'x', [], { from: A }, { from: A, to: 'a\tb' },
    { from: TRON_A, to: TRON_B, chainCode: 'evm' },
    { from: 'label-a', to: 'label-b', chain: 'Solana' },
    { from: 'label-a', to: 'label-b' },
  ]);
  assert.deepEqual(plain(records.map((r) => [r.chainCode, r.from, r.chain])), [
    ['tron', `tron:${TRON_A}`, 'TRX'],
    ['solana', 'solana:label-a', 'SOL'],
    ['', 'label-a', ''],
  ]);
  assert.deepEqual(plain(page.fn('normalizeTransactionRecords')({ length: 1, 0: { from: A, to: B } })), []);
});

test('number fields: null, absent and empty mean absent, never zero', () => {
  const page = loadModel();
  const [withNulls, emptyTexts, noTime] = page.fn('normalizeTransactionRecords')([
    { from: A, to: B, value: null, valueDecimals: null, timeMs: null, operationOrder: null },
    { from: A, to: B, value: '', valueDecimals: '', timeMs: '', operationOrder: '' },
    { from: A, to: B, token: 'ETH', valueExact: '1', timeMs: null },
  ]);
  for (const record of [withNulls, emptyTexts]) {
    assert.ok(Number.isNaN(record.value));
    assert.equal(record.valueDecimals, null);
    assert.ok(Number.isNaN(record.timeMs));
    assert.equal(record.operationOrder, null);
  }
  assert.ok(page.fn('buildCanonicalTransactionIdentity')(noTime).endsWith('|1|na'));
});

test('repaired ids never collide with ids of the list', () => {
  const page = loadModel();
  const ids = page.fn('normalizeTransactionRecords')([
    { id: '', from: A, to: B },
    { id: 'same', from: A, to: B },
    { id: 'same', from: A, to: B },
    { from: A, to: B, datasetId: 2 },
    { id: 'tx:1:0', from: A, to: B },
  ]).map((record) => record.id);
  const idList = plain(ids);
  assert.deepEqual(idList, ['tx:1:1', 'same', 'tx:1:2', 'tx:2:3', 'tx:1:0']);
  assert.equal(new Set(ids).size, ids.length);
  const simple = page.fn('normalizeTransactionRecords')([{ from: A, to: B }, { id: 'k', from: A, to: B }, { id: 'k', from: A, to: B }]);
  assert.deepEqual(plain(simple.map((r) => r.id)), ['tx:1:0', 'k', 'tx:1:1']);
});

test('memo and endpoint tags', () => {
  const page = loadModel();
  const memo = page.fn('normalizeTransactionMemoText');
  const long = 'm'.repeat(1300);
  assert.equal(memo(long), 'm'.repeat(1200) + '\u2026');
  const emojiAtLimit = 'm'.repeat(1199) + '\u{1F600}' + 'tail';
  const cut = memo(emojiAtLimit);
  assert.equal(cut, 'm'.repeat(1199) + '\u2026');
  assert.doesNotThrow(() => encodeURIComponent(cut)); // throws on a lone surrogate
  assert.equal(memo('m'.repeat(1198) + '\u{1F600}' + 'tail'), 'm'.repeat(1198) + '\u{1F600}\u2026');
  assert.equal(memo(' a\tb\r\nc\u000b\u007f '), 'a\tb\r\nc');
  // A stored record's memo keeps its line breaks, under each of its spellings.
  const A = '0x1111111111111111111111111111111111111111';
  const B = '0x2222222222222222222222222222222222222222';
  for (const field of ['memo', 'memoText', 'Memo']) {
    const record = page.fn('normalizeStoredTransactionRecord')({ from: A, to: B, value: 1, [field]: ' one\ntwo\u0000 ' }, A, B);
    assert.equal(record.memo, 'one\ntwo', field);
  }
  const tag = page.fn('normalizeTransactionEndpointTag');
  const cases = [[123.9, '123'], ['  42 ', '42'], ['-1', '0'], [-7, '0'], ['007', '7'], ['4294967295', '4294967295'],
    ['memo-ish', 'memo-ish'], ['', ''], [null, ''], [undefined, '']];
  for (const [input, expected] of cases) assert.equal(tag(input), expected, JSON.stringify(input));
  const [record] = page.fn('normalizeTransactionRecords')([{ from: A, to: B, sourceTag: null, SourceTag: 9, to_tag: '77' }]);
  assert.equal(record.sourceTag, '9');
  assert.equal(record.destinationTag, '77');
});
