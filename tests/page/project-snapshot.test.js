'use strict';
// Project snapshots: the three written forms, loading them back, migration of older documents,
// refusal of bad documents with `state` untouched, and the per-key normalisers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSnapshotPage, stateFingerprint } = require('./helpers/snapshot-page');

const A = '0x1111111111111111111111111111111111111111';
const B = '0x2222222222222222222222222222222222222222';
const C = '0x3333333333333333333333333333333333333333';
const plain = (value) => JSON.parse(JSON.stringify(value));
// What makes a transfer the same transfer; the record normaliser may add derived fields.
const TX_FIELDS = ['id', 'datasetId', 'from', 'to', 'fromAddress', 'toAddress', 'fromNodeId', 'toNodeId', 'token', 'value',
  'valueExact', 'timeMs', 'txHash', 'chain', 'chainCode', 'networkKey', 'sourceType'];
const txCore = (list) => list.map((tx) => Object.fromEntries(TX_FIELDS.map((k) => [k, tx[k]])));
const hash = (n) => `0x${String(n).padStart(64, '0')}`;

async function importCsv(page, csv, fileName = 'case.csv') {
  const parsed = page.fn('parseCsvRecords')(csv);
  const pending = { mode: 'replace', fileName, sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) };
  return page.fn('importParsedCsv')(pending, { ...pending.mapping, chainCode: 'evm', networkKey: 'ethereum' });
}

const CSV = `from,to,value,token,hash,timestamp,from label\n${A},${B},1.5,USDT,${hash(1)},2024-01-02T03:04:05Z,Exchange\n${B},${C},0.25,ETH,${hash(2)},2024-01-03T00:00:00Z,\n${A},${C},7,USDT,${hash(3)},2024-01-04T00:00:00Z,Exchange\n`;

async function importedPage() {
  const page = loadSnapshotPage();
  await importCsv(page, CSV);
  const s = page.state;
  const ids = [`ethereum:${A}`, `ethereum:${B}`];
  s.nodePositions[ids[0]] = { x: 10.5, y: -4 };
  s.nodeStyleOverrides[ids[0]] = { size: 12, shape: 'star', color: '#aa00cc' };
  s.edgeStyleOverrides[`ethereum:${A}->ethereum:${B}`] = { color: '#112233' };
  s.hiddenNodes[`ethereum:${C}`] = { deletedAt: '2024-02-01T00:00:00.000Z', reason: 'user-delete' };
  s.labels[`ethereum:${B}`] = 'Suspect';
  s.tokenPalette.USDT = '#00ff00';
  s.customElements.push(
    { id: 'el-1', type: 'rectangle', x: 1, y: 2, width: 80, height: 40, strokeColor: '#3f6fe8', strokeWidth: 2 },
    { id: 'el-2', type: 'image', x: 5, y: 6, width: 50, height: 50, imageSrc: 'data:image/png;base64,AAAA', imagePath: 'assets/images/a.png', imageMimeType: 'image/png', imageName: 'a.png' },
  );
  s.meta.nextCustomElementId = 3;
  s.view.scale = 1.5; s.view.panX = 20; s.view.panY = -30;
  return page;
}

const FULL_KEYS = ['version', 'projectName', 'settings', 'datasets', 'transactions', 'clusterLabels', 'nodeNotes', 'reportDraft',
  'manualNodes', 'nodeChains', 'nodeNetworks', 'customElements', 'nodePositions', 'nodeStyleOverrides', 'edgeStyleOverrides',
  'hiddenNodes', 'hiddenEdgeRules', 'hiddenTransactions', 'tokenPalette', 'attributionState', 'view', 'meta'];

const PACKAGE_KEY = ['attributionEvidencePackage'];

test('the three forms carry their keys in order and never inline stored images', async () => {
  const page = await importedPage();
  const forms = [
    ['project file', page.fn('serializeProject')({ pretty: true }), [...FULL_KEYS, 'labels', 'csvLabels', ...PACKAGE_KEY], true],
    ['package', page.fn('serializeProject')({ pretty: true, includeAppearance: false }), [...FULL_KEYS, 'labels', 'csvLabels', ...PACKAGE_KEY], false],
    ['workspace', page.fn('serializeWorkspaceSnapshot')(), FULL_KEYS, false],
  ];
  for (const [name, text, keys, appearance] of forms) {
    const doc = JSON.parse(text);
    assert.deepEqual(Object.keys(doc), keys, name);
    assert.equal('theme' in doc.settings, appearance, `${name}: theme`);
    assert.equal(Object.keys(doc.settings).length, appearance ? 19 : 14, `${name}: settings`);
    assert.deepEqual(doc.attributionState, { schemaVersion: 1, subjects: {} });
    const image = doc.customElements.find((el) => el.type === 'image');
    assert.equal(image.imagePath, 'assets/images/a.png', name);
    assert.equal('imageSrc' in image, false, `${name}: image data left out`);
    assert.equal(text.includes('\n  "version"'), name !== 'workspace', `${name}: indentation`);
  }
  assert.equal(page.state.customElements[1].imageSrc, 'data:image/png;base64,AAAA', 'serialising leaves the live element alone');
});

