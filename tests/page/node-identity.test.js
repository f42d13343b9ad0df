'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadModel } = require('./helpers/model-page.js');

const EVM = '0xAbCdEf0123456789abcdef0123456789ABCDEF01';
const EVM_LOWER = EVM.toLowerCase();
const TRON = 'TN9RRaXkCFtTXRso2GdTZxSxxwufzxLQPP';
const XRP = 'rEb8TK3gBgk5auZkwc6sHnwrGVJH8DuaLh';
const BTC_LEGACY = '1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa';
const BTC_BECH32 = 'bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq';
const SOL = 'So11111111111111111111111111111111111111112';

test('detectAddressChain: first matching rule wins', () => {
  const page = loadModel();
  const detect = page.fn('detectAddressChain');
  const cases = [
    [EVM, 'evm'],
    ['0x' + 'g'.repeat(40), 'other'],
    ['0x' + 'a'.repeat(39), 'other'],
    [TRON, 'tron'],
    [XRP, 'xrp'],
    [BTC_LEGACY, 'bitcoin'],
    ['3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy', 'bitcoin'],
    [BTC_BECH32, 'bitcoin'],
    [BTC_BECH32.toUpperCase(), 'bitcoin'],
    // 34 base58 characters starting with "1": Bitcoin, not Solana
    ['1' + 'A'.repeat(33), 'bitcoin'],
    // 36 to 44 base58 characters: Solana whatever the first character
    ['1' + 'A'.repeat(35), 'solana'],
    ['T' + 'A'.repeat(40), 'solana'],
    [SOL, 'solana'],
    ['coinbase', 'other'],
    ['', 'other'],
    [null, 'other'],
  ];
  for (const [input, expected] of cases) assert.equal(detect(input), expected, String(input));
  const solana = page.fn('isLikelySolanaAddress');
  assert.equal(solana(SOL), true);
  assert.equal(solana('2' + '1'.repeat(31)), false); // decodes to fewer than 31 bytes
  assert.equal(solana(EVM), false);
});

test('chain and network vocabularies', () => {
  const page = loadModel();
  const evmNetwork = page.fn('normalizeEvmNetwork');
  const chain = page.fn('normalizeNodeChain');
  const label = page.fn('normalizeChainLabel');
  const network = page.fn('normalizeNodeNetwork');
  const evmCases = [['EVM', 'ethereum'], ['mainnet', 'ethereum'], ['8453', 'base'], ['arb', 'arbitrum'], ['OP', 'optimism'],
    ['matic', 'polygon'], ['binance', 'bsc'], ['tron', ''], ['', '']];
  for (const [input, expected] of evmCases) assert.equal(evmNetwork(input), expected, input);
  const chainCases = [['TRX', 'tron'], ['ripple', 'xrp'], ['btc', 'bitcoin'], ['SOL', 'solana'], ['56', 'evm'],
    ['base', 'evm'], ['evm', 'evm'], ['other', ''], ['dogecoin', '']];
  for (const [input, expected] of chainCases) assert.equal(chain(input), expected, input);
  const labelCases = [['TRC20 USDT', 'TRX'], ['eth', 'ETH'], ['ERC20', 'ETH'], ['BNB Chain', 'BSC'], ['Polygon PoS', 'POL'],
    ['Arbitrum One', 'ARB'], ['op', 'OP'], ['Avalanche C', 'AVAX'], ['sol', 'SOL'], ['Base', 'BASE'], ['XRPL', 'XRP'],
    ['btc', 'BTC'], ['satoshi units', 'BTC'], ['  cosmos ', 'COSMOS'], ['', '']];
  for (const [input, expected] of labelCases) assert.equal(label(input), expected, input);
  const networkCases = [
    [['anything', 'tron'], 'tron'],
    [['base', 'evm'], 'base'],
    [['Arbitrum One', 'evm'], 'arbitrum'],
    [['nonsense', 'evm'], 'ethereum'],
    [['', 'evm'], 'ethereum'],
    [['Ethereum'], 'ethereum'],
    [['TRC20'], 'tron'],
    [['Solana'], 'solana'],
    [['unknown'], ''],
    // The same name under other hints, and a missing hint read as an empty one.
    [['base'], 'base'],
    [['base', 'tron'], 'tron'],
    [['base', null], 'base'],
    [['Arbitrum One'], 'arbitrum'],
    [['Arbitrum One', 'solana'], 'solana'],
    [['TRC20', 'evm'], 'ethereum'],
  ];
  for (const [args, expected] of networkCases) assert.equal(network(...args), expected, JSON.stringify(args));
  // Each name is read once and then remembered: asked again, in reverse order and with
  // untrimmed or non-text input in between, every answer stays the same.
  const again = () => {
    for (const [input, expected] of evmCases.slice().reverse()) assert.equal(evmNetwork(input), expected, `again ${input}`);
    for (const [input, expected] of chainCases.slice().reverse()) assert.equal(chain(input), expected, `again ${input}`);
    for (const [input, expected] of labelCases.slice().reverse()) assert.equal(label(input), expected, `again ${input}`);
    for (const [args, expected] of networkCases.slice().reverse()) assert.equal(network(...args), expected, `again ${JSON.stringify(args)}`);
  };
  again();
  assert.deepEqual([chain(' tron '), chain(56), chain(null), evmNetwork(8453), label(7), network(137, 'evm'), network('x', 5)],
    ['tron', 'evm', '', 'base', '7', 'polygon', '']);
  again();
});

