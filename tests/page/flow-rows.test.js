'use strict';
// A flow's rows: their order, their texts, the numbered operations and OP_RETURN payloads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPanelsPage, makeTx, addr } = require('./helpers/panels-page');

// Values made in the page's realm, compared as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

const SOL_MINT = 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v';
const SOL_A = '7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV';
const SOL_B = 'HN7cABqLq46Es1jh92dQQisAq662SmxELLLsHHe4YWrH';

test('chronological order: time, then operation order, then natural text of log index, tx index, hash, id', () => {
  const page = loadPanelsPage();
  const compare = page.fn('compareGroupedTransactionChronology');
  const order = (rows) => rows.slice().sort(compare).map((row) => row.id);
  const cases = [
    ['earlier time first, rows without time last',
      [{ id: 'none' }, { id: 'late', timeMs: 20 }, { id: 'early', timeMs: 10 }], ['early', 'late', 'none']],
    ['equal time: operation order before log index',
      [{ id: 'b', timeMs: 5, operationOrder: 2, logIndex: '1' }, { id: 'a', timeMs: 5, operationOrder: 1, logIndex: '9' }], ['a', 'b']],
    ['log index compares numerically: "2" before "10"',
      [{ id: 'x', timeMs: 5, logIndex: '10', txIndex: 'z' }, { id: 'y', timeMs: 5, logIndex: '2', txIndex: 'a' }], ['y', 'x']],
    ['a row with an operation order goes before one without',
      [{ id: 'plain', timeMs: 5 }, { id: 'ordered', timeMs: 5, operationStep: 3 }], ['ordered', 'plain']],
    ['ids last, case-insensitive and numeric',
      [{ id: 'Row10' }, { id: 'row9' }], ['row9', 'Row10']],
  ];
  for (const [name, rows, expected] of cases) assert.deepEqual(order(rows), expected, name);
});

test('listing drops zero-amount transfers, keeps rows without any amount and sorts them', () => {
  const page = loadPanelsPage();
  const list = page.fn('listEdgeTransactions');
  const rows = [
    { id: 'z', value: 0, valueExact: '0', timeMs: 1 },
    { id: 'late', value: 2, valueExact: '2', timeMs: 9 },
    { id: 'bare', timeMs: 3 },
    { id: 'zexact', valueExact: '0.000', timeMs: 2 },
  ];
  const edge = { id: 'e', transactions: rows };
  assert.deepEqual(plain(list(edge).map((row) => row.id)), ['bare', 'late']);
  assert.deepEqual(rows.map((row) => row.id), ['z', 'late', 'bare', 'zexact'], 'the edge keeps its own list');
  assert.deepEqual(plain(list({ id: 'e', transactions: [rows[0]] })), [], 'a flow of only zero-amount rows lists none');
});

test('amount texts: token fallbacks per chain, UNKNOWN hidden, Bitcoin precision', () => {
  const page = loadPanelsPage();
  const display = page.fn('buildTxAmountDisplay');
  const parts = page.fn('getGroupedTransactionAmountParts');
  const sol = (extra) => ({ chainCode: 'solana', from: SOL_A, to: SOL_B, value: 5, valueExact: '5', tokenAddress: SOL_MINT, ...extra });
  const shortMint = 'EPjFWd...Dt1v';
  const cases = [
    ['Solana symbol wins', sol({ token: 'whatever', tokenSymbol: 'USDC' }), '5 USDC'],
    ['Solana empty token falls back to the mint', sol({ token: '' }), `5 ${shortMint}`],
    ['Solana "token" placeholder', sol({ token: 'token' }), `5 ${shortMint}`],
    ['Solana token equal to the mint abbreviation', sol({ token: 'EPJF...DT1V' }), `5 ${shortMint}`],
    ['Solana token that is an address', sol({ token: SOL_B }), `5 ${shortMint}`],
    ['Solana real token name stays', sol({ token: 'BONK' }), '5 BONK'],
    ['UNKNOWN token is not shown', { value: 3, valueExact: '3', token: 'UNKNOWN', chainCode: 'evm' }, '3'],
    ['no amount data shows the token', { token: 'ETH', chainCode: 'evm' }, 'ETH'],
    ['nothing at all', {}, '-'],
    ['Bitcoin keeps 7 fraction digits', { chainCode: 'bitcoin', token: 'BTC', valueExact: '0.123456789' }, '0.1234568 BTC'],
    ['others keep 3', { chainCode: 'evm', token: 'ETH', valueExact: '0.123456789' }, '0.123 ETH'],
    ['tokenDisplay before token', { chainCode: 'evm', token: '0xabc', tokenDisplay: 'USDT', valueExact: '7' }, '7 USDT'],
  ];
  for (const [name, tx, expected] of cases) assert.equal(display(tx), expected, name);
  assert.deepEqual({ ...parts({ valueExact: '1234.5', token: 'ETH', chainCode: 'evm' }) }, { amount: '1,234.5', token: 'ETH' });
  assert.deepEqual({ ...parts({}) }, { amount: '-', token: '' });
  assert.deepEqual({ ...parts({ valueExact: '2', chainCode: 'evm' }) }, { amount: '2', token: '' });
  assert.equal(page.fn('getGroupedTransactionTokenLabel')({ valueExact: '2' }), 'UNKNOWN');
});

