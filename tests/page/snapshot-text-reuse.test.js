'use strict';
// The workspace snapshot reuses the records' text while the record list is unchanged; whatever
// changed, the text must stay byte for byte what a plain JSON.stringify of the snapshot writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  loadSnapshotPage, importThreeTransfers, ADDRESS_A: A, ADDRESS_B: B, ADDRESS_C: C, txHashOf: hash,
} = require('./helpers/snapshot-page');

async function importedPage() {
  const page = loadSnapshotPage();
  await importThreeTransfers(page);
  page.state.nodePositions[`ethereum:${A}`] = { x: 1, y: 2 };
  return page;
}

// The snapshot as the writer wrote it before any reuse: one JSON.stringify of the whole object.
function plainWorkspaceText(page) {
  const snapshot = page.fn('buildProjectSnapshotObject')({
    includeLabels: false, includeCsvLabels: false, includeAppearance: false, includeAttributionEvidencePackage: false,
  });
  return JSON.stringify(snapshot);
}

const CHANGES = [
  ['a time-window step', (s) => { s.settings.timeFilterEnabled = true; s.settings.timeEndPct = 42.5; }],
  ['a stored position and a hidden node', (s) => { s.nodePositions[`ethereum:${B}`] = { x: -3, y: 9.25 }; s.hiddenNodes[`ethereum:${C}`] = { deletedAt: '', reason: 'user-delete' }; }],
  ['a record appended to the same list', (s, page) => {
    const copy = page.fn('normalizeTransactionRecords')([{ ...JSON.parse(JSON.stringify(s.transactions[0])), id: 'extra', txHash: hash(9) }])[0];
    s.transactions.push(copy);
  }],
  ['a record replaced in place in the list', (s) => { s.transactions[1] = { ...s.transactions[1], memo: 'replaced' }; }],
  ['an operation upgraded on a kept record', (s, page) => {
    s.transactions[0].logIndex = '7';
    page.fn('rebuildCanonicalOperationAfterIndexChange')(s.transactions[0]);
  }],
  ['a record removed and another added (same length)', (s) => { s.transactions.splice(0, 1); s.transactions.push({ id: 'raw', from: A, to: B }); }],
  ['a new record list', (s) => { s.transactions = s.transactions.slice().reverse(); }],
  ['no records at all', (s) => { s.transactions = []; }],
];

test('the workspace snapshot text equals a plain stringify before and after each change', async () => {
  for (const [name, change] of CHANGES) {
    const page = await importedPage();
    const serialize = page.fn('serializeWorkspaceSnapshot');
    assert.equal(serialize(), plainWorkspaceText(page), `${name}: before`);
    // A second write with nothing changed takes the kept records' text.
    assert.equal(serialize(), plainWorkspaceText(page), `${name}: unchanged`);
    change(page.state, page);
    assert.equal(serialize(), plainWorkspaceText(page), `${name}: after`);
    assert.equal(serialize(), plainWorkspaceText(page), `${name}: after, again`);
  }
});

// A write whose content equals a recent text's hands back that very text (its parts show it):
// readers then find it unchanged without comparing megabytes. Never across other records.
const RETURNS = [
  { name: 'a change undone by hand', reuses: true, change: (s) => { s.hiddenNodes[`ethereum:${B}`] = { deletedAt: '', reason: 'x' }; }, revert: (s) => { delete s.hiddenNodes[`ethereum:${B}`]; } },
  { name: 'two changes, both undone', reuses: true, change: (s) => { s.nodePositions[`ethereum:${C}`] = { x: 5, y: 6 }; s.settings.timeEndPct = 12; }, revert: (s) => { delete s.nodePositions[`ethereum:${C}`]; s.settings.timeEndPct = 100; } },
  { name: 'a new record list with the same records', reuses: false, change: (s) => { s.transactions = s.transactions.slice(); }, revert: () => {} },
  { name: 'a record replaced by an equal copy', reuses: false, change: (s) => { s.transactions[0] = { ...s.transactions[0] }; }, revert: () => {} },
];