test('normalizeAddress', () => {
  const page = loadModel();
  const normalize = page.fn('normalizeAddress');
  const cases = [
    [`  ${EVM}  `, EVM_LOWER],
    [BTC_BECH32.toUpperCase(), BTC_BECH32],
    [TRON, TRON],
    [SOL, SOL],
    [`tron:${TRON}`, TRON],
    [`eth:${EVM}`, EVM_LOWER],
    ['xyz bridge:LiFi:Stargate V2', 'bridge:lifi:stargate-v2'],
    ['a'.repeat(256), 'a'.repeat(256)],
    ['a'.repeat(257), ''],
    ['ab\tc', ''],
    ['ab\u007fc', ''],
    ['', ''],
    [null, ''],
  ];
  for (const [input, expected] of cases) assert.equal(normalize(input), expected, JSON.stringify(input));
  assert.equal(page.fn('resolveNodeIdentityAddress')(`tron:${TRON}`), TRON);
});

test('splitNodeIdentity and normalizeNodeIdentityKey', () => {
  const page = loadModel();
  const split = page.fn('splitNodeIdentity');
  const key = page.fn('normalizeNodeIdentityKey');
  assert.equal(split(EVM), null);
  assert.equal(split('dogecoin:abc'), null);
  assert.equal(split('unknown:'), null);
  assert.deepEqual({ ...split('UNKNOWN:Foo') }, { chain: '', networkKey: 'unknown', address: 'Foo', id: 'unknown:Foo' });
  assert.deepEqual({ ...split(`btc:${BTC_LEGACY}`) }, { chain: 'bitcoin', networkKey: 'bitcoin', address: BTC_LEGACY, id: `bitcoin:${BTC_LEGACY}` });
  assert.deepEqual({ ...split(`evm:base:${EVM}`) }, { chain: 'evm', networkKey: 'base', address: EVM_LOWER, id: `base:${EVM_LOWER}` });
  const cases = [
    [[`ETH:${EVM}`], `ethereum:${EVM_LOWER}`],
    [[`1:${EVM}`], `ethereum:${EVM_LOWER}`],
    [[`evm:${EVM}`], `evm:${EVM_LOWER}`],
    [[EVM], `ethereum:${EVM_LOWER}`],
    [[EVM, 'evm'], `evm:${EVM_LOWER}`],
    [[EVM, 'tron'], `tron:${EVM_LOWER}`],
    [[EVM, 'base'], `base:${EVM_LOWER}`],
    [[EVM, 'unknown'], `unknown:${EVM_LOWER}`],
    [[`base:${EVM}`, 'tron'], `base:${EVM_LOWER}`],
    [[TRON], `tron:${TRON}`],
    [[`trx:${TRON}`], `tron:${TRON}`],
    [[XRP], `xrp:${XRP}`],
    [[`sol:${SOL}`], `solana:${SOL}`],
    [['coinbase', 'bitcoin'], 'bitcoin:coinbase'],
    [['some-label'], 'some-label'],
    [['unknown:Foo'], 'unknown:Foo'],
    [['xyz bridge:LiFi:Stargate V2'], 'bridge:lifi:stargate-v2'],
    [['bridge::'], 'bridge:lifi:unknown'],
    [['bridge:!!:x'], 'bridge:!!:x'], // no provider left: not a bridge
    [['   '], ''],
  ];
  for (const [args, expected] of cases) assert.equal(key(...args), expected, JSON.stringify(args));
  assert.equal(page.fn('getTransactionEndpointNodeId')(TRON, 'tron'), `tron:${TRON}`);
});

