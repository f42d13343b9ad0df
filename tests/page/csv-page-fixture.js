'use strict';
// The data model, the CSV parser and the CSV mapping script loaded together, with the few
// shell collaborators the import calls replaced by recording stand-ins.
const { loadScripts } = require('./helpers/load-scripts');
const { MODEL_SCRIPTS, createModelState } = require('./helpers/model-page');

const CSV_SCRIPTS = ['csv-parser', 'core/app-core', ...MODEL_SCRIPTS, 'import/csv-mapping', 'io/files', 'events/bind-import-project-events'];

function loadCsvPage(options = {}) {
  const state = createModelState({
    ui: { csvMode: 'replace', pendingCsvImport: null, pendingCsvImportPreview: null },
    settings: { defaultGraphLayout: 'auto' },
    io: { projectFileName: 'tavlo-project.json' },
    ...(options.state || {}),
  });
  const calls = { status: [], rebuild: [], prepare: [], fit: 0, errors: [] };
  let live = state;
  const globals = {
    setStatus: (message, opts) => calls.status.push({ message, opts }),
    setStatusForError: (error, context) => {
      const message = `${context}: ${error.userMessage || error.message}`;
      calls.errors.push({ message, code: error.code });
      return error;
    },
    createAppError: (code, message) => Object.assign(new Error(message), { code, userMessage: message }),
    rebuildGraph: (opts) => calls.rebuild.push(opts),
    fitViewToGraph: () => { calls.fit += 1; },
    requestRender: () => {},
    prepareWorkspaceForIncomingProject: async (opts) => { calls.prepare.push(opts); return live.transactions.length > 0; },
    // Like the real one: every project key is reset, imported labels included.
    clearProjectData: () => {
      const fresh = createModelState();
      for (const key of ['transactions', 'datasets', 'csvLabels', 'manualNodes', 'nodeChains', 'nodeNetworks', 'nodePositions', 'nodeStyleOverrides', 'hiddenNodes', 'hiddenEdgeRules', 'hiddenTransactions', 'meta']) live[key] = fresh[key];
    },
    console: { ...console, warn: () => {} },
    ...(options.globals || {}),
  };
  const page = loadScripts(options.scripts || CSV_SCRIPTS, { globals, dom: options.dom, html: options.html });
  const target = options.dom ? page.window : null;
  if (target) Object.assign(target, globals);
  // The page's own state object, reset to the small model state this fixture starts from.
  const pageState = page.eval('state');
  for (const key of Object.keys(pageState)) delete pageState[key];
  Object.assign(pageState, state);
  live = pageState;
  page.state = pageState;
  page.calls = calls;
  return page;
}

// A pending import as the file chooser hands it to the dialog.
function pendingFrom(page, csvText, mode = 'replace', fileName = 'transfers.csv') {
  const parsed = { ...page.fn('parseCsvRecords')(csvText), delimiter: page.fn('csvTextDelimiter')(csvText) };
  return { mode, fileName, sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) };
}

module.exports = { loadCsvPage, pendingFrom, CSV_SCRIPTS };