test('a write of content seen just before hands back that text, only over the same records', async () => {
  for (const row of RETURNS) {
    const page = await importedPage();
    const serialize = page.fn('serializeWorkspaceSnapshot');
    const partsOf = page.fn('snapshotTextParts');
    page.state.settings.timeEndPct = 100;
    const first = serialize();
    const firstParts = partsOf(first);
    row.change(page.state, page);
    const changed = serialize();
    row.revert(page.state, page);
    const back = serialize();
    assert.equal(back, plainWorkspaceText(page), `${row.name}: text`);
    assert.equal(partsOf(back) === firstParts, row.reuses, `${row.name}: the earlier text comes back`);
    assert.equal(page.fn('escapedSnapshotTextFromParts')(back), JSON.stringify(back).slice(1, -1), `${row.name}: escaped`);
    if (row.reuses) {
      // And the changed state's text, too, once it is written again.
      row.change(page.state, page);
      assert.equal(partsOf(serialize()), partsOf(changed), `${row.name}: the changed text comes back`);
    }
  }
});

test('a load that keeps the live records still finds the recent texts it may write again', async () => {
  const page = await importedPage();
  const serialize = page.fn('serializeWorkspaceSnapshot');
  const partsOf = page.fn('snapshotTextParts');
  const load = (text) => page.fn('loadProjectFromJson')(text, { silent: true });
  // From a loaded state on, so every text is what a load of it writes back.
  load(serialize());
  const first = serialize();
  const firstParts = partsOf(first);
  page.state.hiddenNodes[`ethereum:${B}`] = { deletedAt: '', reason: 'x' };
  const second = serialize();
  const secondParts = partsOf(second);
  load(first);
  assert.equal(partsOf(serialize()), firstParts, 'back to the first text');
  load(second);
  assert.equal(partsOf(serialize()), secondParts, 'and to the second');
  assert.equal(serialize(), plainWorkspaceText(page));
});

test('a load and a clear never leave the previous records\' text behind', async () => {
  const page = await importedPage();
  const serialize = page.fn('serializeWorkspaceSnapshot');
  const first = serialize();
  const other = await importedPage();
  other.state.transactions[0].memo = 'note';
  const otherText = JSON.stringify({ ...JSON.parse(other.fn('serializeWorkspaceSnapshot')()) });
  page.fn('loadProjectFromJson')(otherText, { silent: true });
  assert.equal(serialize(), plainWorkspaceText(page));
  assert.notEqual(serialize(), first);
  page.fn('clearProjectData')({});
  assert.equal(serialize(), plainWorkspaceText(page));
  assert.deepEqual(JSON.parse(serialize()).transactions, []);
});

test('the pretty project file is written as before', async () => {
  const page = await importedPage();
  page.fn('serializeWorkspaceSnapshot')();
  const snapshot = page.fn('buildProjectSnapshotObject')({
    includeLabels: true, includeCsvLabels: true, includeAppearance: true, includeAttributionEvidencePackage: true,
  });
  assert.equal(page.fn('serializeProject')({ pretty: true }), JSON.stringify(snapshot, null, 2));
});

// A load of a snapshot whose records are, text for text, the live ones keeps the live record
// objects; any other text is read in full. Either way the state equals a load in a fresh page.
const LOADS = [
  { name: 'records unchanged (an undo of a hide)', keeps: true, text: (live) => live },
  { name: 'one record changed', keeps: false, text: (live) => live.replace('"memo":""', '"memo":"changed"') },
  { name: 'pretty text', keeps: false, text: (live) => JSON.stringify(JSON.parse(live), null, 2) },
  {
    name: 'the live records under a nested "transactions" key, other records at the top',
    keeps: false,
    text: (live, records) => live
      .replace('"memo":""', '"memo":"changed"')
      .replace('"settings":{', `"settings":{"transactions":${records},`),
  },
];

test('a load keeps the live record objects only when their text is the loaded one', async () => {
  const { stateFingerprint } = require('./helpers/snapshot-page');
  for (const row of LOADS) {
    const page = await importedPage();
    const live = page.fn('serializeWorkspaceSnapshot')();
    const records = JSON.stringify(page.state.transactions);
    const before = page.state.transactions.slice();
    const text = row.text(live, records);
    if (!row.keeps) assert.notEqual(text, live, `${row.name}: the row changes the text`);
    page.state.hiddenNodes[`ethereum:${B}`] = { deletedAt: '', reason: 'user-delete' };
    page.fn('loadProjectFromJson')(text, { silent: true });
    assert.equal(page.state.transactions.every((tx, i) => tx === before[i]), row.keeps, `${row.name}: same objects`);
    assert.equal(JSON.stringify(page.state.hiddenNodes), '{}', `${row.name}: the other keys come from the text`);

    const fresh = loadSnapshotPage();
    fresh.fn('loadProjectFromJson')(text, { silent: true });
    const skip = ['persistenceMetrics', 'timings'];
    assert.equal(stateFingerprint(page, { skip }), stateFingerprint(fresh, { skip }), `${row.name}: as a fresh load`);
    assert.equal(page.fn('serializeWorkspaceSnapshot')(), plainWorkspaceText(page), `${row.name}: text after the load`);
  }
});

