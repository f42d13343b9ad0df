'use strict';
// An import the workspace could not keep is refused before anything changes, with the rows
// that would fit; the estimate behind it stays close to (and above) the real snapshot size.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSnapshotPage, stateFingerprint } = require('./helpers/snapshot-page');

const hex = (n, width) => n.toString(16).padStart(width, '0');

// Distinct transfers between a few thousand addresses, like an exchange's export.
function transfersCsv(rows, offset = 0) {
  const lines = ['from,to,value,token,hash,timestamp'];
  for (let i = offset; i < offset + rows; i += 1) {
    lines.push(`0x${hex((i % 997) + 1, 40)},0x${hex(((i * 7) % 1499) + 5000, 40)},${(i % 100) + 0.5},USDT,0x${hex(i + 1, 64)},2024-01-01T00:00:${String(i % 60).padStart(2, '0')}Z`);
  }
  return `${lines.join('\n')}\n`;
}

function pendingImport(page, csv, mode) {
  const parsed = page.fn('parseCsvRecords')(csv);
  const mapping = { ...page.fn('detectColumnMapping')(parsed.headers), chainCode: 'evm', networkKey: 'ethereum' };
  return { pending: { mode, fileName: 'transfers.csv', sourcePath: '', parsed, mapping }, mapping };
}

async function refusalOf(promise) {
  try { await promise; } catch (error) { return error; }
  return null;
}

test('the estimate covers the snapshot an import produces, and an append adds to what is there', async () => {
  const page = loadSnapshotPage();
  const first = pendingImport(page, transfersCsv(1500), 'replace');
  const preview = page.fn('analyzeParsedCsvImport')(first.pending, first.mapping);
  const estimate = page.fn('estimateCsvImportCapacity')(preview, { append: false });
  await page.fn('importParsedCsv')(first.pending, first.mapping);
  const actual = page.fn('serializeWorkspaceSnapshot')().length;
  assert.equal(estimate.limit, null);
  assert.ok(estimate.estimatedBytes >= actual, `estimate ${estimate.estimatedBytes} below actual ${actual}`);
  assert.ok(estimate.estimatedBytes <= actual * 1.25, `estimate ${estimate.estimatedBytes} far above actual ${actual}`);

  const second = pendingImport(page, transfersCsv(500, 1500), 'append');
  const appendEstimate = page.fn('estimateCsvImportCapacity')(page.fn('analyzeParsedCsvImport')(second.pending, second.mapping), { append: true });
  assert.ok(appendEstimate.estimatedBytes > actual, 'an append starts from the current snapshot');
  await page.fn('importParsedCsv')(second.pending, second.mapping);
  const after = page.fn('serializeWorkspaceSnapshot')().length;
  assert.ok(appendEstimate.estimatedBytes >= after && appendEstimate.estimatedBytes <= after * 1.25, `${appendEstimate.estimatedBytes} vs ${after}`);
});

test('an import past the snapshot limit is refused with the rows that fit and changes nothing', async () => {
  const page = loadSnapshotPage();
  const small = pendingImport(page, transfersCsv(50), 'replace');
  await page.fn('importParsedCsv')(small.pending, small.mapping);
  const before = stateFingerprint(page);
  const big = pendingImport(page, transfersCsv(30000, 50), 'append');
  const error = await refusalOf(page.fn('importParsedCsv')(big.pending, big.mapping));
  assert.ok(error, 'the import was refused');
  assert.equal(error.code, 'PROJECT_TOO_LARGE');
  const match = /^This CSV is too large for the current workspace: the workspace would pass the 50 MB snapshot limit\. At most ([\d,]+) of its 30,000 new rows fit\.$/.exec(error.userMessage);
  assert.ok(match, error.userMessage);
  const fit = Number(match[1].replace(/,/g, ''));
  assert.ok(fit > 20000 && fit < 30000, `rows that fit: ${fit}`);
  assert.equal(stateFingerprint(page), before, 'the project is unchanged');
});

test('on the desktop the investigation file with every workspace counts too', () => {
  const page = loadSnapshotPage({ isDesktopInvestigationRuntime: () => true });
  // Another workspace whose snapshot doubles when it is stored as a JSON string.
  const quotes = '"'.repeat(48 * 1024 * 1024);
  page.state.workspaces.items = [{ id: 1, title: 'A', snapshot: quotes }, { id: 2, title: 'B', snapshot: '' }];
  page.state.workspaces.activeId = 2;
  const { pending, mapping } = pendingImport(page, transfersCsv(4000), 'replace');
  const preview = page.fn('analyzeParsedCsvImport')(pending, mapping);
  const before = stateFingerprint(page, { skip: ['snapshot'] });
  assert.throws(() => page.fn('assertCsvImportWithinCapacity')(preview, { append: false }), (error) => {
    assert.match(error.userMessage, /^This CSV is too large for the new workspace: the investigation file would pass its 100 MB limit\. At most [\d,]+ of its 4,000 new rows fit\.$/);
    return true;
  });
  assert.equal(stateFingerprint(page, { skip: ['snapshot'] }), before);
  // A finished document opened into the active workspace is checked the same way.
  const document = JSON.stringify({ version: 5, pad: 'x'.repeat(6 * 1024 * 1024) });
  assert.throws(() => page.fn('assertWorkspaceSnapshotWithinCapacity')(document),
    { message: 'This project is too large for the investigation: the investigation file would pass its 100 MB limit.' });
  assert.doesNotThrow(() => page.fn('assertWorkspaceSnapshotWithinCapacity')(document, { workspaceId: 1 }), 'replacing the big workspace itself fits');
  page.state.workspaces.items[0].snapshot = '"'.repeat(1024);
  assert.equal(page.fn('assertCsvImportWithinCapacity')(preview, { append: false }).limit, null, 'fits once the other workspace is small');
  assert.doesNotThrow(() => page.fn('assertWorkspaceSnapshotWithinCapacity')(document));
});

