'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadCsvPage, pendingFrom } = require('./csv-page-fixture');

const MIB = 1024 * 1024;

// A chosen file: its bytes (text or a Buffer) with the size it claims.
function fakeFile(name, content, size = Buffer.byteLength(content)) {
  const blob = new Blob([content]);
  return { name, size, text: () => blob.text(), slice: (start, end) => blob.slice(start, end) };
}

function actionPage(extra = {}) {
  const page = loadCsvPage();
  const opened = [];
  page.context.openMappingModal = (pending) => opened.push(pending);
  Object.assign(page.context, extra);
  const buttons = [{ disabled: false }, { disabled: false }, { disabled: false }];
  const run = async (file, mode = 'replace', workerFailure = null) => {
    const seenDuring = [];
    // Like the worker: handed the chosen file, it reads and parses it and names the delimiter.
    page.context.parseCsvWithWorker = (chosen) => {
      seenDuring.push(buttons.map((b) => b.disabled));
      if (workerFailure) return Promise.reject(new Error(workerFailure));
      return chosen.text().then((text) => ({ ...page.fn('parseCsvRecords')(text), delimiter: page.fn('csvTextDelimiter')(text) }));
    };
    const result = await page.fn('handleCsvFileChosen')(file, mode, buttons);
    return { result, seenDuring, after: buttons.map((b) => b.disabled) };
  };
  return { page, opened, run };
}

const rows = (count) => `from,to\n${'a,b\n'.repeat(count)}`;

test('CSV file choice: limits and failures are reported with the parse context', async () => {
  const cases = [
    ['exactly 25 MiB passes', fakeFile('big.csv', 'from,to\na,b\n', 25 * MIB), null],
    ['one byte more is refused', fakeFile('big.csv', 'from,to\na,b\n', 25 * MIB + 1), 'Import parse error: CSV too large. Max file size is 25 MB.'],
    ['250,000 rows pass', fakeFile('rows.csv', rows(250000)), null],
    ['250,001 rows are refused', fakeFile('rows.csv', rows(250001)), 'Import parse error: CSV has too many rows (250,001). Max supported rows: 250,000.'],
    ['header without rows', fakeFile('empty.csv', 'from,to\n'), 'Import parse error: CSV contains no rows.'],
    ['empty file', fakeFile('empty.csv', ''), 'Import parse error: CSV contains no rows.'],
    ['bare CR line ends', fakeFile('mac.csv', 'from,to\ra,b\r'), 'Import parse error: CSV row 1 ends in a bare carriage return (CR) line break. Save the file with LF or CR LF line endings.'],
    ['unterminated quote', fakeFile('q.csv', 'from,to\n"a,b\nc,d\n'), 'Import parse error: CSV row 2 has an unterminated quoted field: the quote opened there is never closed.'],
    ['a picture renamed to .csv', fakeFile('photo.csv', Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13])), 'Import parse error: This file is not a text CSV file.'],
    ['invalid UTF-8 near the start', fakeFile('latin1.csv', Buffer.from('from,to\nJos\xe9,b\n', 'latin1')), 'Import parse error: This file is not a text CSV file.'],
    ['a worker that crashes', fakeFile('ok.csv', 'from,to\na,b\n'), 'Import parse error: Worker parse error.', 'Worker parse error.'],
    ['a worker that replies with its error', fakeFile('ok.csv', 'from,to\na,b\n'), 'Import parse error: CSV parse failed.', 'CSV parse failed.'],
  ];
  for (const [name, file, expectedError, workerFailure] of cases) {
    const { page, opened, run } = actionPage();
    page.state.transactions.push({ id: 'kept' });
    const before = JSON.stringify(page.state);
    const outcome = await run(file, 'replace', workerFailure);
    assert.equal(JSON.stringify(page.state.transactions), JSON.stringify([{ id: 'kept' }]), `${name}: project unchanged`);
    assert.equal(page.state.ui.pendingCsvImport, null, `${name}: nothing pending`);
    if (expectedError) assert.equal(JSON.stringify(page.state), before, `${name}: state unchanged`);
    assert.deepEqual(outcome.after, [false, false, false], `${name}: buttons enabled again`);
    if (expectedError) {
      assert.equal(outcome.result, false, name);
      assert.deepEqual(page.calls.errors.map((e) => e.message), [expectedError], name);
      assert.equal(opened.length, 0, name);
    } else {
      assert.equal(outcome.result, true, name);
      assert.deepEqual(outcome.seenDuring, [[true, true, true]], `${name}: buttons disabled while parsing`);
      assert.equal(opened.length, 1, name);
      assert.equal(page.calls.status.at(-1).message, `Mapping ready for ${file.name}.`);
      assert.equal(page.calls.status[0].message, `Parsing ${file.name}...`);
    }
  }
});