test('abbreviations and endpoint texts', () => {
  const page = loadPanelsPage();
  const abbreviate = page.fn('abbreviateGroupedTransactionText');
  assert.equal(abbreviate(''), '');
  assert.equal(abbreviate('abcdefghijklm'), 'abcdefghijklm', '6 + 4 + 3 characters stay whole');
  assert.equal(abbreviate('abcdefghijklmn'), 'abcdef...klmn');
  assert.equal(abbreviate('0123456789abcdefghijkl', 10, 8), '0123456789...efghijkl');
  const flowEndpoint = page.fn('abbreviateFlowEndpoint');
  assert.equal(flowEndpoint('abcdefghijkl'), 'abcdefghijkl', '12 characters are shown whole');
  assert.equal(flowEndpoint('abcdefghijklm'), 'abcde...jklm', '13 characters become 5 + ... + 4');
  const endpoint = page.fn('getGroupedTransactionEndpointMain');
  page.state.labels[addr(7)] = 'Hot wallet';
  assert.equal(endpoint(addr(7)), 'Hot wallet');
  assert.equal(endpoint(addr(8)), '0x0000...0008');
  assert.equal(endpoint(''), '-');
});

test('network of a row: chain and network from the row, the flow or the addresses', () => {
  const page = loadPanelsPage();
  const context = page.fn('getGroupedTransactionNetworkContext');
  const base = context({ from: addr(1), to: addr(2), networkKey: 'base', chainCode: 'evm' }, {});
  assert.deepEqual([base.chainCode, base.networkKey, base.displayLabel], ['evm', 'base', 'Base']);
  const inferred = context({ from: 'TXYZopYRdj2D9XRtbG411XZZ3kM5VkAeBf', to: '' }, {});
  assert.deepEqual([inferred.chainCode, inferred.networkKey], ['tron', 'tron']);
  const fromEdge = context({ from: addr(1), to: addr(2) }, { networkKey: 'arbitrum' });
  assert.equal(fromEdge.networkKey, 'arbitrum');
  assert.equal(page.fn('inferChainCode')('', 'rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh'), 'xrp');
  assert.equal(page.fn('inferChainCode')('', ''), '');
});