test('generic EVM ids follow the network recorded for the id or the address', () => {
  const page = loadModel();
  const key = page.fn('normalizeNodeIdentityKey');
  assert.equal(key(`evm:${EVM}`), `evm:${EVM_LOWER}`);
  page.state.nodeNetworks[EVM_LOWER] = 'base';
  assert.equal(key(`evm:${EVM}`), `base:${EVM_LOWER}`);
  assert.equal(key(EVM), `base:${EVM_LOWER}`);
  assert.equal(key(`ethereum:${EVM}`), `ethereum:${EVM_LOWER}`); // a named network wins
  const other = loadModel({ nodeNetworks: { [`evm:${EVM_LOWER}`]: 'polygon' } });
  assert.equal(other.fn('normalizeNodeIdentityKey')(`evm:${EVM_LOWER}`), `polygon:${EVM_LOWER}`);
  const generic = loadModel({ nodeNetworks: { [EVM_LOWER]: 'evm' } });
  assert.equal(generic.fn('normalizeNodeIdentityKey')(EVM), `evm:${EVM_LOWER}`);
});

test('bridge identities and display labels', () => {
  const page = loadModel();
  const label = page.fn('formatBridgeNodeDisplayLabel');
  const cases = [
    ['xyz bridge:LiFi:Stargate V2', 'Stargate'],
    ['bridge::', 'LI.FI'],
    ['bridge:wormhole:unknown', 'Wormhole'],
    ['bridge:lifi:circle-cctp', 'Circle CCTP'],
    ['bridge:layerzero:some-oft-tool', 'LayerZero'],
    ['bridge:lifi:some_new__tool', 'Some New Tool'],
    ['bridge:lifi:dln-oft', 'DLN OFT'],
    ['bridge:acme-bridge:unknown', 'Acme Bridge'],
    ['not a bridge', ''],
  ];
  for (const [input, expected] of cases) assert.equal(label(input), expected, input);
  assert.equal(page.fn('isBridgeNodeIdentity')('BRIDGE:X:Y'), true);
  assert.equal(page.fn('isBridgeNodeIdentity')(EVM), false);
  assert.equal(page.fn('isBitcoinCoinbaseIdentity')('coinbase', 'btc'), true);
  assert.equal(page.fn('isBitcoinCoinbaseIdentity')('bitcoin:coinbase'), true);
  assert.equal(page.fn('isBitcoinCoinbaseIdentity')('coinbase', 'tron'), false);
});

test('transaction chain inference and endpoint ids', () => {
  const page = loadModel();
  const infer = page.fn('inferTransactionEndpointChain');
  const effective = page.fn('getTransactionEffectiveChainCode');
  assert.equal(infer({ fromAddress: TRON, toAddress: `tron:${TRON}` }), 'tron');
  assert.equal(infer({ fromAddress: TRON, toAddress: EVM }), '');
  assert.equal(infer({ from: 'label-only', to: EVM }), 'evm');
  // Ids repeated across the fields: a conflict after them still counts, a repeat alone does not.
  assert.equal(infer({ fromAddress: EVM, toAddress: EVM, from: EVM, to: EVM, fromNodeId: EVM, toNodeId: TRON }), '');
  assert.equal(infer({ fromAddress: 'x', toAddress: TRON, from: 'x', to: TRON, fromNodeId: 'x', toNodeId: TRON }), 'tron');
  const cases = [
    [[{ chainCode: 'bitcoin', fromAddress: TRON, toAddress: TRON }], 'tron'], // addresses win
    [[{ chainCode: 'TRX', fromAddress: 'x', toAddress: 'y' }], 'tron'],
    [[{ fromAddress: EVM, toAddress: EVM }, 'tron'], 'evm'],
    [[{ fromAddress: 'x', toAddress: 'y' }, 'solana'], 'solana'],
    [[{ fromAddress: 'x', toAddress: 'y', chain: 'BSC' }], 'evm'],
    [[{ fromAddress: 'x', toAddress: 'y' }], ''],
  ];
  for (const [args, expected] of cases) assert.equal(effective(...args), expected, JSON.stringify(args));
  const tx = { from: EVM, to: `evm:${EVM}`, chainCode: 'evm', networkKey: 'base' };
  assert.equal(page.fn('getTxFromNodeId')(tx), `base:${EVM_LOWER}`);
  assert.equal(page.fn('getTxToNodeId')(tx), `evm:${EVM_LOWER}`); // a composite id ignores the hint
  assert.equal(page.fn('getTxFromNodeId')({ fromNodeId: `tron:${TRON}`, from: 'ignored' }), `tron:${TRON}`);
  // Both ends at once give what the two getters give one by one.
  const ends = page.fn('getTxEndpointNodeIds');
  const records = [tx, { fromNodeId: `tron:${TRON}`, from: 'ignored', to: TRON }, { from: 'x', to: EVM, chain: 'BSC' },
    { from: EVM, toNodeId: ` evm:${EVM} `, networkKey: 'polygon', chainCode: 'evm' }, { from: '', to: '' }];
  for (const record of records) {
    assert.deepEqual([...ends(record)], [page.fn('getTxFromNodeId')(record), page.fn('getTxToNodeId')(record)], JSON.stringify(record));
  }
  assert.deepEqual([...ends(null)], ['', '']);
});

