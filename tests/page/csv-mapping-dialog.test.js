'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, FRONTEND } = require('./helpers/load-scripts');
const { MODEL_SCRIPTS } = require('./helpers/model-page');

const HTML = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8').replace(/<script\b[^>]*><\/script>/g, '');
const SCRIPTS = ['csv-parser', 'core/app-core', 'core/errors', 'ui/modals', ...MODEL_SCRIPTS, 'import/csv-mapping', 'ui/status', 'ui/custom-selects'];

const A = '0x1111111111111111111111111111111111111111';
const B = '0x2222222222222222222222222222222222222222';

function openDialog(csv, fileName = 'case.csv', mode = 'replace') {
  const page = loadScripts(SCRIPTS, { dom: true, html: HTML });
  const parsed = { ...page.fn('parseCsvRecords')(csv), delimiter: page.fn('csvTextDelimiter')(csv) };
  page.fn('openMappingModal')({ mode, fileName, sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) });
  const doc = page.window.document;
  const $ = (id) => doc.getElementById(id);
  const previewRows = () => [...$('mappingPreviewList').children].map((row) => row.textContent.replace(/\s+/g, ' ').trim());
  const change = (id, value) => {
    $(id).value = value;
    page.fn('refreshPendingCsvImportPreview')();
  };
  return { page, $, previewRows, change };
}

test('the dialog fills its selects from the header and shows the preview', () => {
  const { page, $, previewRows } = openDialog(`From Address,TO,Amount (USD),Chain\n${A},${B},5,base\n${A},${B},5,base\n`);
  assert.equal($('mappingModal').hidden, false);
  assert.equal($('mappingFileName').textContent, 'case.csv');
  assert.equal($('mappingColumnCount').textContent, '(4 columns)');
  const options = (id) => [...$(id).options].map((o) => `${o.value}=${o.textContent}`);
  assert.deepEqual(options('mapFromSelect'), ['0=1. From Address', '1=2. TO', '2=3. Amount (USD)', '3=4. Chain']);
  assert.equal($('mapFromSelect').value, '0');
  assert.equal($('mapToSelect').value, '1');
  assert.deepEqual(options('mapValueSelect').slice(0, 2), ['-1=(none)', '0=1. From Address']);
  assert.equal($('mapValueSelect').value, '-1');
  assert.equal($('mapTokenSelect').value, '-1');
  assert.equal($('mapChainColumnSelect').value, '3');
  assert.deepEqual([...$('mapChainSelect').options].map((o) => o.value),
    ['bitcoin', 'ethereum', 'xrp', 'tron', 'solana', 'bsc', 'polygon', 'base', 'optimism', 'arbitrum', '']);
  assert.equal($('mapChainSelect').value, 'bitcoin');
  assert.equal($('mappingPreviewBox').hidden, false);
  assert.equal($('mappingPreviewSummary').textContent, '1 unique rows, 1 duplicated inside file');
  assert.deepEqual(previewRows(), [
    'Rows in file: 2', 'Valid rows: 2', 'New transactions: 1', 'Restored from project: 0', 'Already in graph: 0',
    'Duplicates in file: 1', 'Network conflicts: 0', 'Skipped rows: 0', 'New labels: 0',
  ]);
  assert.equal(page.eval('state.ui.pendingCsvImportPreview.stats.rowsNew'), 1);
});

test('select changes recompute the preview; invalid mappings show their sentence', () => {
  const { $, change, page } = openDialog(`from,to\n${A},${B}\n`);
  assert.equal($('mappingColumnCount').textContent, '(2 columns)');
  change('mapChainSelect', '');
  assert.equal($('mappingPreviewSummary').textContent, 'Select a fallback network, or map a Chain/Network column for per-row network import.');
  assert.ok($('mappingPreviewBox').classList.contains('mapping-preview-error'));
  assert.equal(page.eval('state.ui.pendingCsvImportPreview'), null);
  change('mapChainSelect', 'ethereum');
  change('mapToSelect', '0');
  assert.equal($('mappingPreviewSummary').textContent, 'From and To cannot be the same column.');
  change('mapToSelect', '1');
  assert.ok(!$('mappingPreviewBox').classList.contains('mapping-preview-error'));
  assert.equal($('mappingPreviewSummary').textContent, '1 unique rows, 0 duplicated inside file');
});