test('CSV file choice opens the dialog with the pending import and stores nothing yet', async () => {
  const stored = [];
  const { opened, run } = actionPage({ storeBrowserFileInInvestigation: async (file) => { stored.push(file.name); return null; } });
  await run(fakeFile('t.csv', 'From Address,TO,Amount\n0xa,0xb,1\n'), 'append');
  assert.equal(opened.length, 1);
  assert.deepEqual(stored, [], 'a mapping that is cancelled must leave no copy behind');
  assert.equal(opened[0].sourceFile.name, 't.csv');
  const pending = JSON.parse(JSON.stringify(opened[0]));
  assert.equal(pending.mode, 'append');
  assert.equal(pending.fileName, 't.csv');
  assert.equal(pending.sourcePath, '');
  assert.deepEqual(pending.parsed, { headers: ['From Address', 'TO', 'Amount'], rows: [['0xa', '0xb', '1']], delimiter: ',' });
  assert.equal(pending.mapping.from, 0);
  assert.equal(pending.mapping.to, 1);
  assert.equal(pending.mapping.value, 2);
});

// Explorer exports written the European way: the chosen file's delimiter decides whether a bare
// "1,250" is a decimal comma; "." thousands groups before a "," fraction are one anywhere.
test('CSV file choice: amounts and dates are read as the file writes them', async () => {
  const A = '0x1111111111111111111111111111111111111111';
  const B = '0x2222222222222222222222222222222222222222';
  const semicolon = [
    'Tx Hash;From;To;Amount;Timestamp',
    `0x${'1'.repeat(64)};${A};${B};22.758,11;10.03.2024 08:54`,
    `0x${'2'.repeat(64)};${A};${B};1.250,5;31.12.2023 23:59:30`,
    `0x${'3'.repeat(64)};${A};${B};1.250.000,5;01.02.2024 00:00`,
    `0x${'4'.repeat(64)};${A};${B};0,5;31.02.2024 10:00`,
    `0x${'5'.repeat(64)};${A};${B};1,250;2024-03-10T08:54:00Z`,
  ].join('\n');
  const comma = [
    'Tx Hash,From,To,Amount,Timestamp',
    `0x${'6'.repeat(64)},${A},${B},"1,250",10.03.2024 08:54`,
    `0x${'7'.repeat(64)},${A},${B},"1.250,5",05.03.2024 14:07 UTC`,
    `0x${'8'.repeat(64)},${A},${B},0.5,`,
  ].join('\n');
  const cases = [
    ['semicolon file', 'eu.csv', semicolon, [
      ['22758.11', Date.UTC(2024, 2, 10, 8, 54)],
      ['1250.5', Date.UTC(2023, 11, 31, 23, 59, 30)],
      ['1250000.5', Date.UTC(2024, 1, 1)],
      ['0.5', null],
      ['1.25', Date.UTC(2024, 2, 10, 8, 54)],
    ]],
    ['comma file', 'us.csv', comma, [
      ['1250', Date.UTC(2024, 2, 10, 8, 54)],
      ['1250.5', Date.UTC(2024, 2, 5, 14, 7)],
      ['0.5', null],
    ]],
  ];
  for (const [name, fileName, csv, expected] of cases) {
    const { page, opened, run } = actionPage();
    await run(fakeFile(fileName, csv));
    const pending = opened[0];
    const preview = page.fn('analyzeParsedCsvImport')(pending, { ...pending.mapping, chainCode: 'evm', networkKey: 'ethereum' });
    assert.equal(preview.rowsWithoutAmount, 0, `${name}: every amount is read`);
    await page.fn('importParsedCsv')(pending, { ...pending.mapping, chainCode: 'evm', networkKey: 'ethereum' });
    const stored = page.state.transactions.map((tx) => [tx.valueExact, Number.isFinite(tx.timeMs) ? tx.timeMs : null]);
    assert.deepEqual(stored, expected, name);
  }
});

