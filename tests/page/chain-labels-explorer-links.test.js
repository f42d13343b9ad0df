'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadModel } = require('./helpers/model-page.js');

const page = loadModel();
const EVM = '0x' + 'ab'.repeat(20);
const TRON = 'TN9RRaXkCFtTXRso2GdTZxSxxwufzxLQPP';

test('network short, display and native names', () => {
  const cases = [
    // [network, chain], short, display, native
    [['base', 'evm'], 'BASE', 'Base', 'ETH'],
    [['56', ''], 'BSC', 'BSC', 'BNB'],
    [['polygon', ''], 'POL', 'Polygon', 'POL'],
    [['', 'evm'], 'ETH', 'Ethereum', 'ETH'],
    [['', 'tron'], 'TRX', 'Tron', 'TRX'],
    [['whatever', 'xrp'], 'XRP', 'XRP Ledger', 'XRP'],
    [['', 'bitcoin'], 'BTC', 'Bitcoin', 'BTC'],
    [['solana', ''], 'SOL', 'Solana', 'SOL'],
    [['', ''], '', '(none)', 'ETH'],
    [['cosmos', ''], '', '(none)', 'ETH'],
  ];
  for (const [args, short, display, native] of cases) {
    assert.equal(page.fn('getNetworkShortLabel')(...args), short, `short ${args}`);
    assert.equal(page.fn('getNetworkDisplayLabel')(...args), display, `display ${args}`);
    assert.equal(page.fn('getNativeSymbolForNetwork')(...args), native, `native ${args}`);
  }
  const toShort = page.fn('chainCodeToShortLabel');
  assert.deepEqual(['tron', 'xrp', 'bitcoin', 'solana', 'evm', 'TRON', ''].map(toShort), ['TRX', 'XRP', 'BTC', 'SOL', 'ETH', '', '']);
});

test('canonical chain labels', () => {
  const label = page.fn('getCanonicalChainLabel');
  const cases = [
    [['evm', 'base', ''], 'BASE'],
    [['evm', '', 'Arbitrum One'], 'ARB'],
    [['evm', '', 'Avalanche'], 'AVAX'],
    [['evm', '', 'Tron'], 'ETH'],
    [['evm', '', ''], 'ETH'],
    [['tron', '', ''], 'TRX'],
    [['', '', 'Tron'], 'TRX'],
    [['', 'polygon', ''], 'POL'],
    [['', '', 'Cosmos hub'], 'COSMOS HUB'],
    [['', '', ''], ''],
  ];
  for (const [args, expected] of cases) assert.equal(label(...args), expected, JSON.stringify(args));
  // Remembered answers: the same again in reverse order, and a missing name reads as an empty one.
  for (const [args, expected] of cases.slice().reverse()) assert.equal(label(...args), expected, `again ${JSON.stringify(args)}`);
  assert.deepEqual([label('evm', undefined, 'Arbitrum One'), label('evm', null, null), label(undefined, 'polygon')], ['ARB', 'ETH', 'POL']);
  const txLabel = page.fn('getTransactionCanonicalChainLabel');
  assert.equal(txLabel({ chainCode: 'evm', networkKey: 'optimism' }), 'OP');
  assert.equal(txLabel({ chain: 'BSC' }), 'BSC');
  assert.equal(txLabel({}, 'tron'), 'TRX');
  assert.equal(page.fn('inferChainLabel')('not-an-address', TRON), 'TRX');
  assert.equal(page.fn('inferChainLabel')(EVM, TRON), 'ETH');
  assert.equal(page.fn('inferChainLabel')('x', 'y'), '');
});

test('block-explorer links', () => {
  const txUrl = page.fn('getTransactionExplorerUrl');
  const addressUrl = page.fn('getAddressExplorerUrl');
  const upperHash = 'AB'.repeat(32);
  const cases = [
    [txUrl(`0x${upperHash}`, 'tron'), `https://tronscan.org/transaction/${upperHash.toLowerCase()}/overview`],
    [txUrl(`0x${upperHash}`, 'bitcoin'), `https://mempool.space/tx/${upperHash.toLowerCase()}`],
    [txUrl(`0x${upperHash}`, 'evm', 'base'), `https://basescan.org/tx/0x${upperHash}`],
    [txUrl('abc', 'evm'), 'https://etherscan.io/tx/abc'],
    [txUrl('a/b c', 'solana'), 'https://solscan.io/tx/a%2Fb%20c'],
    [txUrl('abc', '', 'bsc'), 'https://bscscan.com/tx/abc'],
    [txUrl('', 'evm'), ''],
    [txUrl('abc', '', ''), ''],
    [addressUrl(TRON, 'tron'), `https://tronscan.org/#/address/${TRON}`],
    [addressUrl(`base:${EVM.toUpperCase().replace('0X', '0x')}`, 'evm', 'base'), `https://basescan.org/address/${EVM}`],
    [addressUrl(EVM), `https://etherscan.io/address/${EVM}`],
    [addressUrl('rEb8TK3gBgk5auZkwc6sHnwrGVJH8DuaLh'), 'https://livenet.xrpl.org/account/rEb8TK3gBgk5auZkwc6sHnwrGVJH8DuaLh'],
    [addressUrl('no-chain-here'), ''],
    [addressUrl(''), ''],
  ];
  for (const [actual, expected] of cases) assert.equal(actual, expected);
  for (const row of Object.values(page.eval('NETWORK_EXPLORER_CONFIG'))) assert.match(row.host, /^https:\/\/[a-z.]+$/);
});

test('XRP Ledger token display', () => {
  const display = page.fn('buildXrplTokenDisplayFromCanonical');
  const cases = [
    ['5553444300000000000000000000000000000000.rAbCdEfGhJkMnPqRsTuVwXyZ23456789', 'USDC.rAbCdE...6789'],
    ['USD.rShort', 'USD.rShort'],
    ['usd.', 'USD'],
    ['', 'XRP'],
    ['xrp', 'xrp'],
    ['0000000000000000000000000000000000000000.rIssuer', '0000000000000000000000000000000000000000.rIssuer'],
    ['01FF000000000000000000000000000000000000', '01FF000000000000000000000000000000000000'],
    ['534F4C4F00000000000000000000000000000000', 'SOLO'],
    ['.rIssuer', '.RISSUER'],
  ];
  for (const [input, expected] of cases) assert.equal(display(input), expected, input);
});