test('a project built by a CSV import survives save and load', async () => {
  const page = await importedPage();
  const text = page.fn('serializeProject')({ pretty: true });
  const before = plain({
    transactions: txCore(page.state.transactions), datasets: page.state.datasets, nodePositions: page.state.nodePositions,
    nodeStyleOverrides: page.state.nodeStyleOverrides, edgeStyleOverrides: page.state.edgeStyleOverrides,
    hiddenNodes: page.state.hiddenNodes, labels: page.state.labels, csvLabels: page.state.csvLabels,
    nodeChains: page.state.nodeChains, nodeNetworks: page.state.nodeNetworks, tokenPalette: page.state.tokenPalette,
  });
  assert.equal(before.transactions.length, 3);
  // The import leaves the dataset's network out; loading fills it in as empty.
  before.datasets = before.datasets.map((d) => ({ networkKey: '', ...d }));

  const fresh = loadSnapshotPage();
  fresh.fn('loadProjectFromJson')(text, { silent: true });
  const after = plain({
    transactions: txCore(fresh.state.transactions), datasets: fresh.state.datasets, nodePositions: fresh.state.nodePositions,
    nodeStyleOverrides: fresh.state.nodeStyleOverrides, edgeStyleOverrides: fresh.state.edgeStyleOverrides,
    hiddenNodes: fresh.state.hiddenNodes, labels: fresh.state.labels, csvLabels: fresh.state.csvLabels,
    nodeChains: fresh.state.nodeChains, nodeNetworks: fresh.state.nodeNetworks, tokenPalette: fresh.state.tokenPalette,
  });
  assert.deepEqual(after, before);
  assert.deepEqual(plain(fresh.state.view).scale, 1.5);
  assert.equal(fresh.state.meta.totalRows, 3);
  assert.equal(fresh.state.customElements.length, 2);
  // Once loaded, saving and loading again is a fixed point.
  const second = fresh.fn('serializeProject')({ pretty: true });
  const third = loadSnapshotPage();
  third.fn('loadProjectFromJson')(second, { silent: true });
  assert.equal(third.fn('serializeProject')({ pretty: true }), second);
});

test('load options decide which shared parts a document may replace', async () => {
  const doc = { version: 5, labels: { [`ethereum:${A}`]: 'From file' }, csvLabels: { [`ethereum:${B}`]: 'Imported' }, settings: { theme: 'dark', fontSize: 'large', showGrid: true, autoSaveWorkspace: false } };
  const cases = [
    ['replace', {}, { [`ethereum:${A}`]: 'From file' }, { [`ethereum:${B}`]: 'Imported' }, 'dark', false],
    ['preserve labels', { preserveLabels: true, preserveCsvLabels: true }, { [`ethereum:${C}`]: 'Mine' }, { [`ethereum:${C}`]: 'Old import' }, 'dark', false],
    ['merge labels', { preserveLabels: true, mergeLabels: true, preserveTheme: true, preserveGeneralSettings: true }, { [`ethereum:${C}`]: 'Mine', [`ethereum:${A}`]: 'From file' }, { [`ethereum:${B}`]: 'Imported' }, 'light', true],
  ];
  for (const [name, options, labels, csvLabels, theme, autoSave] of cases) {
    const page = loadSnapshotPage();
    page.state.labels = { [`ethereum:${C}`]: 'Mine' };
    page.state.csvLabels = { [`ethereum:${C}`]: 'Old import' };
    page.fn('loadProjectFromJson')(JSON.stringify(doc), { ...options, silent: true });
    assert.deepEqual(plain(page.state.labels), labels, name);
    assert.deepEqual(plain(page.state.csvLabels), csvLabels, name);
    assert.equal(page.state.settings.theme, theme, name);
    assert.equal(page.state.settings.autoSaveWorkspace, autoSave, name);
    assert.equal(page.state.settings.fontSize, 'large', name);
    assert.equal(page.state.settings.showGrid, true, name);
  }
});

