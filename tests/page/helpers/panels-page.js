'use strict';
// The page markup in jsdom with the data, graph, render, selection and editing scripts plus the
// panel scripts, with recorders for status sentences and main-loop commits.
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, FRONTEND } = require('./load-scripts.js');
const { GRAPH_SCRIPTS } = require('./graph-page.js');
const { createNullUi } = require('./null-ui.js');

const HTML = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8')
  // No page scripts run by themselves: the test loads the ones it needs.
  .replace(/<script[^>]*><\/script>/g, '')
  // jsdom has no 2D context; a plain element keeps it from logging on every load.
  .replace(/<canvas id="graphCanvas"[^>]*><\/canvas>/, '<div id="graphCanvas"></div>');

const PANEL_SCRIPTS = [
  'core/app-core', 'core/errors', 'ui/modals', 'ui/clipboard', 'ui/explorer-links', ...GRAPH_SCRIPTS, 'render/render', 'render/render-nodes', 'render/render-flows', 'render/render-labels', 'render/render-edge-texts', 'elements/custom-elements', 'elements/rich-text', 'view/viewport',
  'project/project-mutations', 'ui/context-panels', 'editing/context-actions', 'interaction/selection',
  'ui/status', 'ui/panels', 'ui/custom-selects', 'events/bind-label-management-events', 'events/bind-context-panel-events',
];

const addr = (n) => `0x${n.toString(16).padStart(40, '0')}`;

function makeTx(n, from, to, extra = {}) {
  return {
    id: `t${n}`, from: addr(from), to: addr(to), fromAddress: addr(from), toAddress: addr(to),
    chainCode: 'evm', networkKey: 'ethereum', token: 'ETH', tokenSymbol: 'ETH', value: 1, valueExact: '1',
    txHash: `0x${n.toString(16).padStart(64, '0')}`, timeMs: 1700000000000 + n * 1000, datasetId: 1, sourceType: 'csv',
    ...extra,
  };
}

function loadPanelsPage(options = {}) {
  const ui = createNullUi();
  const { statuses, commits } = ui;
  const copied = [];
  const page = loadScripts(PANEL_SCRIPTS, {
    dom: true,
    html: HTML,
    globals: {
      ...ui.globals,
      ...(options.globals || {}),
    },
  });
  const win = page.window;
  // Status sentences are recorded instead of shown; clipboard writes succeed unless told not to.
  page.eval('setStatus = undefined');
  win.setStatus = ui.globals.setStatus;
  page.eval('globalThis.setStatus = window.setStatus');
  page.context.__copy = (text) => { copied.push(String(text)); return options.copyFails ? false : true; };
  page.eval('copyTextToClipboard = async (text) => { if (!text) return false; return __copy(text); }');
  page.statuses = statuses;
  page.commits = commits;
  page.copied = copied;
  page.state = page.eval('state');
  page.doc = win.document;
  page.$ = (id) => win.document.getElementById(id);
  page.lastStatus = () => (statuses.length ? statuses[statuses.length - 1].message : '');
  page.setTransactions = (list) => {
    page.state.transactions = list;
    page.state.datasets = [{ id: 1, name: 'd', color: '#f97316' }];
    page.fn('rebuildGraph')({});
  };
  page.flush = () => new Promise((resolve) => setImmediate(resolve));
  return page;
}

module.exports = { loadPanelsPage, makeTx, addr, PANEL_SCRIPTS };
