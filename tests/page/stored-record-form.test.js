'use strict';
// Records that come back in the form the record normaliser writes take a shorter road; whatever
// road a record takes, the loaded list must be exactly what the general normaliser gives. The
// reference below is the list loop as it was before that road existed, over the page's own
// per-record normaliser and operation builder.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSnapshotPage, stateFingerprint } = require('./helpers/snapshot-page');

const A = '0x1111111111111111111111111111111111111111';
const B = '0x2222222222222222222222222222222222222222';
const TRON_A = 'TN9RRaXkCFtTXRso2GdTZxSxxwufzxLQPP';
const TRON_B = 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7';
const BTC_A = 'bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq';
const BTC_B = '1BoatSLRHtKNngkdXEeobR76b53LETtpyT';
const XRP_A = 'rEb8TK3gBgk5auZkwc6sHnwrGVJH8DuaLh';
const XRP_B = 'rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe';
const SOL_A = '7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU';
const SOL_B = '9WzDXwBbmkg9ZTbbMqUxvQRAyrZzDsGYdLVL9zYtAWWM';
const hash = (n) => `0x${String(n).padStart(64, '0')}`;

function referenceRecords(page, raw) {
  const normalizeAddress = page.fn('normalizeAddress');
  const cleanLabel = page.fn('cleanLabel');
  const readText = page.fn('readStoredFieldText');
  const normalizeRecord = page.fn('normalizeStoredTransactionRecord');
  const attach = page.fn('attachCanonicalOperationToTransaction');
  // Built in the page's realm, like the list the page returns.
  const records = page.eval('[]');
  if (!Array.isArray(raw)) return records;
  const reserved = new Set();
  for (const element of raw) {
    if (element && typeof element === 'object') {
      const id = readText(element.id);
      if (id) reserved.add(id);
    }
  }
  const used = new Set();
  let counter = 0;
  for (const element of raw) {
    if (!element || typeof element !== 'object' || Array.isArray(element)) continue;
    const fromAddress = normalizeAddress(cleanLabel(element.fromAddress) || element.from);
    const toAddress = normalizeAddress(cleanLabel(element.toAddress) || element.to);
    if (!fromAddress || !toAddress) continue;
    const record = normalizeRecord(element, fromAddress, toAddress);
    if (!record) continue;
    if (!record.id || used.has(record.id)) {
      let candidate = `tx:${record.datasetId}:${counter}`;
      while (used.has(candidate) || reserved.has(candidate)) {
        counter += 1;
        candidate = `tx:${record.datasetId}:${counter}`;
      }
      counter += 1;
      record.id = candidate;
    }
    used.add(record.id);
    attach(record, record.operation ? { fallbackOperation: record.operation } : undefined);
    records.push(record);
  }
  return records;
}

// Raw records of every chain and of many shapes; normalised once they are the stored form.
const SOURCES = [
  { id: 'e1', datasetId: 1, from: A, to: B, chainCode: 'evm', networkKey: 'ethereum', token: 'USDT', tokenAddress: '0xdac17f958d2ee523a2206206994597c13d831ec7',
    value: 12.5, valueExact: '12.5', timeMs: 1700000000000, txHash: hash(1), sourceType: 'csv', sourceProvider: 'csv', logIndex: '4' },
  { id: 'e2', datasetId: 2, from: `base:${A}`, to: `base:${B}`, chainCode: 'evm', networkKey: 'base', token: 'ETH', valueExact: '0.000001',
    timeMs: 1700000001000, txHash: hash(2), operationOrder: 3, changeLikely: true, changeConfidence: 1, changeReason: 'change' },
  { id: 'e3', from: A, to: B, token: 'USDC', valueExact: '100', valueDecimals: 6, txHash: hash(3), operation: { operationId: 'src-op-9', confidence: 0.4 } },
  { id: 't1', from: TRON_A, to: TRON_B, chainCode: 'tron', networkKey: 'tron', token: 'TRX', valueExact: '7', timeMs: 1700000002000,
    txHash: 'ab'.repeat(32), sourceProvider: 'tronscan', txIndex: '1_2' },
  { id: 'b1', from: BTC_A, to: BTC_B, chainCode: 'bitcoin', token: 'BTC', valueExact: '0.5', txHash: 'cd'.repeat(32), bitcoinInputCount: 2,
    bitcoinOutputCount: 3, fromClusterMembers: [BTC_A, BTC_B], fromClusterLabel: 'Wallet', coinJoinLikely: true, coinJoinReason: 'equal outputs',
    bitcoinImportCluster: true, bitcoinImportClusterReason: 'inputs', opReturnPayloads: [{ outputIndex: 1, dataHex: '68656c6c6f' }] },
  { id: 'x1', from: XRP_A, to: XRP_B, chainCode: 'xrp', token: 'XRP', valueExact: '25', sourceTag: 12, destinationTag: '77', memo: 'invoice 4',
    txHash: 'EF'.repeat(32) },
  { id: 's1', from: SOL_A, to: SOL_B, chainCode: 'solana', token: 'SOL', valueExact: '1.25', txHash: '5'.repeat(88), operationId: 'native:outer:2:',
    sourceProvider: 'alchemy', fetchedAt: '2024-01-01T00:00:00.000Z' },
  { id: 'n1', from: A, to: B, chainCode: 'evm', token: 'WETH', txHash: hash(4), value: 'not a number', direction: 'out' },
];