test('explicit chain and network of a node', () => {
  const page = loadModel({ nodeChains: { 'my-node': 'tron' }, nodeNetworks: { [`base:${EVM_LOWER}`]: 'base' } });
  const chain = page.fn('getExplicitNodeChain');
  const network = page.fn('getExplicitNodeNetwork');
  assert.equal(chain('unknown:Foo'), '');
  assert.equal(chain('bridge:lifi:x'), '');
  assert.equal(chain(`tron:${TRON}`), 'tron');
  assert.equal(chain('my-node'), 'tron');
  assert.equal(chain(XRP), 'xrp');
  assert.equal(chain('plain'), '');
  assert.equal(network(`base:${EVM}`), 'base');
  assert.equal(network(`optimism:${EVM}`), 'optimism');
  assert.equal(network(TRON), 'tron');
  assert.equal(network(EVM, 'evm'), 'ethereum');
  assert.equal(network('bridge:lifi:x'), '');
  assert.equal(network(''), '');
});

test('aliases, hidden node entries and assignments', () => {
  const page = loadModel();
  const aliases = page.fn('getNodeIdentityAliases');
  assert.deepEqual([...aliases(` base:${EVM} `)], [`base:${EVM_LOWER}`, `evm:${EVM_LOWER}`, `base:${EVM}`]);
  assert.deepEqual([...aliases(TRON)], [`tron:${TRON}`, TRON]);
  assert.deepEqual([...aliases('')], []);
  page.state.hiddenNodes[`evm:${EVM_LOWER}`] = { reason: 'user-delete' };
  page.state.hiddenNodes[TRON] = { reason: 'user-delete' };
  assert.equal(page.fn('hasHiddenNodeEntry')(`base:${EVM}`), true);
  assert.equal(page.fn('hasHiddenNodeEntry')(`tron:${TRON}`), false);
  assert.equal(page.fn('hasHiddenNodeEntry')(TRON), true);
  assert.deepEqual([...page.fn('removeHiddenNodeEntries')(`base:${EVM}`)], [`evm:${EVM_LOWER}`]);
  assert.equal(page.fn('hasHiddenNodeEntry')(`base:${EVM}`), false);

  const assignChain = page.fn('assignNodeChainIfMissing');
  const assignNetwork = page.fn('assignNodeNetworkIfMissing');
  assignChain('plain-label', 'tron');
  assignChain('bridge:lifi:x', 'evm');
  assignChain(EVM, '');
  // the composite id already names its chain, so only the address alias is recorded
  assert.deepEqual({ ...page.state.nodeChains }, { 'plain-label': 'tron' });
  assignNetwork(`base:${EVM}`, 'base', 'evm');
  assignNetwork(`polygon:${EVM}`, 'polygon', 'evm');
  assignNetwork(TRON, 'tron', 'tron');
  assert.deepEqual({ ...page.state.nodeNetworks }, {
    [`base:${EVM_LOWER}`]: 'base',
    [`polygon:${EVM_LOWER}`]: 'polygon', // one address on two EVM networks shares no alias
    [`tron:${TRON}`]: 'tron',
    [TRON]: 'tron',
  });
  const fresh = loadModel({ nodeNetworks: undefined });
  fresh.fn('assignNodeNetworkIfMissing')(`evm:${EVM}`, 'bsc', 'evm');
  assert.deepEqual({ ...fresh.state.nodeNetworks }, { [`evm:${EVM_LOWER}`]: 'bsc', [EVM_LOWER]: 'bsc' });
  // from now on the generic id resolves to the recorded network
  assert.equal(fresh.fn('normalizeNodeIdentityKey')(`evm:${EVM}`), `bsc:${EVM_LOWER}`);
});