test('older documents migrate to version 5', () => {
  const page = loadSnapshotPage();
  const migrate = page.fn('migrateProjectPayload');
  const tx = { id: 't1', from: A, to: B, fromAddress: A, toAddress: B, chain: 'polygon', value: 1, token: 'USDT', txHash: hash(9) };
  const v1 = { transactions: [tx], tavloLabels: { x: 1 }, attributionState: { schemaVersion: 1, subjects: { junk: {} } }, attributionEvidencePackage: { schemaVersion: 2 } };
  const cases = [
    ['version 1 without meta, settings or hidden maps', v1],
    ['unreadable version counts as 1', { ...v1, version: 'abc' }],
    ['version 2', { ...v1, version: 2, meta: { nextDatasetId: 4, nextCustomElementId: 1, totalRows: 1, timeMin: null, timeMax: null } }],
    ['version 3', { ...v1, version: 3, settings: { showGrid: true }, hiddenNodes: { [`ethereum:${A}`]: {} }, hiddenEdgeRules: {}, hiddenTransactions: {} }],
    ['version 4', { ...v1, version: 4, nodeNetworks: {}, transactions: [{ ...tx, chainCode: 'evm', networkKey: 'polygon' }] }],
  ];
  for (const [name, doc] of cases) {
    const out = plain(migrate(doc));
    assert.equal(out.version, 5, name);
    if (doc.version === undefined || doc.version === 'abc') assert.equal(typeof out.meta, 'object', name);
    if (doc.version !== 4) assert.equal(typeof out.settings, 'object', name);
    for (const key of ['hiddenNodes', 'hiddenEdgeRules', 'hiddenTransactions', 'nodeNetworks']) {
      if (doc.version !== 4 || key === 'nodeNetworks') assert.equal(typeof out[key], 'object', `${name}: ${key}`);
    }
    assert.equal(out.transactions[0].chainCode, 'evm', name);
    assert.equal(out.transactions[0].networkKey, 'polygon', name);
    assert.deepEqual(out.attributionState, { schemaVersion: 1, subjects: {} }, name);
    assert.equal('attributionEvidencePackage' in out, false, name);
    assert.equal('tavloLabels' in out, false, name);
  }
  assert.deepEqual(plain(migrate(cases[0][1]).meta), { nextDatasetId: 1, nextCustomElementId: 1, totalRows: 1, timeMin: null, timeMax: null });
  assert.equal(migrate(cases[2][1]).meta.nextDatasetId, 4, 'a stored meta is kept');
  assert.equal(migrate(cases[3][1]).settings.showGrid, true, 'stored settings are kept');
  // A version 1 document loads with defaults.
  page.fn('loadProjectFromJson')(JSON.stringify(v1), { silent: true });
  assert.equal(page.state.transactions.length, 1);
  assert.equal(page.state.settings.tracePathLimit, 5);
});

function refusal(page, input, options) {
  const before = stateFingerprint(page);
  let error = null;
  try { page.fn('loadProjectFromJson')(input, options); } catch (e) { error = e; }
  assert.ok(error, 'the document was refused');
  assert.equal(stateFingerprint(page), before, `state changed after: ${error.message}`);
  return error;
}