test('mapping Import button stores the source copy once, best effort, before importing', async () => {
  const stores = [
    [async () => ({ relativePath: 'sources/csv/t.csv', fileName: 't.csv' }), 'sources/csv/t.csv'],
    [async () => { throw new Error('disk full'); }, ''],
    [async () => null, ''],
  ];
  for (const [store, sourcePath] of stores) {
    let calls = 0;
    const { page } = actionPage({ storeBrowserFileInInvestigation: (...args) => { calls += 1; return store(...args); } });
    page.context.closeMappingModal = () => {};
    page.context.getMappingFromModal = () => ({});
    const seen = [];
    page.context.importParsedCsv = async (pending) => { seen.push(pending.sourcePath); return {}; };
    page.state.ui.pendingCsvImport = { mode: 'replace', fileName: 't.csv', sourcePath: '', sourceFile: fakeFile('t.csv', 'a,b\n'), parsed: { headers: ['a'], rows: [['1']] } };
    assert.equal(await page.fn('runCsvMappingImport')({ disabled: false }), true);
    assert.deepEqual(seen, [sourcePath]);
    assert.equal(calls, 1);
  }
});

test('mapping Import button: failures keep the dialog open, the button comes back', async () => {
  const { page } = actionPage();
  const closed = [];
  page.context.closeMappingModal = () => closed.push(true);
  const button = { disabled: false };

  page.state.ui.pendingCsvImport = null;
  assert.equal(await page.fn('runCsvMappingImport')(button), false);
  assert.equal(closed.length, 1, 'without a pending import the dialog just closes');

  page.state.ui.pendingCsvImport = { mode: 'replace', fileName: 'x.csv', parsed: { headers: ['a'], rows: [['1']] } };
  page.context.getMappingFromModal = () => { const e = new Error('From and To cannot be the same column.'); e.code = 'CSV_MAPPING_INVALID'; throw e; };
  assert.equal(await page.fn('runCsvMappingImport')(button), false);
  assert.deepEqual(page.calls.errors.map((e) => e.message), ['Import error: From and To cannot be the same column.']);
  assert.equal(closed.length, 1, 'a failed import leaves the dialog open');
  assert.equal(button.disabled, false);

  page.context.getMappingFromModal = () => ({});
  page.context.importParsedCsv = async () => ({});
  assert.equal(await page.fn('runCsvMappingImport')(button), true);
  assert.equal(closed.length, 2);
});

