'use strict';
// The transaction CSV, label books and the PNG export's size decisions, over the real model scripts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createGraphState, GRAPH_SCRIPTS } = require('./helpers/graph-page');
const { loadScripts } = require('./helpers/load-scripts');
const { createNullUi } = require('./helpers/null-ui');

// The page's own state, set to the small graph state the tests start from.
function loadExports(stateOverrides = {}) {
  const page = loadScripts(['csv-parser', 'core/app-core', ...GRAPH_SCRIPTS, 'import/csv-mapping', 'ui/status', 'io/files'], {
    globals: createNullUi().globals,
  });
  const state = page.eval('state');
  Object.assign(state, createGraphState(stateOverrides));
  page.state = state;
  return page;
}

const EVM_FROM = '0x1111111111111111111111111111111111111111';
const EVM_TO = '0x2222222222222222222222222222222222222222';

function evmTransfer(extra = {}) {
  return {
    from: EVM_FROM, to: EVM_TO, fromAddress: EVM_FROM, toAddress: EVM_TO, fromNodeId: `ethereum:${EVM_FROM}`,
    toNodeId: `ethereum:${EVM_TO}`, value: 5, valueExact: '5', tokenSymbol: 'USDT', chainCode: 'evm',
    networkKey: 'ethereum', timeMs: Date.UTC(2024, 2, 5, 9, 15, 2), txHash: '0xABCDEF', ...extra,
  };
}

test('the transaction CSV has its 22 columns in order and one guarded line per movement', () => {
  const page = loadExports();
  const csv = page.fn('buildTransactionsCsv')([
    evmTransfer({ memo: '=HYPERLINK("x")', description: "'quoted", fromLabel: 'Exchange, hot' }),
    evmTransfer({ to: '', toAddress: '', toNodeId: '' }),
    { recordType: 'summary', tokenSymbol: 'BTC', value: 3, description: 'note "x"' },
  ]);
  const lines = csv.split('\n');
  assert.equal(lines[0], 'from,to,value,tokenSymbol,chain,network,time,txHash,fromLabel,toLabel,tokenCanonical,tokenAddress,'
    + 'logIndex,txIndex,operationId,fromTag,toTag,memo,direction,recordType,description,opReturnPayloads');
  assert.equal(lines.length, 3, 'the movement without a receiver is left out, the summary stays');
  assert.ok(!csv.endsWith('\n'));
  const first = lines[1];
  assert.ok(first.startsWith(`${EVM_FROM},${EVM_TO},5,USDT,`), first);
  assert.ok(first.includes(',2024-03-05T09:15:02.000Z,'), first);
  assert.ok(first.includes(',"Exchange, hot",'), 'a cell with a comma is quoted');
  assert.ok(first.includes(',"\'=HYPERLINK(""x"")",'), 'a formula is guarded and its quotes doubled');
  assert.ok(first.includes(",''quoted,"), 'a leading apostrophe is doubled');
  assert.ok(first.includes(',0xabcdef,'), 'the hash is normalised');
  const summary = lines[2].split(',');
  assert.equal(summary[2], '', 'a summary row carries no value');
  assert.equal(summary[19], 'summary');
});

test('side labels: the user label wins, a label equal to the address is passed over', () => {
  const page = loadExports({
    labels: { [`ethereum:${EVM_TO}`]: 'Cold wallet' },
    csvLabels: { [`ethereum:${EVM_FROM}`]: EVM_FROM },
  });
  const record = page.fn('buildTransactionCsvRecord')(evmTransfer({ fromLabel: 'Sender from file' }));
  assert.equal(record.toLabel, 'Cold wallet');
  assert.equal(record.fromLabel, 'Sender from file');
  assert.equal(record.network, 'ethereum');
});