// A workspace of many records, so the records' text spans several kept pieces.
async function largePage(count) {
  const page = await importedPage();
  const normalize = page.fn('normalizeTransactionRecords');
  const model = JSON.parse(JSON.stringify(page.state.transactions[0]));
  const extra = [];
  for (let i = 0; i < count; i += 1) {
    // Texts that escape differently: quotes, backslashes, line separators, non-Latin letters.
    extra.push({ ...model, id: `bulk-${i}`, txHash: hash(100 + i), memo: i % 7 ? `m${i}` : `"q" \\ \u2028 Ω ${i}` });
  }
  page.state.transactions.push(...normalize(extra));
  return page;
}

const BULK_CHANGES = [
  ['records appended past a piece boundary', (s, page) => {
    const copy = JSON.parse(JSON.stringify(s.transactions[5]));
    s.transactions.push(...page.fn('normalizeTransactionRecords')([300, 301, 302].map((n) => ({ ...copy, id: `more-${n}`, txHash: hash(5000 + n) }))));
  }],
  ['a record replaced in the first piece', (s) => { s.transactions[3] = { ...s.transactions[3], memo: 'first piece' }; }],
  ['a record replaced in the last piece', (s) => { s.transactions[s.transactions.length - 1] = { ...s.transactions[s.transactions.length - 1], memo: 'last' }; }],
  ['an operation upgraded in a middle piece', (s, page) => {
    s.transactions[400].logIndex = '3';
    page.fn('rebuildCanonicalOperationAfterIndexChange')(s.transactions[400]);
  }],
  ['a record removed from the front, shifting every piece', (s) => { s.transactions.splice(0, 1); }],
  ['records cut down to within one piece', (s) => { s.transactions.length = 10; }],
];

test('a list of many records is written in pieces, byte for byte a plain stringify, after each change', async () => {
  for (const [name, change] of BULK_CHANGES) {
    const page = await largePage(700);
    const serialize = page.fn('serializeWorkspaceSnapshot');
    assert.equal(serialize(), plainWorkspaceText(page), `${name}: before`);
    change(page.state, page);
    assert.equal(serialize(), plainWorkspaceText(page), `${name}: after`);

    // Pieces made ahead in slices that each stop after one new piece give the same text.
    const sliced = await largePage(700);
    sliced.fn('serializeWorkspaceSnapshot')();
    change(sliced.state, sliced);
    const prepare = sliced.fn('prepareSerializedTransactionsText');
    const ready = sliced.fn('serializedTransactionsTextReady');
    assert.equal(ready(sliced.state.transactions), false, `${name}: not ready before the slices`);
    while (!prepare(sliced.state.transactions, 0));
    const text = sliced.fn('serializeWorkspaceSnapshot')();
    assert.equal(text, plainWorkspaceText(sliced), `${name}: after slices`);
    assert.equal(sliced.fn('escapedSnapshotTextFromParts')(text), JSON.stringify(text).slice(1, -1), `${name}: escaped pieces after slices`);
    assert.equal(ready(sliced.state.transactions), true, `${name}: ready once written`);
    assert.equal(prepare(sliced.state.transactions, 0), true, `${name}: nothing left to make`);
  }
});

test('the escaped snapshot built from its pieces is JSON.stringify\'s, and only for the last text written', async () => {
  const page = await largePage(600);
  const serialize = page.fn('serializeWorkspaceSnapshot');
  const fromParts = page.fn('escapedSnapshotTextFromParts');
  const first = serialize();
  assert.equal(fromParts(first), JSON.stringify(first).slice(1, -1));
  page.state.transactions[2] = { ...page.state.transactions[2], memo: 'line\nbreak \ud800 lone' };
  // The pieces still describe the text written before the change.
  assert.equal(fromParts(first), JSON.stringify(first).slice(1, -1));
  const second = serialize();
  assert.equal(fromParts(first), null, 'a text no longer the last written is not built from pieces');
  assert.equal(fromParts(second), JSON.stringify(second).slice(1, -1));
  assert.equal(fromParts(`${second} `), null);
  // Parts beside the records escaped one by one, kept while their text stays: a note that
  // escapes in every way, then a change of another part, then of the note.
  page.state.nodeNotes[`ethereum:${A}`] = '"quoted" \\ back \u2028 sep \ud800 lone \t tab Ω';
  for (const change of [() => {}, (s) => { s.nodePositions[`ethereum:${B}`] = { x: 7, y: 8 }; }, (s) => { s.nodeNotes[`ethereum:${A}`] += ' \u2029'; }]) {
    change(page.state);
    const text = serialize();
    assert.equal(fromParts(text), JSON.stringify(text).slice(1, -1));
  }
  page.fn('clearProjectData')({});
  assert.equal(fromParts(second), null, 'a clear forgets the pieces');
});