// Changes to one field of a stored record: kept values, other types, blanks, legacy spellings.
const PERTURB = [
  ['deleted', (r, k) => { delete r[k]; }],
  ['null', (r, k) => { r[k] = null; }],
  ['as text', (r, k) => { if (typeof r[k] === 'number' || typeof r[k] === 'boolean') r[k] = String(r[k]); }],
  ['padded', (r, k) => { if (typeof r[k] === 'string') r[k] = ` ${r[k]} `; }],
  ['upper case', (r, k) => { if (typeof r[k] === 'string') r[k] = r[k].toUpperCase(); }],
  ['moved last', (r, k) => { const v = r[k]; delete r[k]; r[k] = v; }],
];

function storedForms(page) {
  const normalized = page.fn('normalizeTransactionRecords')(JSON.parse(JSON.stringify(SOURCES)));
  assert.equal(normalized.length, SOURCES.length);
  return JSON.parse(JSON.stringify(normalized));
}

test('stored records load exactly as the general normaliser loads them', () => {
  const page = loadSnapshotPage();
  // Parsed in the page's realm, as the loader parses a snapshot.
  const pageCopy = (value) => page.fn('JSON').parse(JSON.stringify(value));
  const normalize = page.fn('normalizeTransactionRecords');
  const stored = storedForms(page);
  assert.deepEqual(normalize(JSON.parse(JSON.stringify(stored))), referenceRecords(page, JSON.parse(JSON.stringify(stored))));
  const given = pageCopy(stored);
  const inPlace = normalize(given, { reuseStoredRecords: true });
  assert.deepEqual(inPlace, referenceRecords(page, JSON.parse(JSON.stringify(stored))));
  assert.equal(inPlace[0], given[0], 'a stored-form record given away is kept, not copied');

  const cases = [];
  for (const record of stored) {
    for (const key of Object.keys(record)) {
      for (const [name, change] of PERTURB) cases.push([`${record.id}.${key} ${name}`, record, (r) => change(r, key)]);
    }
    for (const key of Object.keys(record.operation)) {
      for (const [name, change] of PERTURB) cases.push([`${record.id}.operation.${key} ${name}`, record, (r) => change(r.operation, key)]);
    }
    for (const key of ['asset', 'amount', 'source']) {
      for (const inner of Object.keys(record.operation[key])) {
        for (const [name, change] of PERTURB.slice(0, 4)) cases.push([`${record.id}.operation.${key}.${inner} ${name}`, record, (r) => change(r.operation[key], inner)]);
      }
    }
  }
  const legacy = [
    ['memo spelled memoText', (r) => { r.memoText = 'legacy memo'; }],
    ['tag spelled fromTag', (r) => { r.fromTag = '55'; }],
    ['network key "network"', (r) => { r.network = 'polygon'; }],
    ['an extra operation key', (r) => { r.operation.tokenAddress = '0x9999999999999999999999999999999999999999'; }],
    ['operation as a list', (r) => { r.operation = [r.operation]; }],
    ['operation as text', (r) => { r.operation = 'op'; }],
    ['amount as text', (r) => { r.operation.amount = '5.5'; }],
    ['addresses only in node ids', (r) => { r.fromAddress = ''; r.toAddress = ''; }],
    ['upper-case node ids', (r) => { r.from = r.from.toUpperCase(); r.fromNodeId = r.fromNodeId.toUpperCase(); }],
    ['amount with a thousands comma', (r) => { r.valueExact = '1,234.50'; r.operation.amount.exact = ''; }],
    ['negative zero amount', (r) => { r.valueExact = '-0'; r.operation.amount.exact = '-0'; }],
    ['time as text', (r) => { r.timeMs = '2024-03-01T10:00:00Z'; r.operation.timestampMs = null; }],
    ['order only from the row index', (r) => { r.txIndex = '5'; r.logIndex = ''; r.operation.operationOrder = null; r.operation.operationId = 'custom'; }],
    ['memo with control characters', (r) => { r.memo = 'pay\u0007 me\u0000'; }],
    ['confidence out of range', (r) => { r.operation.confidence = -0.5; }],
    ['confidence as text', (r) => { r.operation.confidence = '0.3'; }],
    ['cluster members with repeats and blanks', (r) => { r.fromClusterMembers = [r.fromAddress, '', r.fromAddress, ` ${r.toAddress} `]; }],
    ['op-return payloads to sort and decode', (r) => { r.opReturnPayloads = [{ outputIndex: 3, hex: '0x6869' }, { outputIndex: 0, text: 'zz' }]; }],
  ];
  for (const record of stored) {
    for (const [name, change] of legacy) cases.push([`${record.id} ${name}`, record, change]);
  }
  for (const [name, record, change] of cases) {
    const element = JSON.parse(JSON.stringify(record));
    change(element);
    const list = [element, JSON.parse(JSON.stringify(record))];
    const expected = referenceRecords(page, JSON.parse(JSON.stringify(list)));
    // Copied, and normalised in place when the caller gives its parsed elements away; the key
    // order is part of the result (it is the order the snapshot writes).
    for (const options of [undefined, { reuseStoredRecords: true }]) {
      const loaded = normalize(pageCopy(list), options);
      assert.deepEqual(loaded, expected, `${name} ${JSON.stringify(options)}`);
      assert.equal(JSON.stringify(loaded), JSON.stringify(expected), `${name} ${JSON.stringify(options)}: key order`);
    }
  }
});