test('label identities and scoped label maps', () => {
  const page = loadModel();
  const identity = page.fn('normalizeLabelIdentity');
  const cases = [
    [[`EVM:${EVM}`], `evm:${EVM_LOWER}`],
    [[EVM, 'evm'], `evm:${EVM_LOWER}`],
    [[EVM, 'base'], `base:${EVM_LOWER}`],
    [[`tron:${TRON}`], `tron:${TRON}`],
    [[TRON], TRON],
    [[''], ''],
  ];
  for (const [args, expected] of cases) assert.equal(identity(...args), expected, JSON.stringify(args));
  assert.equal(page.fn('normalizeLabelImportIdentity')(TRON), `tron:${TRON}`);
  assert.equal(page.fn('normalizeLabelImportIdentity')(EVM), EVM_LOWER);
  assert.equal(page.fn('getLabelIdentityScope')(`evm:${EVM}`), 'evm');
  assert.equal(page.fn('getLabelIdentityScope')(`base:${EVM}`), 'base');
  assert.equal(page.fn('getLabelIdentityScope')(EVM), '');

  const map = { [TRON]: 'Exchange hot wallet', [`evm:${EVM_LOWER}`]: ' Router ' };
  page.fn('setLocalLabel')(map, `tron:${TRON}`, 'Exchange hot wallet');
  assert.deepEqual(map, { [`tron:${TRON}`]: 'Exchange hot wallet', [`evm:${EVM_LOWER}`]: ' Router ' });
  const resolve = page.fn('resolveLocalLabel');
  assert.equal(resolve(map, TRON), 'Exchange hot wallet');
  assert.equal(resolve(map, `base:${EVM}`), 'Router');
  assert.equal(resolve(map, 'nothing'), '');
  const keep = { [TRON]: 'older text', [`tron:${TRON}`]: 'scoped text' };
  page.fn('setLocalLabel')(keep, `tron:${TRON}`, 'newer text');
  assert.deepEqual(keep, { [TRON]: 'older text', [`tron:${TRON}`]: 'newer text' });
  page.fn('setLocalLabel')(keep, `tron:${TRON}`, 'older text');
  assert.deepEqual(keep, { [`tron:${TRON}`]: 'older text' });
  page.fn('setLocalLabel')(keep, `tron:${TRON}`, '');
  assert.deepEqual(keep, {});
  assert.equal(page.fn('deleteLocalLabel')(map, `EVM:${EVM}`), true);
  assert.equal(page.fn('deleteLocalLabel')(map, `EVM:${EVM}`), false);
});

test('a label lookup reads the map as it is now, however often the same id was looked up', () => {
  const page = loadModel();
  const resolve = page.fn('resolveLocalLabel');
  // Each step edits the map, then looks up the same ids (and a network) again.
  const steps = [
    [{}, [[`ethereum:${EVM_LOWER}`, ''], [EVM, ''], [TRON, ''], [EVM, '', 'base']]],
    [{ [`ethereum:${EVM_LOWER}`]: 'Scoped' }, [[`ethereum:${EVM_LOWER}`, 'Scoped'], [EVM, ''], [EVM, '', 'base']]],
    [{ [`evm:${EVM_LOWER}`]: 'Any network' }, [[`ethereum:${EVM_LOWER}`, 'Any network'], [EVM, 'Any network'], [EVM, 'Any network', 'base']]],
    [{ [EVM_LOWER]: 'Bare', [TRON]: 'Bare tron' }, [[`ethereum:${EVM_LOWER}`, 'Bare'], [`base:${EVM}`, 'Bare'], [TRON, 'Bare tron'], [`tron:${TRON}`, 'Bare tron']]],
    [{ [`tron:${TRON}`]: '  ', [TRON]: 'Blank scoped entry skipped' }, [[TRON, 'Blank scoped entry skipped']]],
    [{ [`tron:${TRON}`]: 'Renamed' }, [[TRON, 'Renamed'], [`tron:${TRON}`, 'Renamed'], ['', ''], ['not an address', '']]],
  ];
  for (const [map, lookups] of steps) {
    for (const [value, expected, network] of lookups) {
      assert.equal(resolve(map, value, network), expected, `${JSON.stringify(map)} ${value} ${network || ''}`);
    }
  }
});

test('flatText returns the very same text for every kind of content', () => {
  const page = loadModel();
  const flatText = page.fn('flatText');
  const cases = [
    '',
    'ethereum:' + EVM_LOWER,
    `unknown:${'label with "quotes" \\ and \n newline'}`,
    'bitcoin:' + BTC_BECH32 + ':\u0000\u001f',
    'emoji 🦊 and ä, ß, 中文',
    'lone high \ud800 and lone low \udc00 surrogates',
    '\u2028\u2029 line separators',
  ];
  for (const text of cases) assert.equal(flatText(text), text, JSON.stringify(text));
  for (const value of [null, undefined, 7]) assert.equal(flatText(value), value);
});
