'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadModel } = require('./helpers/model-page.js');

const A = '0x' + 'a'.repeat(40);
const B = '0x' + 'b'.repeat(40);
const USDT = '0x' + 'd'.repeat(40);
const OTHER = '0x' + 'e'.repeat(40);
const HASH = '0x' + '1'.repeat(64);
const TRON_A = 'TN9RRaXkCFtTXRso2GdTZxSxxwufzxLQPP';
const TRON_B = 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7';
const SOL_A = 'So11111111111111111111111111111111111111112';
const SOL_B = 'Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB';
const SOL_SIG = '5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW';
const BTC_A = '1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa';
const BTC_B = 'bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq';

const page = loadModel();
const fn = (name) => page.fn(name);
const plain = (value) => JSON.parse(JSON.stringify(value));

test('identity descriptor', () => {
  const d = fn('buildTransactionIdentityDescriptor')({
    from: `evm:${A}`, to: B, fromAddress: A, toAddress: B.toUpperCase().replace('0X', '0x'),
    chainCode: 'evm', networkKey: 'base', txHash: HASH.toUpperCase().replace('0X', '0x'),
    token: 'usdt', tokenCanonical: USDT.toUpperCase().replace('0X', '0x'), tokenSymbol: 'USDT', tokenDisplay: 'Tether',
    valueExact: '-12.50', timeMs: '2024-01-01T00:00:00Z', sourceProvider: ' Etherscan ', key: 'ABC',
    logIndex: '0x1A', txIndex: '7',
  });
  assert.deepEqual(plain(d), {
    chainCode: 'evm', chainLabel: 'BASE', networkKey: 'base',
    from: `base:${A}`, to: `base:${B}`, fromAddress: A, toAddress: B,
    txHash: HASH, token: 'USDT', tokenVariants: ['USDT', USDT, 'TETHER'],
    valueExact: '12.5', timeMs: Date.UTC(2024, 0, 1), sourceProvider: 'etherscan', sourceLookupKey: 'abc',
    logIndex: '26', txIndex: '',
  });
  const bare = fn('buildTransactionIdentityDescriptor')({ fromAddress: 'x', toAddress: 'y' });
  assert.deepEqual(plain(bare.tokenVariants), ['UNKNOWN']);
  assert.equal(bare.from, 'x');
  assert.ok(Number.isNaN(bare.timeMs));
  assert.equal(fn('buildTransactionIdentityDescriptor')(null).from, '');
});

test('a batch memo of endpoint ids describes every row as it is described alone', () => {
  const describe = fn('buildTransactionIdentityDescriptor');
  const Memo = page.eval('TransactionEndpointMemo');
  const row = (fields) => ({ txHash: HASH, token: 'ETH', valueExact: '1', ...fields });
  // The same node and address texts under other scopes: EVM networks, a generic EVM id, Tron, none.
  const rows = [
    row({ from: `ethereum:${A}`, to: `ethereum:${B}`, fromAddress: A, toAddress: B, chainCode: 'evm', networkKey: 'ethereum' }),
    row({ from: `ethereum:${A}`, to: `ethereum:${B}`, fromAddress: A, toAddress: B, chainCode: 'evm', networkKey: 'base' }),
    row({ from: `evm:${A}`, to: B, fromAddress: A, toAddress: '', chainCode: 'evm', networkKey: 'polygon' }),
    row({ from: `evm:${A}`, to: B, fromAddress: '', toAddress: '', chainCode: 'evm', networkKey: 'polygon' }),
    row({ from: A, to: B, chainCode: 'evm', networkKey: 'base' }),
    row({ from: A, to: B, chain: 'ETH' }),
    row({ from: TRON_A, to: TRON_B, chainCode: 'tron' }),
    row({ from: `tron:${TRON_A}`, to: TRON_B, fromAddress: TRON_A, chainCode: 'tron' }),
    row({ from: 'label only', to: 'other label' }),
  ];
  const alone = rows.map((r) => plain(describe(r)));
  const options = { endpointMemo: new Memo() };
  for (const pass of ['first', 'again from the memo']) {
    rows.forEach((r, i) => assert.deepEqual(plain(describe(r, options)), alone[i], `${pass}: row ${i}`));
  }
  assert.deepEqual(rows.slice().reverse().map((r) => plain(describe(r, { endpointMemo: new Memo() }))), alone.slice().reverse());
});

