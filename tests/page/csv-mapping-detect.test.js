'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts');

const page = loadScripts(['csv-parser', 'import/csv-mapping']);
const detectColumnMapping = page.fn('detectColumnMapping');
const normalizeHeader = page.fn('normalizeHeader');

test('normalizeHeader keeps only lower-case letters and digits', () => {
  assert.equal(normalizeHeader('  Amount (USD) '), 'amountusd');
  assert.equal(normalizeHeader('Tx_Hash'), 'txhash');
  assert.equal(normalizeHeader(null), '');
});

test('detectColumnMapping picks columns by candidate order', () => {
  const cases = [
    ['From Address / TO / Amount (USD)', ['From Address', 'TO', 'Amount (USD)'], { from: 0, to: 1, value: -1 }],
    ['x y z fall back to the first two columns', ['x', 'y', 'z'], { from: 0, to: 1, value: -1, hash: -1 }],
    ['single header leaves both unmapped', ['only'], { from: -1, to: -1 }],
    ['candidate order beats column order', ['source', 'sender', 'recipient'], { from: 1, to: 2 }],
    ['token is never detected; symbol falls back to "token"', ['from', 'to', 'token'], { token: -1, tokenSymbol: 2 }],
    ['chain and network patterns', ['from', 'to', 'Source Chain', 'Target Network'], { chain: 2, network: 3, chainColumn: 2, networkColumn: 3 }],
    ['labels by "from…label" and "to…name"', ['from', 'to', 'From Wallet Label', 'To Owner Name'], { fromLabel: 2, toLabel: 3 }],
    // the token-transfer export of Ethereum block explorers: TokenName is no recipient label
    ['token-transfer export', ['Transaction Hash', 'Blockno', 'UnixTimestamp', 'DateTime (UTC)', 'From', 'To', 'TokenValue',
      'USDValueDayOfTx', 'ContractAddress', 'TokenName', 'TokenSymbol'],
    { hash: 0, time: 2, from: 4, to: 5, value: 6, tokenAddress: 8, tokenSymbol: 10, fromLabel: -1, toLabel: -1 }],
    ['no label from any header that begins with "token"', ['From', 'To', 'Token To Name', 'Token From Label'], { fromLabel: -1, toLabel: -1 }],
    ['a label column after a token column is still found', ['From', 'To', 'TokenName', 'To Label'], { tokenSymbol: 2, toLabel: 3 }],
    ['time falls back to any date header', ['from', 'to', 'Block Date'], { time: 2 }],
    ['exact time candidates come first', ['from', 'to', 'Date', 'Timestamp'], { time: 3 }],
    ['hash candidates in order', ['from', 'to', 'hash', 'Transaction ID'], { hash: 3 }],
    ['header-only fields', ['from', 'to', 'Log Index', 'Trace ID', 'Instruction Path', 'Contract Address', 'Destination Tag', 'Memo', 'Record Type', 'OP Return Payloads', 'Token Canonical'],
      { logIndex: 2, txIndex: 3, operationId: 4, tokenAddress: 5, toTag: 6, memo: 7, recordType: 8, opReturnPayloads: 9, tokenCanonical: 10 }],
  ];
  for (const [name, headers, expected] of cases) {
    const mapping = detectColumnMapping(headers);
    for (const [field, index] of Object.entries(expected)) assert.equal(mapping[field], index, `${name}: ${field}`);
  }
});