test('the preview names the valid rows whose Value column gives no amount', () => {
  const csv = `From;To;Amount;Note\n${A};${B};22.758,11;paid\n${A};${B};1.250,5;\n${A};;3;skipped row\n`;
  const { $, change, previewRows } = openDialog(csv);
  change('mapChainSelect', 'ethereum');
  assert.equal($('mapValueSelect').value, '2');
  const amountRow = () => previewRows().find((row) => row.startsWith('Rows without amount'));
  assert.equal(amountRow(), undefined, 'every amount of the right column is read');
  change('mapValueSelect', '3');
  assert.equal(amountRow(), 'Rows without amount: 2', 'the text column reads as no amount; the skipped row is not counted');
  change('mapValueSelect', '-1');
  assert.equal(amountRow(), undefined, 'no Value column, nothing to name');
});

// A large file's preview is worked out in slices that each end in a new task; the dialog shows
// it only when done, a later change takes over from an unfinished run, and the counts are those
// of the analysis done in one go. The clock is a stand-in that runs out every slice at once.
test('a large preview yields between slices and ends as the whole analysis would', async () => {
  const lines = ['from,to,value,from label'];
  for (let i = 0; i < 300; i += 1) lines.push(`0x${String(i % 40).padStart(40, '1')},0x${String(i % 7).padStart(40, '2')},${i % 13}.5,L${i % 5}`);
  const csv = `${lines.join('\n')}\n`;
  const page = loadScripts(SCRIPTS, { dom: true, html: HTML });
  let clock = 0;
  let tasks = 0;
  page.window.csvPreviewNow = () => { clock += 100; return clock; };
  const nextTask = page.fn('csvNextTask');
  page.window.csvNextTask = () => { tasks += 1; return nextTask(); };
  const $ = (id) => page.window.document.getElementById(id);
  const parsed = { ...page.fn('parseCsvRecords')(csv), delimiter: ',' };
  const pending = { mode: 'replace', fileName: 'big.csv', sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) };

  const opened = page.fn('openMappingModal')(pending);
  assert.equal($('mappingModal').hidden, false, 'the dialog shows at once');
  assert.equal($('mappingPreviewBox').getAttribute('aria-busy'), 'true');
  assert.equal(page.eval('state.ui.pendingCsvImportPreview'), null, 'no preview to import by while the rows are read');
  // A change before the first run is done: the first run gives up, the second is shown.
  $('mapChainSelect').value = 'ethereum';
  const changed = page.fn('refreshPendingCsvImportPreview')();
  assert.equal(await opened, null);
  const shown = await changed;
  assert.ok(tasks > 20, `the work was spread over ${tasks} tasks`);
  assert.equal($('mappingPreviewBox').hasAttribute('aria-busy'), false);
  assert.equal(page.eval('state.ui.pendingCsvImportPreview'), shown);
  const whole = page.fn('analyzeParsedCsvImport')(pending, page.fn('getMappingFromModal')());
  assert.equal(JSON.stringify(shown.stats), JSON.stringify(whole.stats));
  assert.equal(JSON.stringify(shown.labelsToApply), JSON.stringify(whole.labelsToApply));
  assert.equal(shown.stats.rowsNew, 300, 'the file really was analysed');
  assert.equal($('mappingPreviewSummary').textContent, whole.summary);

  // Closing the dialog ends a run that is under way; nothing is shown afterwards.
  $('mapValueSelect').value = '-1';
  const abandoned = page.fn('refreshPendingCsvImportPreview')();
  page.fn('closeMappingModal')();
  assert.equal(await abandoned, null);
  assert.equal($('mappingPreviewBox').hidden, true);
  assert.equal(page.eval('state.ui.pendingCsvImportPreview'), null);
});

// A 300-row file whose preview runs in slices on a clock that moves 100 ms per read; `tasks()`
// counts the tasks the preview has handed the thread back for.
function slicedPreviewPage() {
  const lines = ['from,to,value'];
  for (let i = 0; i < 300; i += 1) lines.push(`0x${String(i % 40).padStart(40, '1')},0x${String(i % 7).padStart(40, '2')},${i % 13}.5`);
  const page = loadScripts(SCRIPTS, { dom: true, html: HTML });
  let clock = 0;
  let count = 0;
  page.window.csvPreviewNow = () => { clock += 100; return clock; };
  const nextTask = page.fn('csvNextTask');
  page.window.csvNextTask = () => { count += 1; return nextTask(); };
  return { page, lines, nextTask, tasks: () => count };
}

