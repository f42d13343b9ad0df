'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadModel } = require('./helpers/model-page.js');

const page = loadModel();
const fn = (name) => page.fn(name);
const plain = (value) => JSON.parse(JSON.stringify(value));
const A = '0x' + 'a'.repeat(40);
const B = '0x' + 'b'.repeat(40);
const CONTRACT = '0x' + 'c'.repeat(40);

test('canonical operation of an EVM token transfer, field by field', () => {
  const tx = fn('attachCanonicalOperationToTransaction')({
    from: `ethereum:${A}`, to: `ethereum:${B}`, fromAddress: A, toAddress: B, fromNodeId: `ethereum:${A}`, toNodeId: `ethereum:${B}`,
    token: 'USDC', tokenSymbol: 'USDC', tokenDisplay: 'USD Coin', tokenCanonical: CONTRACT, tokenAddress: CONTRACT,
    value: 12.5, valueExact: '12.50', valueDecimals: 2, timeMs: 1700000000000, txHash: '0xabc', chainCode: 'evm',
    networkKey: 'ethereum', sourceProvider: 'CSV', logIndex: '4', txIndex: '', operationId: '',
  });
  assert.deepEqual(Object.keys(tx.operation), ['schemaVersion', 'chainCode', 'networkKey', 'txHash', 'operationId', 'operationOrder',
    'from', 'to', 'fromNodeId', 'toNodeId', 'asset', 'amount', 'operationType', 'source', 'confidence', 'timestampMs']);
  assert.deepEqual(plain(tx.operation), {
    schemaVersion: 1, chainCode: 'evm', networkKey: 'ethereum', txHash: '0xabc', operationId: '4', operationOrder: 4,
    from: A, to: B, fromNodeId: `ethereum:${A}`, toNodeId: `ethereum:${B}`,
    asset: { type: 'token', symbol: 'USDC', name: 'USD Coin', address: CONTRACT, canonical: CONTRACT, decimals: 2 },
    amount: { exact: '12.5', value: 12.5, raw: '', decimals: 2 },
    operationType: 'token_transfer',
    source: { kind: 'event_log', provider: 'csv', tabKey: '', rawId: '4', confidenceReason: '' },
    confidence: 0.9, timestampMs: 1700000000000,
  });
});

test('asset kind, operation type and source kind by chain', () => {
  const op = (input) => fn('normalizeCanonicalOperation')(null, input);
  const cases = [
    [{ chainCode: 'evm', networkKey: 'bsc', token: 'BNB' }, 'native', 'native_transfer', 'transaction_value'],
    [{ chainCode: 'evm', networkKey: 'bsc', token: 'BNB', tokenAddress: CONTRACT }, 'token', 'token_transfer', 'event_log'],
    [{ chainCode: 'evm', networkKey: 'polygon', token: 'MATIC' }, 'native', 'native_transfer', 'transaction_value'],
    [{ chainCode: 'evm', token: 'native' }, 'native', 'native_transfer', 'transaction_value'],
    [{ chainCode: 'bitcoin', token: 'BTC' }, 'native', 'utxo_output', 'vout'],
    [{ chainCode: 'xrp', token: 'XRP' }, 'native', 'xrp_payment', 'payment'],
    [{ chainCode: 'xrp', token: 'USD.rIssuer' }, 'token', 'token_transfer', 'payment'],
    [{ chainCode: 'tron', token: 'TRX', operationType: 'internal_transfer' }, 'native', 'internal_transfer', 'internal_transaction'],
    [{ chainCode: 'evm', token: 'ETH', operationType: 'internal_transfer' }, 'native', 'internal_transfer', 'internal_trace'],
    [{ chainCode: 'solana', token: 'SOL', operationId: 'native:balance-delta:7:x' }, 'native', 'native_transfer', 'balance_delta_fallback'],
    [{ chainCode: 'solana', token: 'SOL', logIndex: 'native:inner:2:0' }, 'native', 'native_transfer', 'parsed_instruction'],
    [{ chainCode: 'evm', token: 'ETH', sourceProvider: 'LiFi' }, 'native', 'crosschain_leg', 'cross_chain_resolver'],
    [{ chainCode: 'evm', token: 'ETH', sourceKind: 'custom' }, 'native', 'native_transfer', 'custom'],
    // only the network known: its native symbol still names a native transfer
    [{ networkKey: 'tron', token: 'TRX' }, 'native', 'native_transfer', 'transaction_value'],
    [{ networkKey: 'tron', token: 'USDT' }, 'token', 'token_transfer', 'event_log'],
    [{ networkKey: 'bsc', token: 'BNB' }, 'native', 'native_transfer', 'transaction_value'],
    [{ networkKey: 'no-such-network', token: 'ETH' }, 'token', 'token_transfer', 'event_log'],
  ];
  for (const [input, type, operationType, kind] of cases) {
    const result = op({ fromAddress: A, toAddress: B, ...input });
    assert.equal(result.asset.type, type, JSON.stringify(input));
    assert.equal(result.operationType, operationType, JSON.stringify(input));
    assert.equal(result.source.kind, kind, JSON.stringify(input));
  }
  assert.equal(op({ chainCode: 'solana', operationId: 'native:balance-delta:7:x' }).confidence, 0.62);
  assert.equal(op({ chainCode: 'evm', confidence: 7 }).confidence, 1);
  assert.equal(op({ chainCode: 'evm', confidence: '' }).confidence, 0.9);
  // a symbol standing in the token-address field of a loaded record is no contract
  assert.equal(op({ chainCode: 'evm', networkKey: 'bsc', token: 'BNB', tokenAddress: 'BNB' }).asset.type, 'native');
  assert.equal(fn('normalizeCanonicalOperation')(null, null), null);
});