test('operation indexes by chain', () => {
  const d = (input, options) => fn('buildTransactionIdentityDescriptor')(input, options);
  const cases = [
    [{ fromAddress: A, toAddress: B, logIndex: '3', txIndex: '9' }, '3', ''],
    [{ fromAddress: A, toAddress: B, txIndex: '0x0A' }, '', '10'],
    [{ fromAddress: A, toAddress: B, logIndex: 0 }, '0', ''],
    [{ fromAddress: TRON_A, toAddress: TRON_B, logIndex: '4', txIndex: 'tron-op-3' }, '', ''],
    [{ fromAddress: TRON_A, toAddress: TRON_B, logIndex: '4', txIndex: '12_0_3' }, '', '12_0_3'],
    [{ fromAddress: TRON_A, toAddress: TRON_B, txIndex: 'internal:5' }, '', 'internal:5'],
    [{ fromAddress: BTC_A, toAddress: BTC_B, logIndex: '1', txIndex: '002' }, '1', '2'],
    [{ fromAddress: SOL_A, toAddress: SOL_B, logIndex: '0x10', txIndex: 'native:outer:3:2' }, '0x10', 'native:outer:3:2'],
  ];
  for (const [input, logIndex, txIndex] of cases) {
    const result = d(input);
    assert.equal(result.logIndex, logIndex, JSON.stringify(input));
    assert.equal(result.txIndex, txIndex, JSON.stringify(input));
    // The indexes-only builder reads them exactly as the descriptor does, with or without a chain hint.
    for (const options of [undefined, { chainCode: 'tron' }]) {
      assert.deepEqual(plain(fn('buildTransactionIdentityIndexes')(input, options)),
        { logIndex: d(input, options).logIndex, txIndex: d(input, options).txIndex }, JSON.stringify([input, options]));
    }
  }
});

test('hashes and tokens are normalised by chain', () => {
  const hash = fn('normalizeTransactionHash');
  const cases = [
    [[SOL_SIG, 'solana'], SOL_SIG],
    [[`0x${'AB'.repeat(32)}`, 'bitcoin'], 'ab'.repeat(32)],
    [[`0x${'AB'.repeat(32)}`, 'TRX'], 'ab'.repeat(32)],
    [[`0x${'AB'.repeat(32)}`, 'evm'], `0x${'ab'.repeat(32)}`],
    [['  ABC  ', ''], 'abc'],
    [['', 'evm'], ''],
  ];
  for (const [args, expected] of cases) assert.equal(hash(...args), expected, JSON.stringify(args));
  const token = fn('normalizeTransactionToken');
  const tokenCases = [
    [['', 'evm'], 'UNKNOWN'], [['unknown', 'evm'], 'UNKNOWN'], [[USDT.toUpperCase(), 'evm'], USDT.toUpperCase()],
    [['0xDDdd', 'evm'], '0xdddd'], [[SOL_B, 'solana'], SOL_B], [[TRON_A, 'tron'], TRON_A],
    [['usd.rIssuer', 'xrp'], 'USD.rIssuer'], [['usdt', 'tron'], 'USDT'],
  ];
  for (const [args, expected] of tokenCases) assert.equal(token(...args), expected, JSON.stringify(args));
  assert.equal(fn('normalizeTransactionChainCode')('Binance Smart Chain'), 'evm');
  assert.equal(fn('normalizeTransactionChainCode')('Avalanche'), 'evm');
  assert.equal(fn('normalizeTransactionChainCode')('Cosmos'), '');
});