// CSV rows between the three addresses, each with its own hash and time.
function bulkCsv(from, count) {
  const lines = ['from,to,value,token,hash,timestamp'];
  const pick = [A, B, C];
  for (let i = from; i < from + count; i += 1) {
    const day = String(1 + (i % 28)).padStart(2, '0');
    lines.push(`${pick[i % 3]},${pick[(i + 1) % 3]},${(i % 97) + 0.5},${i % 2 ? 'USDT' : 'ETH'},${hash(1000 + i)},2024-02-${day}T00:00:${String(i % 60).padStart(2, '0')}Z`);
  }
  return `${lines.join('\n')}\n`;
}

test('appends through the import write the text a plain stringify writes, from kept and new pieces', async () => {
  const page = loadSnapshotPage();
  const run = async (mode, csv) => {
    const parsed = page.fn('parseCsvRecords')(csv);
    const pending = { mode, fileName: `${mode}.csv`, sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) };
    await page.fn('importParsedCsv')(pending, { ...pending.mapping, chainCode: 'evm', networkKey: 'ethereum' });
  };
  await run('replace', bulkCsv(0, 600));
  const serialize = page.fn('serializeWorkspaceSnapshot');
  assert.equal(serialize(), plainWorkspaceText(page));
  const kept = page.state.transactions.slice();
  for (const [from, count] of [[600, 300], [900, 1], [901, 255]]) {
    await run('append', bulkCsv(from, count));
    assert.equal(page.state.transactions.length, from + count);
    assert.ok(kept.every((tx, i) => page.state.transactions[i] === tx), 'the earlier records stay the same objects');
    const text = serialize();
    assert.equal(text, plainWorkspaceText(page), `after appending ${count}`);
    assert.equal(page.fn('escapedSnapshotTextFromParts')(text), JSON.stringify(text).slice(1, -1), `escaped after appending ${count}`);
  }
});

// An earlier text whose parts are known finds the records' place from them, not by reading the
// text: it must decide as the reading does, over records changed in every way.
const LATER_RECORDS = [
  { name: 'the same record list', keeps: true, change: () => {} },
  { name: 'an equal copy of the list', keeps: true, change: (s) => { s.transactions = s.transactions.slice(); } },
  { name: 'a record appended', keeps: false, change: (s) => { s.transactions.push({ ...s.transactions[0], id: 'extra', txHash: hash(9) }); } },
  { name: 'a record removed', keeps: false, change: (s) => { s.transactions = s.transactions.slice(1); } },
  { name: 'a record of the same length changed', keeps: false, change: (s) => { s.transactions[0] = { ...s.transactions[0], memo: 'b' }; }, before: (s) => { s.transactions[0] = { ...s.transactions[0], memo: 'a' }; } },
];

test('an earlier text keeps the live records exactly when reading it would', async () => {
  for (const row of LATER_RECORDS) {
    const page = await importedPage();
    if (row.before) row.before(page.state);
    page.state.settings.timeEndPct = 30;
    const serialize = page.fn('serializeWorkspaceSnapshot');
    const text = serialize();
    const parts = page.fn('snapshotTextParts')(text);
    assert.ok(parts, `${row.name}: parts`);
    row.change(page.state, page);
    page.state.settings.timeEndPct = 70;
    serialize();
    const parse = page.fn('parseSnapshotKeepingLiveRecords');
    const byParts = parse(text, parts);
    const byReading = parse(text, null);
    assert.equal(Boolean(byParts), row.keeps, `${row.name}: kept by the parts`);
    assert.equal(Boolean(byReading), row.keeps, `${row.name}: kept by reading`);
    if (row.keeps) assert.deepEqual(byParts.parsed, byReading.parsed, `${row.name}: the same document`);
  }
});