test('bad documents are refused with their sentence and leave state exactly as it was', async () => {
  const page = await importedPage();
  page.state.attributionEvidence = plain(page.state.attributionEvidence);
  const many = (n, make) => Array.from({ length: n }, (_, i) => make(i));
  const deep = (depth) => {
    // The top object is depth 1, so depth - 2 nested lists under "customElements" hold a value at `depth`.
    let value = 0;
    for (let i = 0; i < depth - 2; i += 1) value = [value];
    return { version: 5, customElements: value };
  };
  const bigMap = (n) => Object.fromEntries(many(n, (i) => [`k${i}`, '#000000']));
  const cases = [
    ['version 6', { version: 6 }, 'Unsupported project version: 6'],
    ['version 0', { version: 0 }, 'Unsupported project version: 0'],
    ['not an object', '[1,2]', 'Invalid project file.'],
    ['a number', '42', 'Invalid project file.'],
    ['JSON syntax error', '{"version": 5,', null],
    ['depth 65', deep(65), 'Project file exceeds the maximum JSON nesting depth of 64.'],
    ['500,001 transactions', { version: 5, transactions: many(500001, () => 0) }, 'Project has too many transactions (500,001).'],
    ['501 datasets', { version: 5, datasets: many(501, () => ({})) }, 'Project has too many datasets (501).'],
    ['5,001 elements', { version: 5, customElements: many(5001, () => ({})) }, 'Project has too many custom elements (5,001).'],
    ['250,001 map entries', { version: 5, tokenPalette: bigMap(125000), nodePositions: bigMap(125001) }, 'Project metadata is too large (250,001 entries).'],
    ['a long project name', { version: 5, projectName: 'x'.repeat(241) }, 'Project name is too long.'],
    ['credential field in settings', { version: 5, settings: { Etherscan_API_Key: 'x' } }, 'Project file contains a protected credential or account field: settings.Etherscan_API_Key.'],
    ['credential field in a record', { version: 5, transactions: [{ id: 1, myapitoken: 'x' }] }, 'Project file contains a protected credential or account field: transactions[0].myapitoken.'],
    ['credential field deep in lists', { version: 5, transactions: [{ id: 1 }, { id: 2, operation: { legs: [[{}, { keyring: 1 }]] } }] }, 'Project file contains a protected credential or account field: transactions[1].operation.legs[0][1].keyring.'],
    ['report field not text', { version: 5, reportDraft: { title: 5 } }, 'Report field title must be text.'],
    ['report title too long', { version: 5, reportDraft: { title: 'x'.repeat(161) } }, 'Report field title is too long.'],
    ['report flag not boolean', { version: 5, reportDraft: { includeGraph: 'yes' } }, 'Report option includeGraph must be true or false.'],
  ];
  for (const [name, doc, message] of cases) {
    const text = typeof doc === 'string' ? doc : JSON.stringify(doc);
    const error = refusal(page, text);
    if (message) assert.equal(error.message, message, name);
    else assert.equal(error.name, 'SyntaxError', name);
  }
  const unsupported = refusal(page, '{"version":6}');
  assert.equal(unsupported.code, 'PROJECT_VERSION_UNSUPPORTED');
  assert.equal(unsupported.detail, 'This app supports project version 5 or earlier.');

  // Size is counted in UTF-16 code units of the text: the limit passes, one more fails.
  const limit = page.eval('PROJECT_MAX_SNAPSHOT_BYTES');
  const padded = (length) => {
    const head = '{"version":5,"projectName":"p","pad":"';
    return `${head}${'é'.repeat(length - head.length - 2)}"}`;
  };
  const validate = page.fn('validateProjectPayload');
  assert.doesNotThrow(() => validate({ version: 5 }, padded(limit)));
  assert.throws(() => validate({ version: 5 }, padded(limit + 1)), { message: 'Project file is too large. Max supported size is 50 MB.' });
  assert.equal(refusal(page, padded(limit + 1)).message, 'Project file is too large. Max supported size is 50 MB.');
});

test('nesting depth 64 passes, cycles are refused, limits are inclusive', () => {
  const page = loadSnapshotPage();
  const check = page.fn('validateImportedPersistedState');
  const nested = (depth) => { let v = 0; for (let i = 1; i < depth; i += 1) v = { a: v }; return v; };
  assert.doesNotThrow(() => check(nested(64)));
  assert.throws(() => check(nested(65), { label: 'Investigation file' }), { message: 'Investigation file exceeds the maximum JSON nesting depth of 64.' });
  const listed = (depth, leaf) => { let v = leaf; for (let i = 1; i < depth; i += 1) v = i % 2 ? [v] : { a: v }; return v; };
  for (const leaf of [null, 'x', 7, true]) {
    assert.doesNotThrow(() => check(listed(64, leaf)), `a ${leaf} leaf at depth 64`);
    assert.throws(() => check(listed(65, leaf)), { message: 'Imported state exceeds the maximum JSON nesting depth of 64.' }, `a ${leaf} leaf at depth 65`);
  }
  for (const root of [null, 'password', 3, []]) assert.doesNotThrow(() => check(root), `root ${JSON.stringify(root)}`);
  const inherited = Object.create({ password: 'only inherited' });
  inherited.name = 'x';
  assert.doesNotThrow(() => check({ settings: inherited }), 'inherited fields are not the document\'s own');
  const cyclic = { a: { b: [] } };
  cyclic.a.b.push(cyclic);
  assert.throws(() => check(cyclic), { message: 'Imported state contains a cyclic object graph.' });
  const shared = { x: 1 };
  assert.doesNotThrow(() => check({ a: shared, b: shared, c: [shared, shared] }), 'shared subtrees are not cycles');
  const validate = page.fn('validateProjectPayload');
  const entries = (n) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`k${i}`, 1]));
  assert.doesNotThrow(() => validate({ nodeNotes: entries(200000), manualNodes: Array(50000).fill('x') }, null));
  assert.throws(() => validate({ nodeNotes: entries(200000), manualNodes: Array(50001).fill('x') }, null), { message: 'Project metadata is too large (250,001 entries).' });
  assert.doesNotThrow(() => validate({ transactions: Array(500000).fill(0), datasets: Array(500).fill(0), customElements: Array(5000).fill(0), projectName: 'x'.repeat(240) }, null));
  assert.throws(() => validate([], null), { message: 'Project file must contain a JSON object.' });
  assert.throws(() => validate({ settings: { password: 1 } }, null, { importLabel: 'Workspace file' }), { message: 'Workspace file contains a protected credential or account field: settings.password.' });
});

