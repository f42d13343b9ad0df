'use strict';
// The render page plus the selection, editing, trace, search and rail scripts, with recorders
// for the status sentences and the main-loop calls, for interaction tests without a browser.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { loadRenderPage } = require('./render-page.js');
const { FRONTEND } = require('./load-scripts.js');
const { createNullUi } = require('./null-ui.js');

const INTERACTION_SCRIPTS = [
  'ui/modals',
  'settings/appearance',
  'project/project-mutations',
  'trace/paths',
  'features/search',
  'trace/trace-ui',
  'elements/custom-elements',
  'elements/rich-text',
  'ui/context-panels',
  'editing/context-actions',
  'interaction/selection',
  'ui/rail-controls',
];

function loadInteractionPage(options = {}) {
  const ui = createNullUi();
  const page = loadRenderPage({ ...options, ui });
  for (const name of INTERACTION_SCRIPTS) {
    const file = path.join(FRONTEND, `${name}.js`);
    vm.runInContext(fs.readFileSync(file, 'utf8'), page.context, { filename: file });
  }
  // A test's own stand-ins replace the loaded scripts' functions of the same name.
  Object.assign(page.context, options.globals || {});
  page.statuses = ui.messages;
  page.commits = ui.commits;
  return page;
}

module.exports = { loadInteractionPage, INTERACTION_SCRIPTS };