// Rows whose cells need every kind of care, for holding the writer to the recorded bytes.
const BTC_ADDRESS = 'bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq';
const TRON_ADDRESS = 'TJRabPrwbZy45sbavfcjinPJC18kjpRTv8';
const AWKWARD_ROWS = [
  evmTransfer({ memo: '=SUM(A1:A2)', description: "'quoted", fromLabel: 'Exchange, hot', toLabel: 'say "hi"' }),
  evmTransfer({ memo: '+1', description: '-2', fromTag: '@desk', toTag: '\tTab', direction: '\rcr', operationId: "''twice" }),
  evmTransfer({ memo: 'line one\nline two', description: 'carriage\r\nreturn', fromLabel: EVM_FROM, toLabel: '0x2222...2222' }),
  evmTransfer({ memo: 'Кошелёк 🚀 e\u0301', description: '中文, 日本語', tokenSymbol: 'ÜSDT', fromDisplayLabel: '  Ünïcode  ' }),
  evmTransfer({ valueExact: '', value: 12.5, timeMs: 'not a time', operation: { timestampMs: Date.UTC(2021, 0, 2), asset: { symbol: 'OPS' } } }),
  evmTransfer({ valueExact: undefined, value: Number.NaN, timeMs: -62198755200000 - 86400000 * 400, logIndex: 0, txIndex: 3 }),
  evmTransfer({ timeMs: 9e15, tokenSymbol: '', token: 'tok,en', tokenAddress: '0xAbCdEf0000000000000000000000000000000001' }),
  evmTransfer({ to: '', toAddress: '', toNodeId: '' }),
  { recordType: 'summary', tokenSymbol: 'BTC', value: 3, description: 'note "x"' },
  { recordType: 'fee', from: EVM_FROM, chainCode: 'evm', valueExact: '0.1', memo: '@fee' },
  {
    from: 'coinbase', to: BTC_ADDRESS, chainCode: 'bitcoin', valueExact: '6.25', tokenSymbol: 'BTC', txHash: '0xAB12',
    opReturnPayloads: [{ outputIndex: 1, dataHex: '68656c6c6f2c20776f726c64' }, { text: '=cmd' }],
  },
  { from: TRON_ADDRESS, to: 'TXYZopYRdj2D9XRtbG411XZZ3kM5VkAeBf', chainCode: 'tron', txHash: '0xDEADBEEF', tokenSymbol: 'USDT', mint: 'x' },
  { from: 'rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe', to: 'rLHzPsX6oXkzU2qL12kHCH8G8cnZv1rBJh', chainCode: 'xrp', destinationTag: 7, Memo: 'x,y' },
  null,
  'not a row',
  evmTransfer({ networkKey: '', network: 'Polygon', chain: 'bsc' }),
  evmTransfer({ networkKey: 'arbitrum', fromLabel: "'", toLabel: '=' }),
];

test('the transaction CSV is byte for byte what the writer made when recorded, on awkward cells', () => {
  const path = require('node:path');
  const { matchGolden } = require('../tools/goldens');
  const labels = {
    [`ethereum:${EVM_TO}`]: 'Cold, "wallet"',
    [`tron:${TRON_ADDRESS}`]: '=tron desk',
  };
  const csvLabels = { [`ethereum:${EVM_FROM}`]: "'imported", [EVM_TO]: 'bare' };
  const page = loadExports({ labels: { ...labels }, csvLabels: { ...csvLabels } });
  const { state } = page;
  // Saved labels for some addresses; one equal to the address itself, which a row must skip.
  page.eval(`resolveSavedAttributionLabelForAddress = (address, options) => (
    address.startsWith('rLH') ? address : /^[Tb]/.test(address) ? 'Saved ' + address + ' ' + options.networkKey : '')`);
  const perRow = (tx) => (tx.chainCode === 'xrp' ? { description: 'from the row, "quoted"', toLabel: '@row' } : { fromLabel: 'shared' });
  const cases = [
    ['no options', undefined],
    ['shared options', { chainCode: 'evm', networkKey: 'base', direction: 'out', recordType: '' }],
    ['options per row', { networkKey: 'ethereum', rowOptions: perRow }],
  ];
  const files = {};
  for (const [name, options] of cases) {
    const made = page.fn('buildTransactionsCsv')(AWKWARD_ROWS, options);
    assert.ok(made.split('\n').length > 10, name);
    // Lines as written (a cell's own line breaks included), so a change shows line by line.
    files[name] = made.split('\n');
  }
  const records = AWKWARD_ROWS.filter((row) => row && typeof row === 'object')
    .map((tx) => ({ ...page.fn('buildTransactionCsvRecord')(tx, { fromLabel: 'x' }) }));
  matchGolden(path.join(__dirname, 'goldens', 'transaction-csv.json'), { files, records });
});