// Import waits for the preview under way: from then on the run goes on in the task it is in,
// and its preview is the one the whole analysis gives.
test('a preview the Import button waits for ends without handing the thread back again', async () => {
  const { page, lines, nextTask, tasks } = slicedPreviewPage();
  const parsed = { ...page.fn('parseCsvRecords')(`${lines.join('\n')}\n`), delimiter: ',' };
  const pending = { mode: 'replace', fileName: 'big.csv', sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) };
  await page.fn('openMappingModal')(pending);
  // A fallback that moves every row to another network: the rows are analysed again.
  page.window.document.getElementById('mapChainSelect').value = 'bsc';
  const run = page.fn('refreshPendingCsvImportPreview')();
  const opened = tasks();
  while (tasks() < opened + 3) await nextTask();
  const waited = tasks();
  await page.fn('whenCsvImportPreviewSettled')();
  const shown = await run;
  assert.ok(tasks() <= waited + 1, `${tasks() - waited} more tasks after Import began to wait`);
  const whole = page.fn('analyzeParsedCsvImport')(pending, page.fn('getMappingFromModal')());
  assert.equal(shown.stats.rowsNew, 300);
  assert.equal(JSON.stringify(shown.stats), JSON.stringify(whole.stats));
  assert.equal(page.eval('state.ui.pendingCsvImportPreview'), shown);
  // A later change is sliced again.
  page.window.document.getElementById('mapValueSelect').value = '-1';
  const before = tasks();
  await page.fn('refreshPendingCsvImportPreview')();
  assert.ok(tasks() - before > 3, 'a run nobody waits for yields between slices');
});

// Appending compares with the project: a change to it while a sliced preview is under way must
// not let the import reuse what the preview classified against the project as it was.
test('a project change during a sliced preview makes the import classify again', async () => {
  const lines = ['from,to,value'];
  for (let i = 0; i < 100; i += 1) lines.push(`0x${String(i).padStart(40, '1')},0x${String(i).padStart(40, '2')},${i}`);
  const page = loadScripts(SCRIPTS, { dom: true, html: HTML });
  let clock = 0;
  page.window.csvPreviewNow = () => { clock += 100; return clock; };
  let classified = 0;
  const classify = page.fn('analyzeIncomingTransactionBatch');
  page.window.analyzeIncomingTransactionBatch = (...args) => { classified += 1; return classify(...args); };
  const parsed = { ...page.fn('parseCsvRecords')(`${lines.join('\n')}\n`), delimiter: ',' };
  const pending = { mode: 'append', fileName: 'more.csv', sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) };
  const opened = page.fn('openMappingModal')(pending);
  page.eval('state.transactions').push({ id: 'added-meanwhile' });
  await opened;
  assert.equal(classified, 1);
  page.fn('analyzeParsedCsvImport')(pending, page.fn('getMappingFromModal')());
  assert.equal(classified, 2, 'the rows were classified against the project as it is now');
  page.fn('analyzeParsedCsvImport')(pending, page.fn('getMappingFromModal')());
  assert.equal(classified, 2, 'with nothing changed since, the analysis is reused');
});

test('a single header selects column 0 twice, which the mapping refuses', () => {
  const { $, page } = openDialog('only\nx\n');
  assert.equal($('mappingColumnCount').textContent, '(1 column)');
  assert.equal($('mapFromSelect').value, '0');
  assert.equal($('mapToSelect').value, '0');
  assert.equal($('mappingPreviewSummary').textContent, 'From and To cannot be the same column.');
  assert.throws(() => page.fn('getMappingFromModal')(), { message: 'From and To cannot be the same column.' });
});

test('closing the dialog clears the pending import and hides the preview', async () => {
  const { $, page } = openDialog(`from,to\n${A},${B}\n`);
  page.fn('closeMappingModal')();
  assert.equal($('mappingModal').hidden, true);
  assert.equal($('mappingPreviewBox').hidden, true);
  assert.equal($('mappingPreviewList').children.length, 0);
  assert.equal(page.eval('state.ui.pendingCsvImport'), null);
  assert.equal(await page.fn('refreshPendingCsvImportPreview')(), null);
});

