'use strict';
// Loads the data-model and graph scripts in page order with a minimal `state`, for the graph tests
// and the graph benchmark.
const { loadScripts } = require('./load-scripts.js');
const { createNullUi } = require('./null-ui.js');

const GRAPH_SCRIPTS = [
  'utils/amount-time',
  'domain/node-identity',
  'domain/attribution-evidence',
  'domain/transaction-identity',
  'domain/operation-schema',
  'domain/transaction-visibility',
  'domain/transaction-merge',
  'domain/chains',
  'domain/saved-attribution',
  'domain/saved-transaction-compat',
  'graph/rebuild',
  'analysis/graph-analysis',
  'graph/layout',
];

function createGraphState(overrides = {}) {
  const base = {
    transactions: [],
    datasets: [],
    labels: {},
    csvLabels: {},
    clusterLabels: {},
    manualNodes: {},
    nodeChains: {},
    nodeNetworks: {},
    nodePositions: {},
    nodeStyleOverrides: {},
    hiddenNodes: {},
    hiddenEdgeRules: {},
    hiddenTransactions: {},
    expandedLeafClusters: {},
    attributionEvidence: { schemaVersion: 2, versions: {}, verification: {}, subjects: {} },
    meta: { nextDatasetId: 1, nextCustomElementId: 1, totalRows: 0, timeMin: null, timeMax: null },
    settings: {
      layoutLocked: false, collapseLeaves: false, timeFilterEnabled: false, timeStartPct: 0, timeEndPct: 100,
      autoLayoutMode: 'flow',
    },
    view: { selectedNodeId: null, selectedEdgeId: null },
    graph: { nodes: new Map(), edges: new Map(), nodeOrder: [], edgeOrder: [] },
  };
  const merged = { ...base, ...overrides };
  merged.settings = { ...base.settings, ...(overrides.settings || {}) };
  merged.meta = { ...base.meta, ...(overrides.meta || {}) };
  return merged;
}

// Returns the page with `state`, plus `calls` recording the out-calls of a rebuild.
function loadGraph(stateOverrides = {}, extraGlobals = {}) {
  const state = createGraphState(stateOverrides);
  const ui = createNullUi();
  const { calls } = ui;
  const globals = {
    state,
    ...ui.globals,
    ...extraGlobals,
  };
  const page = loadScripts(GRAPH_SCRIPTS, { globals });
  page.state = state;
  page.calls = calls;
  return page;
}

module.exports = { GRAPH_SCRIPTS, createGraphState, loadGraph };
