'use strict';
// Exports in the browser runtime: the transaction CSV reads back as the same flows, label books
// survive a round trip, the PNG has the computed size and leaves the view as it was, and project
// files go through the file pickers (stubbed here) with their size limit.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { PNG } = require('pngjs');
const { startPageSession } = require('./helpers/browser');

const A = '0x1111111111111111111111111111111111111111';
const B = '0x2222222222222222222222222222222222222222';
const C = '0x3333333333333333333333333333333333333333';
const hash = (c) => `0x${c.repeat(64)}`;
const FIXTURE = [
  'Tx Hash,From,To,Amount,Token Symbol,Timestamp,From Label',
  `${hash('a')},${A},${B},1.5,USDT,2024-03-05T14:07:00Z,"=cmd, hot"`,
  `${hash('b')},${B},${C},2000,ETH,2024-03-06T09:00:00Z,`,
  `${hash('c')},${C},${A},3,ETH,2024-03-07T09:00:00Z,'quoted`,
].join('\n');

let session;
test.before(async () => { session = await startPageSession(); });
test.after(async () => { await session.close(); });

async function openApp() {
  const page = await session.page();
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => {
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
    bindImportAndProjectEvents({});
  });
  return page;
}

async function importCsv(page, name, text) {
  await page.evaluate(() => document.getElementById('importReplaceBtn').click());
  await page.setInputFiles('#csvInput', { name, mimeType: 'text/csv', buffer: Buffer.from(text) });
  await page.waitForFunction(() => !document.getElementById('mappingModal').hidden);
  await page.selectOption('#mapChainSelect', 'ethereum').catch(() => {});
  await page.click('#mapImportBtn');
  await page.waitForFunction(() => document.getElementById('mappingModal').hidden);
  await page.waitForFunction(() => state.graph && state.graph.edges && state.graph.edges.size > 0);
}

const flows = (page) => page.evaluate(() => [...state.graph.edges.values()]
  .map((edge) => `${edge.id}|${JSON.stringify([...edge.valueByToken.entries()].sort())}|${edge.count}|${edge.displayAmountText}|${edge.timeMin}`)
  .sort());

async function download(page, trigger) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.evaluate(trigger)]);
  return { name: file.suggestedFilename(), bytes: fs.readFileSync(await file.path()) };
}

const lastStatus = (page) => page.evaluate(() => window.__statuses[window.__statuses.length - 1]);

test('Export CSV reads back through the importer as the same flows', async () => {
  const page = await openApp();
  await importCsv(page, 'case.csv', FIXTURE);
  const before = await flows(page);
  const exported = await download(page, () => document.getElementById('exportCsvBtn').click());
  assert.match(exported.name, /^tavlo-transactions-\d{8}-\d{6}\.csv$/);
  const text = exported.bytes.toString('utf8');
  assert.equal(text.split('\n').length, 4);
  assert.ok(text.includes("'=cmd, hot") || text.includes('"\'=cmd, hot"'), 'the formula label is guarded');
  await page.waitForFunction(() => /^CSV exported to /.test(window.__statuses[window.__statuses.length - 1] || ''));

  await importCsv(page, exported.name, text);
  assert.deepEqual(await flows(page), before);
  const labels = await page.evaluate(() => Object.values(state.csvLabels).sort());
  assert.ok(labels.includes('=cmd, hot'), JSON.stringify(labels));
  assert.ok(labels.includes("'quoted"), JSON.stringify(labels));
  await page.context().close();
});

test('a label book leaves and comes back unchanged', async () => {
  const page = await openApp();
  const labels = { [A]: '@exchange', [B]: '=1', [C]: "'a" };
  await page.evaluate((map) => { state.ui.labelDbTab = 'imported'; state.csvLabels = { ...map }; }, labels);
  const exported = await download(page, () => exportLabelbookAction());
  assert.equal(exported.name, 'tavlo-labelbook-imported.csv');
  await page.evaluate(() => { state.csvLabels = {}; });
  await page.evaluate(() => document.getElementById('importLabelsBtn') && null);
  await page.setInputFiles('#labelbookInput', { name: 'book.csv', mimeType: 'text/csv', buffer: exported.bytes });
  await page.waitForFunction(() => Object.keys(state.csvLabels).length === 3);
  assert.deepEqual(await page.evaluate(() => state.csvLabels), labels);
  await page.context().close();
});