// The fallback network matters only to rows whose addresses leave their chain open. A choice
// that gives every row the chain, network and ids it had keeps the analysis; any other choice
// analyses again. Either way the preview is the one a fresh dialog gives for that choice.
test('choosing the fallback network analyses the rows again only when some row would change', () => {
  const T1 = 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7';
  const T2 = 'TNPeeaaFB7K9cmo4uQpcU32zGK8G1NYqeL';
  const files = {
    evm: `from,to,value\n${A},${B},1\n${B},${A},2\n`,
    evmAndTron: `from,to,value\n${A},${B},1\n${T1},${T2},2\n`,
    // One end of each chain: the addresses name no one chain, the fallback decides.
    mixedEnds: `from,to,value\n${A},${B},1\n${A},${T2},2\n`,
    chainColumn: `from,to,value,chain\n${A},${B},1,polygon\n${A},${B},2,\n`,
  };
  const cases = [
    ['evm', 'bitcoin', 'ethereum', false],
    ['evm', 'tron', 'ethereum', false],
    ['evm', 'ethereum', 'bsc', true],
    ['evmAndTron', 'bitcoin', 'ethereum', false],
    ['evmAndTron', 'ethereum', 'polygon', true],
    ['mixedEnds', 'bitcoin', 'ethereum', true],
    ['mixedEnds', 'tron', 'ethereum', true],
    ['chainColumn', 'bitcoin', 'ethereum', false],
    ['chainColumn', 'ethereum', 'base', true],
  ];
  const counted = (page) => {
    page.context.__classified = 0;
    page.eval('{ const classify = analyzeIncomingTransactionBatch; analyzeIncomingTransactionBatch = (...a) => { __classified += 1; return classify(...a); }; }');
  };
  const shown = (page) => {
    const preview = page.eval('state.ui.pendingCsvImportPreview');
    return JSON.stringify([preview.stats, preview.summary, preview.txToImport, preview.mergePlan.classifications.map((c) => c.status)]);
  };
  for (const [file, first, then, again] of cases) {
    const name = `${file}: ${first} -> ${then}`;
    const { page, change } = openDialog(files[file]);
    counted(page);
    change('mapChainSelect', first);
    const before = page.context.__classified;
    change('mapChainSelect', then);
    assert.equal(page.context.__classified - before, again ? 1 : 0, name);
    const fresh = openDialog(files[file]);
    fresh.change('mapChainSelect', then);
    assert.equal(shown(page), shown(fresh.page), name);
  }
});

// A run given up because the fallback changed is carried on by the next run when the rows would
// be analysed alike: the rows are classified once, and the preview is the whole analysis's.
test('a run given up for a fallback that changes no row is carried on, not started over', async () => {
  const { page, lines, nextTask, tasks } = slicedPreviewPage();
  page.context.__classified = 0;
  page.eval('{ const classify = analyzeIncomingTransactionBatch; analyzeIncomingTransactionBatch = (...a) => { __classified += 1; return classify(...a); }; }');
  const parsed = { ...page.fn('parseCsvRecords')(`${lines.join('\n')}\n`), delimiter: ',' };
  const pending = { mode: 'replace', fileName: 'big.csv', sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) };
  const opened = page.fn('openMappingModal')(pending);
  while (tasks() < 5) await nextTask();
  page.window.document.getElementById('mapChainSelect').value = 'ethereum';
  const changed = page.fn('refreshPendingCsvImportPreview')();
  assert.equal(await opened, null, 'the first run gave up');
  const preview = await changed;
  assert.equal(page.context.__classified, 1, 'the rows were classified once');
  const whole = page.fn('analyzeParsedCsvImport')(pending, page.fn('getMappingFromModal')());
  assert.equal(preview.stats.rowsNew, 300);
  assert.equal(JSON.stringify(preview.txToImport), JSON.stringify(whole.txToImport));
  assert.equal(JSON.stringify(preview.stats), JSON.stringify(whole.stats));

  // A fallback that does change the rows starts over and is not handed the old run.
  page.window.document.getElementById('mapChainSelect').value = 'bsc';
  const moved = await page.fn('refreshPendingCsvImportPreview')();
  assert.equal(page.context.__classified, 2);
  assert.equal(moved.txToImport[0].networkKey, 'bsc');
});