test('key families', () => {
  const base = { fromAddress: A, toAddress: B, chainCode: 'evm', networkKey: 'ethereum', token: 'ETH', valueExact: '5', timeMs: 1700000000000 };
  const F = `ethereum:${A}`;
  const T = `ethereum:${B}`;
  const hashed = { ...base, txHash: HASH };
  const d = (input, options) => fn('buildTransactionIdentityDescriptor')(input, options);
  assert.equal(fn('buildCanonicalTransactionIdentity')(base), `fallback|ethereum|${F}|${T}|ETH|5|1700000000000`);
  assert.equal(fn('buildCanonicalTransactionIdentity')(hashed), `hash|ethereum|${HASH}:5|${F}|${T}|ETH`);
  assert.equal(fn('buildCanonicalTransactionIdentity')({ ...hashed, logIndex: '7' }), `hash|ethereum|${HASH}:7|${F}|${T}|ETH`);
  assert.equal(fn('buildCanonicalTransactionIdentity')({ ...base, sourceLookupKey: 'K1' }), 'lookup|source|k1');
  assert.equal(fn('buildCanonicalTransactionIdentity')({ ...base, fromAddress: '' }), '');
  assert.equal(fn('buildTransactionLooseHashIdentity')(d(hashed), 'weth'), `txhash-loose|ethereum|${HASH}|${F}|${T}|WETH|5`);
  assert.equal(fn('buildCanonicalTransactionIdentity')({ ...base, valueExact: '', timeMs: null }), `fallback|ethereum|${F}|${T}|ETH|na|na`);

  assert.deepEqual(plain(fn('getTransactionIdentityLookupKeys')(hashed)), [
    `hash|ethereum|${HASH}:5|${F}|${T}|ETH`,
    `txhash|ethereum|${HASH}:5|${F}|${T}|ETH`,
    `txhash-loose|ethereum|${HASH}|${F}|${T}|ETH|5`,
    `hashless-pair-from-hashed|fallback|ethereum|${F}|${T}|ETH|5|1700000000000`,
  ]);
  assert.deepEqual(plain(fn('getTransactionIdentitySearchKeys')({ ...hashed, logIndex: '2' })), [
    `hash|ethereum|${HASH}:2|${F}|${T}|ETH`,
    `txhash|ethereum|${HASH}:2|${F}|${T}|ETH`,
  ]);
  // without a hash the provider's lookup key is the canonical key
  assert.deepEqual(plain(fn('getTransactionIdentityLookupKeys')({ ...base, sourceProvider: 'P', sourceLookupKey: 'K' })), [
    'lookup|p|k',
    `fallback|ethereum|${F}|${T}|ETH|5|1700000000000`,
    `hashless-pair-from-hashless|fallback|ethereum|${F}|${T}|ETH|5|1700000000000`,
  ]);
  assert.deepEqual(plain(fn('getTransactionIdentitySearchKeys')(base)), [
    `fallback|ethereum|${F}|${T}|ETH|5|1700000000000`,
    `hashless-pair-from-hashed|fallback|ethereum|${F}|${T}|ETH|5|1700000000000`,
  ]);
  assert.deepEqual(plain(fn('getTransactionMergeIdentityKeys')({ fromAddress: A })), []);
  assert.deepEqual(plain(fn('buildTransactionMetadataAgnosticIdentityKeys')(hashed)), [
    `operation-core|ethereum|${HASH}:5|${F}|${T}`,
    `operation-core-loose|ethereum|${HASH}|${F}|${T}|5`,
  ]);
  assert.deepEqual(plain(fn('buildTransactionMetadataAgnosticIdentityKeys')(base)), [
    `operation-core-fallback|ethereum|${F}|${T}|5|1700000000000`,
  ]);
  assert.deepEqual(plain(fn('buildTransactionCrossNetworkConflictKeys')({ ...hashed, networkKey: 'base' })), [
    `operation-cross-network|${HASH}:5|${A}|${B}`,
    `operation-cross-network-loose|${HASH}|${A}|${B}|5`,
  ]);
  assert.deepEqual(plain(fn('buildTransactionCrossNetworkConflictKeys')(base)), []);
});