test('credential names are refused as field names but load as user data', () => {
  const page = loadSnapshotPage();
  const isProtected = page.fn('isProtectedImportKey');
  const keys = [
    ['Etherscan_API_Key', true], ['myapitoken', true], ['tavlo-api-token', true], ['Account Email', true], ['PASSWORD', true],
    ['authorizationHeader', true], ['userCredentials', true], ['KEYRING', true], ['customApiKey', true],
    ['tokenPalette', false], ['apiKeys', false], ['token', false], ['passwords', false], ['keyId', false],
    // Only ASCII letters count, as in the backend: the Kelvin sign is no "k".
    ['api_\u212Aey', false],
  ];
  for (const [key, expected] of keys) assert.equal(isProtected(key), expected, key);

  const id = `ethereum:${A}`;
  const doc = {
    version: 5,
    labels: { [id]: 'Binance API key' , 'Binance API key': 'x' },
    tokenPalette: { KEYRING: '#ff0000', apikey: '#00ff00' },
    nodePositions: { password: { x: 1, y: 2 } },
    hiddenTransactions: { credential: { reason: 'user-delete' } },
    datasets: [{ id: 1, tokenCounts: { KEYRING: 3 } }],
  };
  page.fn('loadProjectFromJson')(JSON.stringify(doc), { silent: true });
  assert.equal(page.state.labels[id], 'Binance API key');
  assert.equal(page.state.tokenPalette.KEYRING, '#ff0000');
  assert.equal(page.state.datasets[0].tokenCounts.KEYRING, 3);
  const again = JSON.parse(page.fn('serializeProject')());
  assert.equal(again.tokenPalette.KEYRING, '#ff0000');
  // A field inside a user-keyed entry is a field name again.
  assert.throws(() => page.fn('loadProjectFromJson')(JSON.stringify({ version: 5, nodePositions: { [id]: { x: 1, y: 2, apiKey: 'x' } } })),
    { message: `Project file contains a protected credential or account field: nodePositions.${id}.apiKey.` });
});

test('element ids stay unique: the counter rises above every "el-N" id', () => {
  const page = loadSnapshotPage();
  const cases = [
    ['count only', [{ id: 'a', type: 'circle' }, { id: 'b', type: 'circle' }], 1, 3],
    ['id above the count', [{ id: 'el-9', type: 'circle' }], 2, 10],
    ['stored counter already higher', [{ id: 'el-2', type: 'line' }], 40, 40],
    ['non-numeric suffixes ignored', [{ id: 'el-x', type: 'circle' }, { id: 'el-3-2', type: 'circle' }], 1, 3],
  ];
  for (const [name, elements, stored, expected] of cases) {
    page.fn('loadProjectFromJson')({ version: 5, customElements: elements, meta: { nextCustomElementId: stored } }, { silent: true });
    assert.equal(page.state.meta.nextCustomElementId, expected, name);
  }
  page.fn('loadProjectFromJson')({ version: 5, datasets: [{ id: 3 }, { id: 3 }], meta: { nextDatasetId: 2 } }, { silent: true });
  assert.deepEqual(plain(page.state.datasets.map((d) => d.id)), [3, 4]);
  assert.equal(page.state.meta.nextDatasetId, 5);
});

