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
  const check = (rows) => {
    fn('clearProjectData')({});
    const parsed = fn('parseCsvRecords')(generateExplorerExport(rows).text);
    const mapping = { ...fn('detectColumnMapping')(parsed.headers), chainCode: 'evm', networkKey: 'ethereum' };
    const pending = { mode: 'replace', fileName: 'probe.csv', sourcePath: '', parsed, mapping };
    return fn('estimateCsvImportCapacity')(fn('analyzeParsedCsvImport')(pending, mapping), { append: false });
  };
  // A shorter export has fewer distinct addresses, so the count the check names for a long file is
  // only a lower bound: search for the longest export the check admits whole (to 25 rows).
  const probe = check(PROBE_ROWS);
  let low = probe.limit ? probe.fitRows : PROBE_ROWS;
  let high = PROBE_ROWS;
  let perRowBytes = probe.perRowBytes;
  while (high - low > 25) {
    const mid = Math.floor((low + high) / 2);
    const estimate = check(mid);
    if (estimate.limit) high = mid;
    else {
      low = mid;
      perRowBytes = estimate.perRowBytes;
    }
  }
  return { rows: low, perRowBytes, limit: fn('PROJECT_MAX_SNAPSHOT_BYTES') };
}

if (require.main === module) process.stdout.write(`${JSON.stringify(measureHere())}\n`);

module.exports = { largestImportableRows };