test('label books: export doubles and guards, import gives every label back unchanged', async () => {
  const labels = {
    [`ethereum:${EVM_FROM}`]: '@exchange',
    [`ethereum:${EVM_TO}`]: '=1',
    'tron:TJRabPrwbZy45sbavfcjinPJC18kjpRTv8': "'a",
    'bitcoin:bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq': 'plain, with comma',
  };
  const source = loadExports({ labels });
  const csv = source.fn('buildLabelbookCsv')(labels);
  assert.equal(csv.split('\n')[0], 'address,label,network');
  assert.ok(csv.includes(`${EVM_TO},'=1,ethereum`));
  assert.ok(csv.includes("''a"));

  const target = loadExports();
  const summary = await target.fn('importLabelbook')(csv, 'book.csv', {});
  assert.equal(summary.added, 4);
  assert.deepEqual(Object.values(target.state.csvLabels).sort(), Object.values(labels).sort());
  assert.equal(target.state.csvLabels[`ethereum:${EVM_TO}`], '=1');
});

test('control characters never reach a label map or a label book', async () => {
  // An imported book carries a NUL and an escape; the export below starts from a map that still
  // holds raw ones, as one written before labels were cleaned would.
  const page = loadExports();
  await page.fn('importLabelbook')(JSON.stringify({ [EVM_FROM]: 'Desk\u0000A\u001b', [EVM_TO]: '\u0000' }), 'book.json', {});
  assert.deepEqual(Object.values(page.state.csvLabels), ['DeskA']);
  page.fn('setLocalLabel')(page.state.labels, EVM_TO, ' Mine\u0000\u007f ', 'ethereum');
  assert.deepEqual(Object.values(page.state.labels), ['Mine']);
  const csv = page.fn('buildLabelbookCsv')({ [`ethereum:${EVM_FROM}`]: 'Raw\u0000label', [`ethereum:${EVM_TO}`]: 'tab\there' });
  assert.doesNotMatch(csv, /[\u0000-\u0009\u000b-\u001f\u007f]/);
  assert.ok(csv.includes(`${EVM_FROM},Rawlabel,ethereum`), csv);
  assert.ok(csv.includes(`${EVM_TO},tabhere,ethereum`), csv);
});

