'use strict';
// The page's real state with the data model, the CSV import and the snapshot scripts loaded in
// page order; shell collaborators that draw or persist are left out.
const { loadScripts } = require('./load-scripts');
const { createNullUi } = require('./null-ui');

const SNAPSHOT_SCRIPTS = [
  'csv-parser', 'core/app-core', 'core/errors', 'ui/modals', 'settings/appearance', 'utils/amount-time', 'utils/sha256',
  'domain/node-identity', 'domain/attribution-evidence', 'domain/transaction-identity', 'domain/operation-schema',
  'domain/transaction-visibility', 'domain/transaction-merge', 'import/csv-mapping', 'domain/chains',
  'domain/saved-attribution', 'domain/saved-transaction-compat', 'ui/explorer-links', 'graph/rebuild',
  'domain/report-state', 'project/normalization', 'project/project-migrations', 'project/persistence',
  'project/project-mutations',
];

function loadSnapshotPage(globals = {}) {
  const ui = createNullUi();
  const calls = { status: ui.messages, rebuild: [] };
  const page = loadScripts(SNAPSHOT_SCRIPTS, {
    globals: {
      ...ui.globals,
      console: { ...console, warn: () => {} },
      ...globals,
    },
  });
  page.state = page.eval('state');
  page.calls = calls;
  return page;
}

// A deep, comparable copy of everything a load may change (Maps and Sets listed as arrays).
function stateFingerprint(page, { skip = [] } = {}) {
  return JSON.stringify(page.state, (key, value) => {
    if (skip.includes(key)) return typeof value === 'string' ? `${value.length}:${value.slice(0, 64)}` : value;
    if (value instanceof Map || (value && value.constructor && value.constructor.name === 'Map')) return ['Map', ...value.entries()];
    if (value instanceof Set || (value && value.constructor && value.constructor.name === 'Set')) return ['Set', ...value.values()];
    return value;
  });
}

// Three transfers between three EVM addresses, and their import into a snapshot page.
const ADDRESS_A = '0x1111111111111111111111111111111111111111';
const ADDRESS_B = '0x2222222222222222222222222222222222222222';
const ADDRESS_C = '0x3333333333333333333333333333333333333333';
const txHashOf = (n) => `0x${String(n).padStart(64, '0')}`;
const THREE_TRANSFERS_CSV = `from,to,value,token,hash,timestamp\n${ADDRESS_A},${ADDRESS_B},1.5,USDT,${txHashOf(1)},2024-01-02T03:04:05Z\n`
  + `${ADDRESS_B},${ADDRESS_C},0.25,ETH,${txHashOf(2)},2024-01-03T00:00:00Z\n${ADDRESS_A},${ADDRESS_C},7,USDT,${txHashOf(3)},2024-01-04T00:00:00Z\n`;

async function importThreeTransfers(page) {
  const parsed = page.fn('parseCsvRecords')(THREE_TRANSFERS_CSV);
  const pending = { mode: 'replace', fileName: 'case.csv', sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) };
  await page.fn('importParsedCsv')(pending, { ...pending.mapping, chainCode: 'evm', networkKey: 'ethereum' });
}

module.exports = {
  SNAPSHOT_SCRIPTS, loadSnapshotPage, stateFingerprint, importThreeTransfers, txHashOf,
  ADDRESS_A, ADDRESS_B, ADDRESS_C,
};
