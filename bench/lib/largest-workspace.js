'use strict';
// The largest explorer export (bench/lib/explorer-export.js) one workspace admits: the row count
// the import's own capacity check names as fitting. Run as a script it prints that count as JSON;
// `largestImportableRows()` runs it in a child process, since the page's scripts it loads share
// one global scope with whatever else a bench has loaded.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { execFileSync } = require('node:child_process');

const PROBE_ROWS = 30000;
let cached = null;

function largestImportableRows() {
  if (!cached) cached = JSON.parse(execFileSync(process.execPath, [__filename], { encoding: 'utf8', maxBuffer: 1 << 20 }));
  return cached;
}

function measureHere() {
  const { SNAPSHOT_SCRIPTS } = require(path.join(__dirname, '../../tests/page/helpers/snapshot-page.js'));
  const { generateExplorerExport } = require(path.join(__dirname, 'explorer-export.js'));
  globalThis.setStatus = () => {};
  for (const name of SNAPSHOT_SCRIPTS) {
    const file = path.join(__dirname, '../../frontend', `${name}.js`);
    vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });
  }
  const fn = (name) => vm.runInThisContext(name);
  fn('clearProjectData')({});
  const parsed = fn('parseCsvRecords')(generateExplorerExport(PROBE_ROWS).text);
  const mapping = { ...fn('detectColumnMapping')(parsed.headers), chainCode: 'evm', networkKey: 'ethereum' };
  const pending = { mode: 'replace', fileName: 'probe.csv', sourcePath: '', parsed, mapping };
  const estimate = fn('estimateCsvImportCapacity')(fn('analyzeParsedCsvImport')(pending, mapping), { append: false });
  return { rows: estimate.fitRows, perRowBytes: estimate.perRowBytes, limit: fn('PROJECT_MAX_SNAPSHOT_BYTES') };
}

if (require.main === module) process.stdout.write(`${JSON.stringify(measureHere())}\n`);

module.exports = { largestImportableRows };