test('identity edge cases', () => {
  const canonical = fn('buildCanonicalTransactionIdentity');
  const operation = fn('buildTransactionOperationIdentity');
  const row = { fromAddress: A, toAddress: B, chainCode: 'evm', txHash: HASH, tokenCanonical: USDT, valueExact: '10', logIndex: '1' };
  const usdt = { ...row, token: 'USDT' };
  const usdt0 = { ...row, token: 'USDT0' };
  assert.notEqual(canonical(usdt), canonical(usdt0));
  assert.equal(operation(usdt), operation(usdt0));
  const canMatch = fn('canMatchTransactionAssetIdentity');
  assert.equal(canMatch(usdt, usdt0), true);
  assert.equal(canMatch(usdt, { ...row, tokenCanonical: OTHER }), false);
  assert.equal(canMatch(usdt, { ...row, tokenCanonical: 'USDT' }), true);
  assert.equal(fn('getTransactionAuthoritativeAssetIdentity')({ token: `${USDT.toUpperCase().replace('0X', '0x')}#7`, chainCode: 'evm' }), `${USDT}#7`);
  assert.equal(fn('getTransactionAuthoritativeAssetIdentity')({ token: '1002000', chainCode: 'tron' }), '1002000');
  assert.equal(fn('getTransactionAuthoritativeAssetIdentity')({ token: 'usd.rIssuer', chainCode: 'xrp' }), 'USD.rIssuer');
  assert.equal(fn('getTransactionAuthoritativeAssetIdentity')({ token: 'USDT', chainCode: 'evm' }), '');
  assert.equal(fn('transactionIdentityHasUnknownToken')({ fromAddress: A, toAddress: B, token: 'unknown' }), true);
  assert.equal(fn('transactionIdentityHasUnknownToken')({ fromAddress: A, toAddress: B, token: 'ETH' }), false);

  // a hashless row and an unindexed hashed row meet through the crossing pair keys
  const hashless = { fromAddress: A, toAddress: B, token: 'ETH', valueExact: '3', timeMs: 1700000000000 };
  const hashedRow = { ...hashless, txHash: HASH };
  const meets = (stored, incoming) => {
    const lookup = new Set(fn('getTransactionIdentityLookupKeys')(stored));
    return fn('getTransactionIdentitySearchKeys')(incoming).some((key) => lookup.has(key));
  };
  assert.equal(meets(hashless, hashedRow), true);
  assert.equal(meets(hashedRow, hashless), true);
  assert.equal(meets(hashedRow, { ...hashless, timeMs: 1700000000001 }), false);
  assert.equal(meets({ ...hashedRow, logIndex: '1' }, hashless), false);

  // amounts are compared as magnitudes; hashes by chain
  assert.equal(canonical({ ...hashless, valueExact: '-5' }), canonical({ ...hashless, valueExact: '5' }));
  const solKey = canonical({ fromAddress: SOL_A, toAddress: SOL_B, txHash: SOL_SIG, token: 'SOL', valueExact: '1' });
  assert.ok(solKey.includes(`|${SOL_SIG}:1|`), solKey);
  const btcKey = canonical({ fromAddress: BTC_A, toAddress: BTC_B, txHash: `0x${'CD'.repeat(32)}`, valueExact: '1' });
  assert.ok(btcKey.includes(`|${'cd'.repeat(32)}:1|`), btcKey);
  // a generic EVM endpoint takes the transaction's network
  assert.equal(fn('buildTransactionIdentityDescriptor')({ from: `evm:${A}`, to: `evm:${B}`, chainCode: 'evm', networkKey: 'arbitrum' }).from, `arbitrum:${A}`);
});

test('whether a key part holds "|" is read the same off the descriptor as off the part texts', () => {
  const base = {
    chainCode: 'evm', chainLabel: 'ETH', networkKey: 'ethereum', from: `ethereum:${A}`, to: `ethereum:${B}`, fromAddress: A,
    toAddress: B, txHash: HASH, token: 'USDT', tokenVariants: ['USDT', USDT], valueExact: '5', timeMs: 1700000000000,
    sourceProvider: 'csv', sourceLookupKey: '', logIndex: '', txIndex: '',
  };
  const cases = [
    ['no part holds one', {}, false],
    ['the scope', { networkKey: 'eth|x' }, true],
    ['the scope from the chain label', { networkKey: '', chainCode: '', chainLabel: 'a|b' }, true],
    ['the amount', { valueExact: '5|6' }, true],
    ['the amount of a hashless row', { txHash: '', valueExact: '5|6' }, true],
    ['an index after the hash', { logIndex: '1|2' }, true],
    ['the second index after the hash', { logIndex: '1', txIndex: '2|3' }, true],
    ['an index of a hashless row', { txHash: '', logIndex: '1|2' }, false],
    ['a hash holding ":"', { txHash: 'ab:c|d' }, true],
    ['a hash holding ":" only', { txHash: 'ab:cd', logIndex: '4' }, false],
    ['an endpoint id', { to: 'x|y' }, true],
    ['an address', { fromAddress: 'x|y' }, true],
    ['the first token', { token: 'A|B' }, true],
    ['a later token variant', { tokenVariants: ['USDT', 'A|B'] }, true],
    ['the source', { sourceProvider: 'a|b' }, true],
    ['the source key', { sourceLookupKey: 'k|1' }, true],
    ['no time', { timeMs: NaN, txHash: '' }, false],
  ];
  const Keys = page.eval('TransactionDescriptorKeys');
  for (const [name, fields, expected] of cases) {
    const d = { ...base, ...fields };
    assert.equal(new Keys(d).partTexts.withBar, expected, name);
    assert.equal(new Keys(d).withBar, expected, name);
  }
});