test('operation order and operation id', () => {
  const op = (input) => fn('normalizeCanonicalOperation')(null, { fromAddress: A, toAddress: B, ...input });
  const orders = [
    [{ operationId: 'native:outer:3:2' }, 3003],
    [{ operationId: 'tx:token:inner:4:x' }, 4000],
    [{ operationId: 'native:balance-delta:7:x' }, 900007],
    [{ logIndex: '0x1f' }, 31],
    [{ operationOrder: 2.9 }, 2],
    // numbers read from text keep their value, not their last digits
    [{ operationOrder: '2.9' }, 2],
    [{ operationOrder: '1e3' }, 1000],
    [{ operationStep: ' 7.0 ' }, 7],
    [{ operationOrder: '1e400', logIndex: '3' }, 3],
    [{ operationOrder: -1, logIndex: '5' }, 5],
    [{ operationOrder: '', txIndex: 'output-12' }, 12],
    [{ operationOrder: null, logIndex: 0 }, 0],
    [{ operationStep: 6, logIndex: '1' }, 6],
    [{ operationId: 'no digits' }, null],
    [{}, null],
  ];
  for (const [input, expected] of orders) assert.equal(op(input).operationOrder, expected, JSON.stringify(input));
  assert.equal(op({ txHash: '0xh', token: 'ETH', valueExact: '1' }).operationId, `0xh:${A}:${B}:ETH:1`);
  assert.equal(fn('normalizeCanonicalOperation')(null, { from: 'tron:TN9RRaXkCFtTXRso2GdTZxSxxwufzxLQPP' }).operationId,
    'hashless:TN9RRaXkCFtTXRso2GdTZxSxxwufzxLQPP:to:asset:amount');
  assert.equal(op({ sourceLookupKey: 'k-1' }).operationId, 'k-1');
});

test('a stored operation overlays the record and a fallback operation stands in for a missing one', () => {
  const tx = {
    fromAddress: A, toAddress: B, chainCode: 'evm', networkKey: 'ethereum', token: 'ETH', valueExact: '1',
    operation: { operationId: 'provider-op-9', operationType: 'swap_leg', confidence: 0.5, amount: { exact: '1.000', raw: '1000', decimals: 3 } },
  };
  const result = fn('attachCanonicalOperationToTransaction')(tx).operation;
  assert.equal(result.operationId, 'provider-op-9');
  assert.equal(result.operationOrder, 9);
  assert.equal(result.operationType, 'swap_leg');
  assert.equal(result.confidence, 0.5);
  assert.deepEqual(plain(result.amount), { exact: '1', value: 1, raw: '1000', decimals: 3 });
  const fallback = fn('normalizeCanonicalOperation')(undefined, { fromAddress: A, toAddress: B }, {
    fallbackOperation: { chainCode: 'tron', txHash: 'fallback-hash', confidence: 0.3 },
  });
  assert.equal(fallback.chainCode, 'tron');
  assert.equal(fallback.txHash, 'fallback-hash');
  assert.equal(fallback.confidence, 0.3);
});

test('OP_RETURN payloads', () => {
  const normalize = fn('normalizeTransactionOpReturnPayloads');
  assert.deepEqual(plain(normalize('x')), []);
  assert.deepEqual(plain(normalize([
    { outputIndex: 2, dataHex: '48656c6c6f' },
    { outputIndex: 2, hex: '0x48656C6C6F' },
  ])), [{ outputIndex: 2, dataHex: '48656c6c6f', decodedText: 'Hello', displayText: 'Hello' }]);
  assert.deepEqual(plain(normalize([
    { outputIndex: 'x', rawHex: 'ff fe 00 01' },
    { dataHex: 'abc' },
    { outputIndex: 5, text: 'item 10' },
    { outputIndex: 5, text: 'Item 9' },
    null,
    { outputIndex: 1, decodedText: '\u0001bad', dataHex: '0x6869' },
    {},
  ])), [
    { outputIndex: 0, dataHex: 'fffe0001', decodedText: '', displayText: '0xfffe0001' },
    { outputIndex: 1, dataHex: '6869', decodedText: 'hi', displayText: 'hi' },
    { outputIndex: 5, dataHex: '', decodedText: 'Item 9', displayText: 'Item 9' },
    { outputIndex: 5, dataHex: '', decodedText: 'item 10', displayText: 'item 10' },
  ]);
  assert.equal(fn('normalizeBitcoinOpReturnPayloads')([{ dataHex: 'e282ac' + '00'.repeat(10) }])[0].decodedText, '');
});