// Each row: a stored label map and what survives a load. A label that differs from every entry
// for the same address, or that still serves other networks, is never dropped.
test('label maps keep every distinct label of an address through a load', () => {
  const page = loadSnapshotPage();
  const normalize = (map) => plain(page.fn('normalizeLabelMap')(map));
  const TRON = 'TN9RRaXkCFtTXRso2GdTZxSxxwufzxLQPP';
  const BTC = '1BoatSLRHtKNngkdXEeobR76b53LETtpyT';
  const XRP = 'rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe';
  const SOL = '7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU';
  const cases = [];
  for (const [chain, address] of [['tron', TRON], ['bitcoin', BTC], ['xrp', XRP], ['solana', SOL]]) {
    const scoped = `${chain}:${address}`;
    cases.push(
      [`${chain}: a bare label beside a different scoped one stays`, { [scoped]: 'X', [address]: 'Y' }, { [scoped]: 'X', [address]: 'Y' }],
      [`${chain}: a bare label repeating the scoped one goes`, { [scoped]: 'X', [address]: 'X' }, { [scoped]: 'X' }],
      [`${chain}: a lone bare label moves to the scoped key`, { [address]: 'Y' }, { [scoped]: 'Y' }],
    );
  }
  cases.push(
    ['evm: a bare label beside the same text on Ethereum stays for the other networks', { [`ethereum:${A}`]: 'X', [A]: 'X' }, { [`ethereum:${A}`]: 'X', [A]: 'X' }],
    ['evm: the same beside a Base entry', { [`base:${A}`]: 'X', [A]: 'X' }, { [`base:${A}`]: 'X', [A]: 'X' }],
    ['evm: a bare label repeating the generic evm entry goes', { [`evm:${A}`]: 'X', [A]: 'X' }, { [`evm:${A}`]: 'X' }],
    ['evm: a bare label beside a different generic one stays', { [`evm:${A}`]: 'X', [A]: 'Y' }, { [`evm:${A}`]: 'X', [A]: 'Y' }],
    ['evm: a lone bare label stays bare', { [A]: 'Y' }, { [A]: 'Y' }],
    ['control characters leave a stored label', { [`evm:${A}`]: 'Hot\u0000 wallet\u007f', [B]: '\u0000\u001b' }, { [`evm:${A}`]: 'Hot wallet' }],
  );
  for (const [name, input, expected] of cases) assert.deepEqual(normalize(input), expected, name);

  // What the user sees: after the load, each network still finds its label.
  const resolve = page.fn('resolveLocalLabel');
  const evm = normalize({ [`ethereum:${A}`]: 'X', [A]: 'X' });
  assert.equal(resolve(evm, A, 'base'), 'X', 'Base falls back to the bare label');
  assert.equal(resolve(evm, A, 'ethereum'), 'X');
  const tron = normalize({ [`tron:${TRON}`]: 'X', [TRON]: 'Y' });
  assert.equal(resolve(tron, TRON), 'X', 'the scoped label wins where both apply');
  assert.equal(normalize(tron)[TRON], 'Y', 'and the bare one survives a second load');
});