test('Export PNG has the computed size and leaves selection and view as they were', async () => {
  const page = await openApp();
  await importCsv(page, 'case.csv', FIXTURE);
  const before = await page.evaluate(() => {
    const first = state.graph.visibleNodeOrder[0];
    state.view.selectedNodeId = first.id;
    state.ui.hoveredGraphEdgeId = [...state.graph.edges.keys()][0];
    return JSON.stringify([state.view.scale, state.view.panX, state.view.panY, state.view.selectedNodeId, state.ui.hoveredGraphEdgeId]);
  });
  const layout = await page.evaluate(() => {
    const l = computeGraphPngExportLayout();
    return { width: l.width, height: l.height, scale: l.scale, bounds: l.bounds };
  });
  assert.equal(layout.scale, 2);
  assert.equal(layout.width, Math.ceil(layout.bounds.width * 2 + 128));
  const exported = await download(page, () => exportGraphAsPng());
  assert.match(exported.name, /^tavlo-graph-\d{8}-\d{6}\.png$/);
  const png = PNG.sync.read(exported.bytes);
  assert.deepEqual([png.width, png.height], [layout.width, layout.height]);
  // Something was drawn: not every pixel has the colour of the first one.
  const first = png.data.readUInt32BE(0);
  let differing = 0;
  for (let i = 0; i < png.data.length; i += 4 * 97) if (png.data.readUInt32BE(i) !== first) differing += 1;
  assert.ok(differing > 10);
  const after = await page.evaluate(() => JSON.stringify([state.view.scale, state.view.panX, state.view.panY, state.view.selectedNodeId, state.ui.hoveredGraphEdgeId]));
  assert.equal(after, before);
  assert.equal(await page.evaluate(() => state.ui.graphExportRendering), false);
  await page.context().close();
});

test('project files: save through a kept handle, open through the picker, 50 MiB limit', async () => {
  const page = await openApp();
  await page.evaluate(() => {
    window.__written = [];
    window.__permission = 'granted';
    const handle = {
      name: 'case-file.json',
      queryPermission: async () => window.__permission,
      requestPermission: async () => window.__permission,
      createWritable: async () => ({ write: async (text) => window.__written.push(text), close: async () => {} }),
      getFile: async () => new File([window.__written[window.__written.length - 1] || '{}'], 'case-file.json'),
    };
    window.__pickers = 0;
    window.showSaveFilePicker = async () => { window.__pickers += 1; return handle; };
    window.showOpenFilePicker = async () => [handle];
  });
  assert.equal(await page.evaluate(() => supportsFileSystemAccess()), true);
  assert.equal(await page.evaluate(() => saveProjectToDisk('{"version":5}', { silent: false })), true);
  assert.equal(await lastStatus(page), 'Project saved: "case-file.json"');
  assert.equal(await page.evaluate(() => saveProjectToDisk('{"version":5,"n":2}', { silent: true, requireExistingHandle: true })), true);
  assert.equal(await page.evaluate(() => window.__pickers), 1, 'the kept handle is reused');
  const opened = await page.evaluate(async () => { const r = await openProjectWithPicker(); return [r.fileName, r.text]; });
  assert.deepEqual(opened, ['case-file.json', '{"version":5,"n":2}']);

  // A lapsed permission pauses the autosave but keeps the handle for the next explicit save.
  await page.evaluate(() => { window.__permission = 'prompt'; });
  assert.equal(await page.evaluate(() => saveProjectToDisk('{}', { silent: true, requireExistingHandle: true })), false);
  assert.equal(await page.evaluate(() => Boolean(state.io.projectFileHandle)), true);

  const tooLarge = await page.evaluate(() => {
    try {
      assertProjectFileSizeWithinLimit({ size: 52428801 }, 'Project file');
      return 'passed';
    } catch (error) {
      return `${error.code}: ${error.userMessage || error.message}`;
    }
  });
  assert.equal(tooLarge, 'PROJECT_TOO_LARGE: Project file is too large. Max file size is 50 MB.');
  assert.equal(await page.evaluate(() => { assertProjectFileSizeWithinLimit({ size: 52428800 }, 'Project file'); return 'ok'; }), 'ok');
  await page.context().close();
});