test('ids repaired across a list are the same either way, and nothing of the input is shared', () => {
  const page = loadSnapshotPage();
  const normalize = page.fn('normalizeTransactionRecords');
  const stored = storedForms(page);
  const list = [...stored, ...stored, { ...stored[0], id: '' }, { ...stored[1], id: 'tx:1:0' }].map((r) => JSON.parse(JSON.stringify(r)));
  const loaded = normalize(list);
  assert.deepEqual(loaded, referenceRecords(page, JSON.parse(JSON.stringify(list))));
  const inputs = new Set();
  const walk = (value) => {
    if (!value || typeof value !== 'object') return;
    inputs.add(value);
    for (const inner of Object.values(value)) walk(inner);
  };
  walk(list);
  const shared = [];
  const check = (value, path) => {
    if (!value || typeof value !== 'object') return;
    if (inputs.has(value)) shared.push(path);
    for (const [key, inner] of Object.entries(value)) check(inner, `${path}.${key}`);
  };
  check(loaded, 'loaded');
  assert.deepEqual(shared, []);
});

test('a project loads into the same state either way', async () => {
  const make = async (reference) => {
    const page = loadSnapshotPage();
    if (reference) page.context.normalizeTransactionRecords = (raw) => referenceRecords(page, raw);
    return page;
  };
  const source = await make(false);
  const stored = storedForms(source);
  stored[2].value = '7';
  delete stored[3].memo;
  stored[4].memoText = 'old key';
  const doc = JSON.parse(source.fn('serializeWorkspaceSnapshot')());
  doc.transactions = stored;
  const text = JSON.stringify(doc);
  const states = [];
  for (const reference of [false, true]) {
    const page = await make(reference);
    page.fn('loadProjectFromJson')(text, { silent: true });
    states.push(stateFingerprint(page, { skip: ['importedAt'] }));
    states.push(page.fn('serializeWorkspaceSnapshot')());
  }
  assert.equal(states[0], states[2]);
  assert.equal(states[1], states[3]);
});
