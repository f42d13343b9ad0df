'use strict';
// Loads the data-model scripts in page order with a fresh minimal `state`.
const { loadScripts } = require('./load-scripts.js');

const MODEL_SCRIPTS = [
  'utils/amount-time',
  'domain/node-identity',
  'domain/transaction-identity',
  'domain/operation-schema',
  'domain/transaction-visibility',
  'domain/transaction-merge',
  'domain/chains',
  'domain/saved-transaction-compat',
  'ui/explorer-links',
  'project/project-mutations',
];

function createModelState(overrides = {}) {
  return {
    transactions: [],
    datasets: [],
    labels: {},
    csvLabels: {},
    manualNodes: {},
    nodeChains: {},
    nodeNetworks: {},
    nodePositions: {},
    nodeStyleOverrides: {},
    hiddenNodes: {},
    hiddenEdgeRules: {},
    hiddenTransactions: {},
    meta: { nextDatasetId: 1, nextCustomElementId: 1, totalRows: 0, timeMin: null, timeMax: null },
    graph: { nodes: new Map(), edges: new Map() },
    view: {},
    ...overrides,
  };
}

function loadModel(stateOverrides = {}, extraGlobals = {}) {
  const state = createModelState(stateOverrides);
  const page = loadScripts(MODEL_SCRIPTS, { globals: { state, ...extraGlobals } });
  page.state = state;
  return page;
}

module.exports = { MODEL_SCRIPTS, createModelState, loadModel };