test('normalisers drop malformed entries and keep good ones', () => {
  const page = loadSnapshotPage();
  const n = (name, value, ...rest) => plain(page.fn(name)(value, ...rest));
  const idA = `ethereum:${A}`;
  const cases = [
    ['normalizeNodeNotes', { [idA]: '  watch  ', [B]: '', '': 'x', [C]: 5 }, { [idA]: 'watch', [C]: '5' }],
    ['normalizeClusterLabels', { ' c1 ': ' Mixer ', c2: '', [`${'k'.repeat(513)}`]: 'long' }, { c1: 'Mixer' }],
    ['normalizeManualNodes', { [idA]: { addedAt: '2024-01-01', source: 'manual' }, '': {} }, { [idA]: { addedAt: '2024-01-01', source: 'manual' } }],
    ['normalizeNodeChains', { [idA]: 'Ethereum', [B]: 'nowhere', 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7': 'tron' }, { [idA]: 'evm', 'tron:TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7': 'tron' }],
    ['normalizeNodePositions', { [idA]: { x: 1, y: 2 }, [B]: { x: '1', y: 2 }, [C]: { x: Infinity, y: 0 }, z: [] }, { [idA]: { x: 1, y: 2 } }],
    ['normalizeNodeStyleOverrides', { [idA]: { size: 99, shape: 'rectangle', color: '#ABC' }, [B]: { shape: 'blob' }, [C]: { size: 2, color: 'red' } }, { [idA]: { size: 30, shape: 'square', color: '#aabbcc' }, [C]: { size: 4 } }],
    ['normalizeEdgeStyleOverrides', { 'a->b': { color: '#00FF00' }, 'ab': { color: '#000000' }, 'c->d': { color: 'x' } }, { 'a->b': { color: '#00ff00' } }],
    ['normalizeHiddenNodesMap', { [idA]: { deletedAt: 'd', reason: ' user-delete ' }, [B]: 'odd', '': {} }, { [idA]: { deletedAt: 'd', reason: 'user-delete' }, [B]: { deletedAt: '', reason: '' } }],
    ['normalizeHiddenTransactionsMap', { ' id:1 ': { primaryKey: 'p', transactionId: ' 1 ', txHash: ' 0xAB ', reason: 'x' }, '  ': {} }, { 'id:1': { primaryKey: 'p', transactionId: '1', txHash: '0xab', deletedAt: '', reason: 'x' } }],
    ['normalizeTokenPalette', { ' USDT ': '#FFF', '': '#000000', ETH: 'blue' }, { USDT: '#ffffff', UNKNOWN: '#000000' }],
    ['normalizeLabelMap', { [A]: ' Exchange ', 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7': 'Tron hot', [`tron:TNPeeaaFB7K9cmo4uQpcU32zGK8G1NYqeL`]: 'Same', 'TNPeeaaFB7K9cmo4uQpcU32zGK8G1NYqeL': 'Same', [C]: '' }, { [A]: 'Exchange', 'tron:TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7': 'Tron hot', 'tron:TNPeeaaFB7K9cmo4uQpcU32zGK8G1NYqeL': 'Same' }],
  ];
  for (const [name, input, expected] of cases) {
    assert.deepEqual(n(name, input), expected, name);
    assert.deepEqual(n(name, 'not a map'), name === 'normalizeManualNodes' ? {} : {}, `${name} of junk`);
  }
  assert.deepEqual(Object.keys(n('normalizeManualNodes', [idA, 5, ''])), [idA], 'the older list form');
  assert.deepEqual(n('normalizeNodeNetworks', { [`evm:${A}`]: 'base', [`tron:TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7`]: 'tron', x: '' }, {}),
    { [`evm:${A}`]: 'base', 'tron:TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7': 'tron' }, 'an explicitly generic id stays generic');
  assert.deepEqual(n('normalizeNodeChains', { [A.toUpperCase().replace('0X', '0x')]: 'evm', [`base:${B}`]: 'base' }),
    { [A]: 'evm', [`base:${B}`]: 'evm' }, 'a bare EVM alias is not pinned to a network');
  // One stored value under different chain hints gives each entry its own network.
  const TRON = 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7';
  assert.deepEqual(n('normalizeNodeNetworks', { [A]: 'bsc', [TRON]: 'bsc', [`polygon:${B}`]: 'bsc', [C]: 'bsc' }, { [A]: 'evm', [TRON]: 'tron' }),
    { [A]: 'bsc', [`tron:${TRON}`]: 'tron', [`polygon:${B}`]: 'bsc', [C]: 'bsc' }, 'a shared value read under each hint');

  const rules = n('normalizeHiddenEdgeRulesMap', {
    [`${idA}->ethereum:${B}`]: { deletedAt: 'd' },
    [`${idA}->ethereum:${C}::USDT`]: { tokenScoped: true },
    [`${idA}->ethereum:${C}::ETH`]: { tokenScoped: false },
    'no arrow': {},
    '->': {},
  });
  assert.deepEqual(rules, {
    [`${idA}->ethereum:${B}`]: { from: idA, to: `ethereum:${B}`, tokenScoped: false, tokenKey: '', deletedAt: 'd' },
    [`${idA}->ethereum:${C}::USDT`]: { from: idA, to: `ethereum:${C}`, tokenScoped: true, tokenKey: 'USDT', deletedAt: '' },
    [`${idA}->ethereum:${C}`]: { from: idA, to: `ethereum:${C}`, tokenScoped: false, tokenKey: '', deletedAt: '' },
  });

  const datasets = n('normalizeDatasetRecords', [
    { id: 5, name: ' a.csv ', color: '#ABC', rowsTotal: 3.7, rowsValid: -1, tokenCounts: { USDT: 2, ETH: 0, ' ': 1 }, sourceProvider: 'TronScan', networkKey: 'x', sourcePath: '../etc/passwd' },
    { id: 'x' }, 'junk', { id: 5 },
  ]);
  assert.deepEqual(datasets.map((d) => [d.id, d.name, d.color]), [[5, 'a.csv', '#aabbcc'], [6, 'dataset-6.csv', '#f97316'], [7, 'dataset-7.csv', '#34d399']]);
  assert.deepEqual([datasets[0].rowsTotal, datasets[0].rowsValid, datasets[0].tokenCounts, datasets[0].sourceProvider, datasets[0].networkKey, datasets[0].sourcePath],
    [3, 0, { USDT: 2, UNKNOWN: 1 }, 'tronscan', 'tron', '']);

  const elements = n('normalizeCustomElements', [
    { id: 'el-1', type: 'Circle', x: 'a', y: 3 },
    { id: 'el-1', type: 'text', text: '   ' },
    { type: 'image' },
    { type: 'image', imagePath: 'assets\\images\\b.png', mimeType: 'IMAGE/PNG' },
    { type: 'image', imageSrc: 'javascript:alert(1)' },
    { type: 'blob' },
    null,
  ]);
  assert.deepEqual(elements.map((e) => [e.id, e.type, e.x, e.y]), [['el-1', 'circle', 0, 3], ['el-1-2', 'text', 0, 0], ['el-import-3', 'image', 0, 0]]);
  assert.equal(elements[1].text, 'Text');
  assert.deepEqual([elements[2].imagePath, elements[2].imageMimeType], ['assets/images/b.png', 'image/png']);
});

test('report drafts are cleaned and cut, not refused', () => {
  const page = loadSnapshotPage();
  const draft = plain(page.fn('normalizeReportDraft')({ title: ` ${'t'.repeat(170)} `, findings: 'a\r\nb\rc\u0000', includeGraph: false, includeSources: 'no', updatedAt: 'u'.repeat(70) }));
  assert.equal(draft.title.length, 160);
  assert.equal(draft.findings, 'a\nb\nc');
  assert.deepEqual([draft.includeGraph, draft.includeSources, draft.includeEntities], [false, true, true]);
  assert.equal(draft.updatedAt.length, 64);
  assert.equal(page.fn('reportDraftHasContent')({ title: 'only a title' }), false);
  assert.equal(page.fn('reportDraftHasContent')({ findings: ' x ' }), true);
  assert.deepEqual(plain(page.fn('normalizeReportDraft')([1])), plain(page.fn('createDefaultReportDraft')()));
});

test('clearing the project resets every project key but not the shared ledger', async () => {
  const page = await importedPage();
  const ledger = page.state.attributionEvidence;
  page.state.ui.pendingDeleteNodeId = 'x';
  page.fn('clearProjectData')({ preserveLabels: true });
  assert.equal(page.state.transactions.length, 0);
  assert.deepEqual(plain(page.state.csvLabels), {});
  assert.equal(page.state.labels[`ethereum:${B}`], 'Suspect');
  assert.deepEqual(plain(page.state.meta), { nextDatasetId: 1, nextCustomElementId: 1, totalRows: 0, timeMin: null, timeMax: null });
  assert.equal(page.state.view.scale, 1);
  assert.equal(page.state.ui.pendingDeleteNodeId, null);
  assert.equal(page.state.attributionEvidence, ledger);
  page.fn('clearProjectData')({});
  assert.deepEqual(plain(page.state.labels), {});
});

test('clearing one workspace keeps the imported labels every workspace shares', async () => {
  const page = await importedPage();
  const imported = plain(page.state.csvLabels);
  assert.ok(Object.keys(imported).length > 0, 'the fixture imports labels');
  page.fn('clearProjectData')({ preserveLabels: true, preserveCsvLabels: true });
  assert.equal(page.state.transactions.length, 0);
  assert.deepEqual(plain(page.state.csvLabels), imported);
});

// Ids of stored keys are kept from one load to the next only when the key's text alone decides
// them: a generic key follows each document's own network map, however often it was read.
test('a generic node key takes the network of each loaded document, load after load', async () => {
  const page = await importedPage();
  const D = '0x4444444444444444444444444444444444444444';
  const base = JSON.parse(page.fn('serializeWorkspaceSnapshot')());
  const loads = [
    { networks: { [D]: 'base' }, id: `base:${D}` },
    { networks: { [D]: 'polygon' }, id: `polygon:${D}` },
    { networks: {}, id: `evm:${D}` },
    { networks: { [`evm:${D}`]: 'bsc' }, id: `bsc:${D}` },
    { networks: { [D]: 'base' }, id: `base:${D}` },
  ];
  for (const [i, row] of loads.entries()) {
    const doc = {
      ...base,
      nodeNetworks: row.networks,
      nodeStyleOverrides: { [`evm:${D}`]: { color: '#0000ff' }, [`ethereum:${A.toUpperCase().replace('0X', '0x')}`]: { size: 9 } },
    };
    page.fn('loadProjectFromJson')(JSON.stringify(doc), { silent: true });
    assert.deepEqual(plain(page.state.nodeStyleOverrides), { [row.id]: { color: '#0000ff' }, [`ethereum:${A}`]: { size: 9 } }, `load ${i + 1}: styles`);
  }
});