test('ordered operations: one transaction of two transfers is numbered with its group letters', () => {
  const page = loadPanelsPage();
  const hash = `0x${'ab'.repeat(32)}`;
  page.setTransactions([
    makeTx(1, 1, 2, { txHash: hash, logIndex: '10', timeMs: 1700000000000 }),
    makeTx(2, 1, 2, { txHash: hash, logIndex: '2', timeMs: 1700000000000, token: 'USDC', tokenSymbol: 'USDC' }),
    makeTx(3, 3, 4),
  ]);
  const edge = page.state.graph.edges.get(`ethereum:${addr(1)}->ethereum:${addr(2)}`);
  const model = page.fn('buildEdgeTransactionActionsPanelModel')(edge);
  assert.equal(model.groups.length, 1);
  assert.deepEqual(plain(model.actions.map((action) => action.sequenceText)), ['[A1]', '[A2]']);
  assert.deepEqual(plain(model.actions.map((action) => action.amountText)), ['1 USDC', '1 ETH'], 'log index 2 before 10');
  assert.equal(model.groups[0].alias, 'A');
  assert.equal(model.actions.every((action) => !action.showRoute), true, 'one route is not repeated');
  // ETH's network text "ETH" equals the token of the second action, so only USDC's is useful.
  assert.equal(model.groups[0].sharedNetworkText, 'ETH');
  const single = page.state.graph.edges.get(`ethereum:${addr(3)}->ethereum:${addr(4)}`);
  assert.equal(page.fn('buildEdgeTransactionActionsPanelModel')(single).actions.length, 1);
  page.state.view.selectedEdgeId = edge.id;
  page.fn('refreshEdgeTransactionActionsPanel')(edge);
  assert.equal(page.$('edgeTransactionActionsPanel').hidden, false);
  assert.equal(page.$('edgeTransactionActionsSummary').textContent, '2 operations.');
  page.fn('refreshEdgeTransactionActionsPanel')(single);
  assert.equal(page.$('edgeTransactionActionsPanel').hidden, true, 'a single operation has no list');
  assert.equal(page.$('edgeTransactionActionsSummary').textContent, 'No ordered operations available.');
});

test('ordered operations: a network text equal to the token is never shown', () => {
  const page = loadPanelsPage();
  const hash = `0x${'cd'.repeat(32)}`;
  const tron = (n, extra) => makeTx(n, 1, 2, {
    chainCode: 'tron', networkKey: 'tron', from: 'TXYZopYRdj2D9XRtbG411XZZ3kM5VkAeBf', to: 'TJRabPrwbZy45sbavfcjinPJC18kjpRTv8',
    fromAddress: 'TXYZopYRdj2D9XRtbG411XZZ3kM5VkAeBf', toAddress: 'TJRabPrwbZy45sbavfcjinPJC18kjpRTv8', txHash: hash, ...extra,
  });
  page.setTransactions([tron(1, { token: 'TRX', tokenSymbol: 'TRX', logIndex: '1' }), tron(2, { token: 'TRX', tokenSymbol: 'TRX', logIndex: '2' })]);
  const edge = page.state.graph.visibleEdgeOrder[0];
  const model = page.fn('buildEdgeTransactionActionsPanelModel')(edge);
  assert.equal(model.actions.length, 2);
  assert.equal(model.groups[0].sharedNetworkText, '');
  assert.equal(model.actions.some((action) => action.showNetwork), false);
});

test('OP_RETURN payloads: normalised, deduplicated, sorted; bad hex without text dropped', () => {
  const page = loadPanelsPage();
  const normalize = page.fn('normalizeOpReturnPayloads');
  const out = normalize([
    { outputIndex: 2, dataHex: '0xABCD' },
    { outputIndex: 1, hex: 'abc' },
    { outputIndex: 0, rawHex: 'ab cd', text: '  hello ' },
    { outputIndex: 2, dataHex: 'abcd' },
    'not an object',
    { dataHex: 'zz', displayText: 'shown' },
  ]);
  assert.deepEqual(plain(out), [
    { outputIndex: 0, dataHex: 'abcd', decodedText: 'hello', displayText: 'hello', copyText: 'hello' },
    { outputIndex: 2, dataHex: 'abcd', decodedText: '', displayText: '0xabcd', copyText: '0xabcd' },
    { outputIndex: 5, dataHex: '', decodedText: '', displayText: 'shown', copyText: 'shown' },
  ]);
  assert.deepEqual(plain(normalize(null)), []);
  const build = page.fn('buildTxHashOpReturnMetadata');
  assert.equal(build([]), null);
  const list = build([{ dataHex: '6869', decodedText: 'hi' }, { dataHex: '00' }]);
  assert.equal(list.querySelector('.op-return-heading').textContent, 'OP_RETURN (2)');
  assert.equal(build([{ dataHex: '00' }], { showHeading: false }).querySelector('.op-return-heading'), null);
});
