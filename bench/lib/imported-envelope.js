'use strict';
// Fills the desktop program's open investigation with an explorer export imported through the
// import dialog's own handlers, sized so the saved envelope comes close to `targetBytes` (at most
// the largest workspace). Returns { rows, envelope } (envelope: the saved text's length). An
// import into a workspace with content opens a new one: the sizing imports before the last are
// dropped with their history, so the envelope holds the one imported workspace, as a user's
// investigation with one import does.
const path = require('node:path');
const { generateExplorerExport } = require(path.join(__dirname, 'explorer-export.js'));
const { largestImportableRows } = require(path.join(__dirname, 'largest-workspace.js'));

async function importExplorerRows(desktop, rows) {
  return desktop.eval(`
    const file = new File([${JSON.stringify(generateExplorerExport(rows).text)}], 'export.csv', { type: 'text/csv' });
    if (!(await handleCsvFileChosen(file, 'replace', []))) throw new Error('the CSV was refused');
    dom.mapChainSelect.value = 'ethereum';
    if (!(await runCsvMappingImport(null))) throw new Error('the import failed');
    state.workspaces.items = state.workspaces.items.filter((record) => record.id === state.workspaces.activeId);
    resetHistoryToCurrentState();
    const record = getActiveWorkspaceRecord();
    if (record) record.history = captureHistoryState({ currentSnapshot: state.history.currentSnapshot });
    return state.transactions.length;`);
}

const envelopeLength = (desktop) => desktop.eval('return captureAppStorageSnapshotForGeneration(undefined, { force: true }).length;');

async function fillWithImportedRows(desktop, targetBytes) {
  const largest = largestImportableRows().rows;
  const probeRows = 1000;
  await importExplorerRows(desktop, probeRows);
  const probe = await envelopeLength(desktop);
  let rows = Math.min(largest, Math.max(100, Math.round((targetBytes * probeRows) / probe)));
  await importExplorerRows(desktop, rows);
  let envelope = await envelopeLength(desktop);
  // The envelope has a fixed part besides the rows: one correction lands close to the target.
  const corrected = Math.min(largest, Math.max(100, Math.round(rows - (envelope - targetBytes) / ((envelope - probe) / (rows - probeRows)))));
  if (corrected !== rows && rows !== probeRows) {
    rows = corrected;
    await importExplorerRows(desktop, rows);
    envelope = await envelopeLength(desktop);
  }
  return { rows, envelope };
}

module.exports = { fillWithImportedRows, importExplorerRows };