test('label book import: header forms, JSON, duplicates and the capacity', async (t) => {
  await t.test('a Wallet;Name;Chain header picks ";" and those columns', async () => {
    const page = loadExports();
    const summary = await page.fn('importLabelbook')(`Chain;Wallet;Name\nethereum;${EVM_FROM};Desk A\n;;\n`, 'l.csv', {});
    assert.deepEqual({ ...summary }, { processed: 1, added: 1, duplicate: 0, invalid: 0, capacityRemaining: 249999, capacityReached: false });
    assert.equal(page.state.csvLabels[`ethereum:${EVM_FROM}`], 'Desk A');
  });
  await t.test('a headerless book loses its first row and reads columns 0 and 1', async () => {
    const page = loadExports();
    const summary = await page.fn('importLabelbook')(`${EVM_FROM},First\n${EVM_TO},Second`, 'l.csv', {});
    assert.equal(summary.added, 1);
    assert.deepEqual(Object.values(page.state.csvLabels), ['Second']);
  });
  await t.test('an address with a user label is a duplicate, never overwritten', async () => {
    const page = loadExports({ labels: { [EVM_FROM]: 'Mine' } });
    const summary = await page.fn('importLabelbook')(JSON.stringify({ [EVM_FROM]: 'Theirs', [EVM_TO]: 'Other', '': 'x' }), 'L.JSON', {});
    assert.equal(summary.duplicate, 1);
    assert.equal(summary.added, 1);
    assert.equal(summary.invalid, 1);
    assert.equal(page.state.labels[EVM_FROM], 'Mine');
    assert.equal(page.state.csvLabels[EVM_FROM], undefined);
  });
  await t.test('JSON that is not an object is refused', async () => {
    const page = loadExports();
    for (const text of ['42', 'null']) {
      await assert.rejects(page.fn('importLabelbook')(text, 'x.json', {}), /Invalid label JSON\./);
    }
  });
  await t.test('249,999 present and three new: one is added and the capacity is reached', async () => {
    const labels = {};
    for (let i = 0; i < 249999; i += 1) labels[`k${i}`] = 'x';
    const page = loadExports({ labels });
    const rows = ['address,label', `${EVM_FROM},a`, `${EVM_TO},b`, '0x3333333333333333333333333333333333333333,c'];
    const summary = await page.fn('importLabelbook')(rows.join('\n'), 'l.csv', { maxEntries: 250000 });
    assert.equal(summary.added, 1);
    assert.equal(summary.capacityReached, true);
    assert.equal(summary.capacityRemaining, 0);
  });
});

test('PNG size: preferred scale when it fits, else the largest scale that fits both limits', () => {
  const page = loadExports();
  const resolve = page.fn('resolveGraphPngExportDimensions');
  const bounds = (width, height) => ({ left: 0, top: 0, right: width, bottom: height, width, height });
  const exact = resolve(bounds(1000, 500));
  assert.deepEqual([exact.width, exact.height, exact.scale, exact.limited], [2128, 1128, 2, false]);
  const wide = resolve(bounds(20000, 300));
  assert.ok(wide.width <= 8192 && wide.limited, JSON.stringify(wide));
  assert.ok(wide.width >= 8190, 'the search finds nearly the largest fitting scale');
  const thin = resolve(bounds(4000, 4000));
  assert.ok(thin.width <= 8192 && thin.height <= 8192);
  assert.ok(thin.width * thin.height <= 33554432, JSON.stringify(thin));
  assert.equal(thin.limited, true);
});

test('PNG bounds: a straight edge\'s missing control point does not reach the origin', () => {
  const page = loadExports();
  const acc = page.fn('createGraphPngExportBoundsAccumulator')();
  const include = page.fn('includeGraphPngExportRect');
  include(acc, { left: 100, top: 100, right: 120, bottom: 130 });
  include(acc, { x: 90, y: 110, width: 5, height: 5 });
  include(acc, { left: NaN, top: 0, right: 1, bottom: 1 });
  const normalized = page.fn('normalizeGraphPngExportBounds')(acc);
  assert.deepEqual({ ...normalized }, { left: 90, top: 100, right: 120, bottom: 130, width: 30, height: 30 });
  assert.equal(page.fn('normalizeGraphPngExportBounds')(page.fn('createGraphPngExportBoundsAccumulator')()), null);
});

test('export names: slugs and local time stamps', () => {
  const page = loadExports();
  assert.equal(page.fn('buildExportTimestamp')(new Date(2024, 2, 5, 9, 15, 2)), '20240305-091502');
  const slug = page.fn('packageExportSlug');
  assert.equal(slug('  Case: Alpha / 2024  '), 'case-alpha-2024');
  assert.equal(slug('***', 'tavlo-investigation'), 'tavlo-investigation');
  assert.equal(slug(''), 'tavlo-export');
});