test('mapping Import button: every refused import is a toast and leaves the project as it was', async () => {
  const A = '0x1111111111111111111111111111111111111111';
  const B = '0x2222222222222222222222222222222222222222';
  const BTC1 = '1BoatSLRHtKNngkdXEeobR76b53LETtpyT';
  const BTC2 = '3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy';
  const HASH = `0x${'a'.repeat(64)}`;
  const evm = { chainCode: 'evm', networkKey: 'ethereum' };
  const cases = [
    ['From equal to To', `from,to\n${A},${B}\n`, { ...evm, to: 0 }, 'From and To cannot be the same column.'],
    ['no network chosen', `from,to\n${A},${B}\n`, { chainCode: '', networkKey: '' },
      'Select a fallback network, or map a Chain/Network column for per-row network import.'],
    ['invalid OP_RETURN metadata', `from,to,hash,opReturnPayloads\n${BTC1},${BTC2},h1,"{""a"":1}"\n`, { chainCode: 'bitcoin', networkKey: 'bitcoin' },
      'CSV row 2 has invalid OP_RETURN metadata.'],
    ['no data rows', 'from,to\n', evm, 'No CSV rows to import.'],
    ['no usable row', 'from,to\nalpha,\n', evm,
      'No row of this CSV can be imported: all 1 rows were skipped. Check the From, To and network columns.'],
    ['only rows already in the graph', `from,to,value,hash\n${A},${B},1,${HASH}\n`, evm, 'Everything in this CSV is already present in the graph.', true],
  ];
  for (const [name, csv, mapping, message, alreadyStored] of cases) {
    const { page } = actionPage();
    if (alreadyStored) await page.fn('importParsedCsv')(pendingFrom(page, csv, 'append'), mapping);
    page.state.csvLabels.shared = 'kept';
    const before = JSON.stringify(page.state);
    let closed = 0;
    page.context.closeMappingModal = () => { closed += 1; };
    page.context.getMappingFromModal = () => mapping;
    page.state.ui.pendingCsvImport = pendingFrom(page, csv, 'append');
    const button = { disabled: false };
    assert.equal(await page.fn('runCsvMappingImport')(button), false, name);
    assert.deepEqual(page.calls.errors.map((e) => e.message), [`Import error: ${message}`], name);
    assert.equal(closed, 0, `${name}: the dialog stays open`);
    assert.equal(button.disabled, false, name);
    page.state.ui.pendingCsvImport = null;
    assert.equal(JSON.stringify(page.state), before, `${name}: the project changed`);
  }
});

test('label book import: summary sentence, tone and rebuild only when labels were added', async () => {
  const cases = [
    [{ processed: 3, added: 0, duplicate: 3, invalid: 0, capacityReached: false }, '3 processed, 0 newly added, 3 duplicates skipped.', 'info', 0],
    [{ processed: 1200, added: 1000, duplicate: 0, invalid: 2, capacityReached: true }, '1,200 processed, 1,000 newly added, 2 invalid rows skipped, label capacity reached (250,000).', 'success', 1],
  ];
  for (const [summary, message, tone, rebuilds] of cases) {
    const { page } = actionPage({ importLabelbook: async () => summary });
    assert.equal(await page.fn('importChosenLabelbook')(fakeFile('book.csv', 'address,label\n')), true);
    const last = page.calls.status.at(-1);
    assert.equal(last.message, message);
    assert.equal(last.opts.tone, tone);
    assert.equal(page.calls.rebuild.length, rebuilds);
    assert.equal(page.state.ui.labelDbTab, 'imported');
  }
  const { page } = actionPage({ importLabelbook: async () => ({}) });
  await page.fn('importChosenLabelbook')(fakeFile('book.json', '{}', 60 * MIB + 1));
  assert.equal(page.calls.status.at(-1).message, 'Label import error: Label file too large. Max file size is 60 MB.');
});

test('opening a project keeps both project buttons disabled until the open ends, also after a failure', async () => {
  for (const fails of [false, true]) {
    const buttons = [{ disabled: false }, { disabled: false }];
    const seen = [];
    const { page } = actionPage({
      isDesktopInvestigationRuntime: () => true,
      flushPendingProjectAutosave: async () => { seen.push(buttons.map((b) => b.disabled)); },
      openInvestigationFlow: async () => { seen.push(buttons.map((b) => b.disabled)); if (fails) throw new Error('Investigation folder is not readable.'); },
    });
    await page.fn('openInvestigationOrProjectAction')(buttons, null);
    assert.deepEqual(seen, [[true, true], [true, true]]);
    assert.deepEqual(buttons.map((b) => b.disabled), [false, false]);
    assert.deepEqual(page.calls.errors.map((e) => e.message), fails ? ['Project load error: Investigation folder is not readable.'] : []);
  }
});

test('choosers are cleared before they open, so the same file can be chosen again', () => {
  const { page } = actionPage();
  const input = { value: 'C:\\fakepath\\same.csv', clicks: 0, click() { this.clicks += 1; } };
  assert.equal(page.fn('openFileChooser')(input), true);
  assert.equal(input.value, '');
  assert.equal(input.clicks, 1);
  assert.equal(page.fn('openFileChooser')(null), false);
});