// The dialog's preview says what the Import button will say, from the same estimate, before the
// user maps anything; a file that fits gets no warning.
test('the preview names the rows that fit, as the refusal of the import does', async () => {
  const cases = [
    ['a new workspace', 'replace', 30000, /^This CSV is too large for the new workspace: the workspace would pass the 50 MB snapshot limit\. At most [\d,]+ of its 30,000 new rows fit\.$/],
    ['the current workspace', 'append', 28000, /^This CSV is too large for the current workspace: .* At most [\d,]+ of its 28,000 new rows fit\.$/],
    ['a file that fits', 'replace', 2000, null],
  ];
  for (const [name, mode, rows, pattern] of cases) {
    const page = loadSnapshotPage();
    if (mode === 'append') {
      const small = pendingImport(page, transfersCsv(3000, 900000), 'replace');
      await page.fn('importParsedCsv')(small.pending, small.mapping);
    }
    const { pending, mapping } = pendingImport(page, transfersCsv(rows), mode);
    const notice = page.fn('csvImportCapacityNotice')(page.fn('analyzeParsedCsvImport')(pending, mapping));
    const error = await refusalOf(page.fn('importParsedCsv')(pending, mapping));
    if (!pattern) {
      assert.equal(notice, '', name);
      assert.equal(error, null, name);
      continue;
    }
    assert.match(notice, pattern, name);
    assert.equal(error && error.userMessage, notice, `${name}: the import refuses with the same sentence`);
  }
});

// The current workspace's size is summed from its parts (each key, the records' kept pieces)
// rather than from a fresh text: it must stay the very length of that text, or the limit moves.
test('the current workspace is measured to the byte, so an append at the limit edge is decided exactly', async () => {
  const page = loadSnapshotPage();
  const first = pendingImport(page, transfersCsv(300), 'replace');
  await page.fn('importParsedCsv')(first.pending, first.mapping);
  page.fn('serializeWorkspaceSnapshot')();
  // Pieces made by that text go stale: rows appended into a piece that was short, a record edited
  // in place (a new operation object) with a text that needs escapes.
  const second = pendingImport(page, transfersCsv(200, 300), 'append');
  await page.fn('importParsedCsv')(second.pending, second.mapping);
  const edited = page.state.transactions[7];
  edited.memo = 'note "quoted" \\ line\nbreak \u0001 \u00e9\u2713';
  edited.operation = { ...edited.operation };
  const length = page.fn('currentWorkspaceSnapshotLength')();
  assert.equal(length, page.fn('serializeWorkspaceSnapshot')().length);

  const third = pendingImport(page, transfersCsv(100, 900), 'append');
  const preview = page.fn('analyzeParsedCsvImport')(third.pending, third.mapping);
  const limit = page.eval('PROJECT_MAX_SNAPSHOT_BYTES');
  const estimateWithPad = (pad) => {
    page.state.nodeNotes = { [page.state.transactions[0].from]: pad };
    page.fn('forgetWorkspaceSnapshotMeasure')();
    return page.fn('estimateCsvImportCapacity')(preview, { append: true });
  };
  const room = limit - estimateWithPad('').estimatedBytes;
  const under = estimateWithPad('x'.repeat(room));
  assert.equal(under.estimatedBytes, limit);
  assert.equal(under.limit, null, 'an append that reaches the limit exactly fits');
  estimateWithPad('x'.repeat(room + 1));
  const before = stateFingerprint(page, { skip: ['nodeNotes'] });
  const error = await refusalOf(page.fn('importParsedCsv')(third.pending, third.mapping));
  assert.equal(error && error.code, 'PROJECT_TOO_LARGE', 'one byte more is refused');
  assert.match(error.userMessage, /^This CSV is too large for the current workspace: the workspace would pass the 50 MB snapshot limit\. At most [\d,]+ of its 100 new rows fit\.$/);
  assert.equal(stateFingerprint(page, { skip: ['nodeNotes'] }), before, 'the refused append changed nothing');
});
