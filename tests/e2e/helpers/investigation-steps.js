'use strict';
// Steps shared by the desktop investigation tests: create through the launcher, import a CSV,
// make a persisted edit, and poll files on disk.
const fs = require('node:fs');
const path = require('node:path');
const { pollUntil } = require('./desktop');

const CSV_TEXT = [
  'from,to,value,hash',
  '0x1111111111111111111111111111111111111111,0x2222222222222222222222222222222222222222,1.5,0xaaaa',
  '0x2222222222222222222222222222222222222222,0x3333333333333333333333333333333333333333,2,0xbbbb',
].join('\n');

// Polls `probe` (sync, on disk) until `accept` holds or the time is up; returns the last value.
async function untilOnDisk(probe, accept, timeoutMs = 10000) {
  return pollUntil(async () => probe(), accept, timeoutMs);
}

function readIfPresent(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

async function createThroughLauncher(desktop, name) {
  await desktop.until(() => desktop.eval("return !document.getElementById('investigationLaunchScreen').hidden"), Boolean, 10000);
  await desktop.eval(`
    document.getElementById('investigationNameInput').value = ${JSON.stringify(name)};
    document.getElementById('createInvestigationBtn').click();
    return true;`);
  return desktop.until(() => desktop.eval('return state.io.investigationPath'), Boolean, 10000);
}

async function importCsv(desktop) {
  return desktop.eval(`
    const file = new File([${JSON.stringify(CSV_TEXT)}], 'transfers.csv', { type: 'text/csv' });
    if (!(await handleCsvFileChosen(file, 'replace', []))) throw new Error('CSV choice failed');
    dom.mapChainSelect.value = 'ethereum';
    if (!(await runCsvMappingImport(null))) throw new Error('CSV import failed');
    return state.transactions.length;`);
}

// A persisted change with a marker text, the way an edit in a panel reaches the coordinator.
async function editNote(desktop, text) {
  return desktop.eval(`
    state.nodeNotes['0x1111111111111111111111111111111111111111'] = ${JSON.stringify(text)};
    commitStateChange();
    return state.ui.investigationDirtyRevision;`);
}

// Keeps the text of every toast the page shows from now on in window.__toasts (shown ones only:
// a message the toast filter drops never reaches the stack).
async function recordToasts(desktop) {
  return desktop.eval(`
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.classList && node.classList.contains('toast')) window.__toasts.push(node.textContent);
        }
      }
    }).observe(document.getElementById('toastStack'), { childList: true });
    return true;`);
}

async function openThroughLauncher(desktop) {
  await desktop.until(() => desktop.eval("return !document.getElementById('investigationLaunchScreen').hidden"), Boolean, 10000);
  await desktop.eval("document.getElementById('openInvestigationBtn').click(); return true;");
}

function investigationFiles(folder) {
  return {
    file: path.join(folder, 'investigation.tavlo'),
    journal: path.join(folder, '.tavlo', 'recovery-journal.json'),
  };
}

module.exports = {
  untilOnDisk, readIfPresent, createThroughLauncher, importCsv, editNote, investigationFiles, recordToasts, openThroughLauncher, CSV_TEXT,
};
