'use strict';
// The page's markup is the interface between the scripts: ids, dialogs and script order.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { FRONTEND, pageScriptOrder } = require('./helpers/load-scripts');

const HTML = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8');
const doc = new JSDOM(HTML).window.document;

const SCRIPT_ORDER = `csv-parser core/app-core core/errors ui/modals settings/appearance history/history
utils/amount-time utils/sha256 domain/node-identity domain/attribution-evidence domain/transaction-identity
domain/operation-schema domain/transaction-visibility domain/transaction-merge import/csv-mapping domain/chains
domain/saved-attribution domain/saved-transaction-compat ui/clipboard ui/explorer-links graph/rebuild
analysis/graph-analysis graph/layout trace/paths features/search trace/trace-ui render/render render/render-nodes render/render-flows render/render-labels render/render-edge-texts ui/context-panels
editing/context-actions interaction/selection elements/custom-elements elements/rich-text view/viewport domain/report-state
project/normalization project/project-migrations project/persistence project/project-mutations
workspaces/storage-migrations workspaces/storage workspaces/workspaces platform/investigations io/files ui/status
platform/desktop-updates ui/panels ui/rail-controls ui/custom-selects events/bind-shell-menu-events
events/bind-label-management-events events/bind-context-panel-events events/bind-import-project-events
events/bind-view-trace-events events/bind-quick-rail-events events/bind-canvas-interaction-events events/bind-events
core/main`.split(/\s+/);

const DIALOGS = [
  ['searchModal', 'Search', 'docked'], ['traceModal', 'Trace', 'docked'], ['viewModal', 'View Controls', 'docked'],
  ['labelAddModal', 'Add Label', 'docked'], ['labelDbModal', 'Label Database', 'modal'],
  ['nodeLabelModal', 'Edit Node Label', 'modal'], ['deleteNodeModal', 'Delete Node', 'modal'],
  ['deleteEdgeModal', 'Remove Transaction Flow', 'modal'], ['deleteTransactionModal', 'Remove Transaction', 'modal'],
  ['edgeTransactionsModal', 'Grouped Transactions', 'modal'], ['investigationRecoveryModal', 'Recovery data found', 'modal'],
  ['discardInvestigationRecoveryModal', 'Discard recovery data?', 'modal'], ['clearWorkspaceModal', 'Clear Workspace', 'modal'],
  ['closeWorkspaceModal', 'Close Workspace', 'modal'], ['deleteWorkspaceModal', 'Delete Workspace', 'modal'],
  ['duplicateLabelModal', 'Duplicate Label', 'modal'], ['clearLabelsModal', 'Remove Labels', 'modal'],
  ['settingsMenu', 'Settings', 'modal'], ['mappingModal', 'CSV Column Mapping', 'backdrop'],
];

// Each region and dialog with the ids that must sit inside it (the scripts find them by id alone).
const REGIONS = [
  ['#desktopTitlebar', `fileMenuBtn fileMenu newProjectBtn importWorkspaceBtn importReplaceBtn appendBtn saveProjectBtn
    loadProjectBtn closeInvestigationBtn clearBtn deleteWorkspaceMenuBtn viewMenuBtn viewMenu
    openViewToolBtn fitViewMenuBtn fullscreenMenuBtn labelsMenuBtn labelsMenu openAddLabelBtn
    openLabelDbBtn helpBtn topSearchInput exportMenuBtn exportMenu exportInvestigationBtn
    exportWorkspaceBtn exportCsvBtn exportPngBtn settingsBtn desktopWindowMinimize desktopWindowMaximize
    desktopWindowClose`],
  ['#investigationLaunchScreen', `recentInvestigationsList recentInvestigationsEmpty investigationNameInput createInvestigationBtn
    openInvestigationBtn`],
  ['.app', `mainLayout investigationContextChip investigationContextName workspaceTabs addWorkspaceBtn`],
  ['.tool-rail', `railCsvBtn railAddElementBtn railSearchBtn railTraceBtn railGridBtn railUndoBtn railRedoBtn`],
  ['.graph-stage', `railCsvMenu railElementMenu canvasWrap nodeContextPanel edgeContextPanel elementContextPanel`],
  ['#railCsvMenu', `railCsvMenuTitle`],
  ['#railElementMenu', `railElementMenuTitle`],
  ['#canvasWrap', `graphCanvas`],
  ['.view-dock', `fullscreenBtn fitViewBtn`],
  ['#nodeContextPanel', `nodeContextTitle nodeContextCloseBtn nodeContextTarget nodeContextAttributionBadge nodeEditLabelBtn
    nodeMoreActionsBtn nodeMoreActionsMenu nodeMoreActionResetBtn nodeMoreActionsSeparator
    nodeMoreActionDeleteBtn nodeContextAddress nodeCopyAddressBtn nodeOpenAddressLink nodeShapeButtons
    nodeSizeValuePill nodeSizeInput nodeSizeNumber nodeColorPalette nodeColorValueSwatch
    nodeColorValueText nodeColorInput clusterActionsSection clusterListMembersBtn clusterExpandBtn
    clusterMembersPanel clusterCopyAllMembersBtn clusterMembersList`],
  ['#edgeContextPanel', `edgeContextCloseBtn edgeContextFlowType edgeContextTxCount edgeContextNetwork edgeContextFrom
    edgeContextTo edgeContextAmount edgeContextTime edgeContextHashSection edgeContextHash
    edgeCopyHashBtn edgeOpenHashLink edgeTransactionActionsPanel edgeTransactionActionsToggleBtn
    edgeTransactionActionsSummary edgeTransactionActionsList edgeColorPalette edgeColorValueSwatch
    edgeColorValueText edgeColorInput edgeViewGroupedTxBtn edgeResetStyleBtn edgeDeleteBtn
    edgeContextStatus`],
  ['#elementContextPanel', `elementContextCloseBtn elementColorLabel elementColorPalette elementColorValueSwatch
    elementColorValueText elementStrokeColorInput elementStrokeWidthControls elementStrokeWidthLabel
    elementStrokeWidthValuePill elementStrokeWidthInput elementStrokeWidthNumber
    elementTextStyleControls elementFontSizeLabel elementFontSizeInput elementResetStyleBtn
    elementDeleteBtn`],
  ['.zoom-dock', `zoomOutBtn zoomValue zoomInBtn layoutBtn layoutLockBtn`],
  ['#searchModal', `searchInput searchBtn searchResultsSection searchResultsTitle searchResultsBox`],
  ['#traceModal', `traceFromInput traceToInput tracePathLimitSummary tracePathLimitInput clearTraceBtn traceBtn
    traceResultsSection traceResultsTitle traceResults`],
  ['#viewModal', `collapseLeavesCheckbox timeRangeSection timeFilterCheckbox timeRangeLabel timeStartReadout
    timeEndReadout timeRangeControl timeStartRange timeEndRange timePlayBtn timeResetBtn`],
  ['#labelAddModal', `newLabelNetworkSelect newLabelAddressInput newLabelTextInput newLabelSaveBtn`],
  ['#labelDbModal', `labelDbSearchInput labelDbNetworkFilterSelect labelDbNetworkFilterBtn labelDbNetworkFilterMenu
    labelDbMyTabBtn labelDbMyCount labelDbImportedTabBtn labelDbImportedCount labelDbAddLabelBtn
    importLabelsBtn exportLabelsBtn labelDbRemoveAllBtn labelDbRefreshBtn labelDbTable labelDbTableHead
    labelDbSelectAllCheckbox labelsDbList`],
  ['#nodeLabelModal', `nodeLabelModalTarget nodeLabelModalInput nodeLabelCancelBtn nodeLabelConfirmBtn`],
  ['#deleteNodeModal', `deleteNodeMessage cancelDeleteNodeBtn confirmDeleteNodeBtn`],
  ['#deleteEdgeModal', `deleteEdgeMessage cancelDeleteEdgeBtn confirmDeleteEdgeBtn`],
  ['#deleteTransactionModal', `deleteTransactionMessage cancelDeleteTransactionBtn confirmDeleteTransactionBtn`],
  ['#edgeTransactionsModal', `edgeTransactionsSummary edgeTransactionsList`],
  ['#investigationRecoveryModal', `investigationRecoveryTitle investigationRecoverySummary investigationRecoveryName
    investigationRecoveryCanonicalTime investigationRecoveryJournalTime investigationRecoveryContext
    discardInvestigationRecoveryBtn openSavedInvestigationBtn recoverInvestigationBtn`],
  ['#discardInvestigationRecoveryModal', `discardInvestigationRecoveryTitle discardInvestigationRecoveryMessage
    cancelDiscardInvestigationRecoveryBtn confirmDiscardInvestigationRecoveryBtn`],
  ['#clearWorkspaceModal', `clearWorkspaceMessage cancelClearWorkspaceBtn confirmClearWorkspaceBtn`],
  ['#closeWorkspaceModal', `closeWorkspaceMessage cancelCloseWorkspaceBtn saveAndCloseWorkspaceBtn`],
  ['#deleteWorkspaceModal', `deleteWorkspaceMessage cancelDeleteWorkspaceBtn confirmDeleteWorkspaceBtn`],
  ['#duplicateLabelModal', `duplicateLabelMessage cancelDuplicateLabelBtn confirmDuplicateLabelBtn`],
  ['#clearLabelsModal', `clearLabelsMessage cancelClearLabelsBtn confirmClearLabelsBtn`],
  ['#settingsMenu', `settingsTitle settingsSaveStatus settingsCloseBtn settingsTabGeneral settingsTabAppearance
    settingsTabUpdates settingsPanelAppearance settingsAppearanceInterfaceTitle
    settingsThemeSystemPreviewClip settingsThemeSelect settingsAppearanceCanvasTitle
    settingsGraphLayoutLabel settingsDefaultGraphLayoutSelect settingsAutoLayoutModeLabel
    settingsAutoLayoutModeSelect settingsAutoHideGraphTextLabel settingsAutoHideGraphTextOnZoomOutInput
    settingsAppearanceGraphDefaultsTitle settingsDefaultNodeShapeButtons
    settingsDefaultNodeSizeValuePill settingsDefaultNodeSizeInput settingsDefaultNodeSizeNumber
    settingsFontSizeSelect settingsPanelGeneral settingsConfirmBeforeDeleteNodesInput
    settingsDefaultWorkspaceOnLaunchSelect settingsAutoSaveWorkspaceInput
    settingsRestorePreviousWorkspaceInput settingsPanelUpdates settingsApplicationUpdates
    settingsApplicationUpdatesTitle settingsUpdateCurrentVersion settingsUpdateSummary
    settingsCheckForUpdatesAutomaticallyInput settingsCheckForUpdatesBtn settingsUpdateResult
    settingsUpdateStatus settingsUpdateMessage settingsInstallUpdateBtn settingsUpdateDetails
    settingsUpdateCurrentDetail settingsUpdateAvailableVersion settingsUpdateDateRow settingsUpdateDate
    settingsUpdateNotesBlock settingsUpdateNotes settingsUpdateProgressWrap settingsUpdateProgress
    settingsUpdateProgressText`],
  ['#mappingModal', `mapCloseBtn mappingColumnCount mappingFileName mapFromSelect mapToSelect mapValueSelect
    mapTokenSelect mapTokenSymbolSelect mapChainColumnSelect mapNetworkColumnSelect mapChainSelect
    mapFromLabelSelect mapToLabelSelect mapTimeSelect mapHashSelect mappingPreviewBox
    mappingPreviewSummary mappingPreviewList mapCancelBtn mapImportBtn`],
];

test('the head carries the fixed meta tags and runs the three pre-paint scripts before the style sheet', () => {
  assert.equal(doc.documentElement.lang, 'en');
  assert.equal(doc.title, 'Tavlo Viewer');
  const meta = (name) => doc.querySelector(`meta[name="${name}"]`)?.getAttribute('content');
  assert.equal(doc.querySelector('meta[charset]').getAttribute('charset'), 'utf-8');
  assert.equal(meta('viewport'), 'width=device-width, initial-scale=1');
  assert.equal(meta('color-scheme'), 'light dark');
  assert.equal(meta('referrer'), 'no-referrer');
  const icon = doc.querySelector('link[rel="icon"]');
  assert.deepEqual([icon.getAttribute('href'), icon.getAttribute('type')], ['resources/icons/tavlo_icon.svg', 'image/svg+xml']);
  const headChildren = Array.from(doc.head.children);
  const heads = headChildren.filter((el) => el.tagName === 'SCRIPT').map((el) => el.getAttribute('src'));
  assert.deepEqual(heads, ['platform/boot.js', 'platform/window-chrome.js', 'platform/external-links.js']);
  const sheet = headChildren.findIndex((el) => el.matches('link[rel="stylesheet"][href="styles.css"]'));
  const lastScript = headChildren.findIndex((el) => el.matches('script[src="platform/external-links.js"]'));
  assert.ok(sheet > lastScript, 'style sheet comes after the pre-paint scripts');
  assert.equal(doc.querySelectorAll('script:not([src])').length, 0, 'no inline script (the page runs under a strict policy)');
  assert.equal(doc.querySelectorAll('style').length, 0, 'no inline style sheet');
});

test('the 61 body scripts load synchronously in their fixed order and every file exists', () => {
  const body = Array.from(doc.body.querySelectorAll('script')).map((el) => el.getAttribute('src').replace(/\.js$/, ''));
  assert.equal(SCRIPT_ORDER.length, 61);
  assert.deepEqual(body, SCRIPT_ORDER);
  for (const el of doc.body.querySelectorAll('script')) {
    assert.ok(!el.async && !el.defer && !el.type, `${el.getAttribute('src')} is a plain synchronous script`);
    assert.ok(fs.existsSync(path.join(FRONTEND, el.getAttribute('src'))), `${el.getAttribute('src')} exists`);
  }
  assert.deepEqual(pageScriptOrder().slice(3), SCRIPT_ORDER, 'the test helper reads the same order');
  assert.equal(doc.body.lastElementChild.getAttribute('src'), 'core/main.js');
});

test('every id is unique and the nineteen dialogs sit directly under the body, hidden, with their kind', () => {
  const ids = Array.from(doc.querySelectorAll('[id]')).map((el) => el.id);
  assert.equal(new Set(ids).size, ids.length, 'ids are unique');
  const app = doc.querySelector('.app');
  const dialogs = Array.from(doc.body.children).filter((el) => el.matches('.ui-modal, .modal-backdrop'));
  assert.deepEqual(dialogs.map((el) => el.id), DIALOGS.map(([id]) => id));
  for (const [id, heading, kind] of DIALOGS) {
    const el = doc.getElementById(id);
    assert.equal(el.parentElement, doc.body, `${id} is a child of the body`);
    assert.ok(el.hidden, `${id} is hidden at load`);
    assert.ok(app.compareDocumentPosition(el) & 4, `${id} follows the app element`);
    assert.equal(el.querySelector('h2').textContent, heading);
    if (kind === 'docked') {
      assert.equal(el.getAttribute('data-dock-panel'), 'tools');
      assert.ok(['ui-modal', 'docked-panel', 'docked-tool-panel', 'docked-panel-left'].every((c) => el.classList.contains(c)));
    } else {
      assert.equal(el.hasAttribute('data-dock-panel'), false);
      assert.ok(el.classList.contains(kind === 'backdrop' ? 'modal-backdrop' : 'ui-modal'));
    }
  }
  const initialFocus = Array.from(doc.querySelectorAll('[data-modal-initial-focus]')).map((el) => el.id).sort();
  assert.deepEqual(initialFocus, ['cancelCloseWorkspaceBtn', 'cancelDeleteWorkspaceBtn', 'cancelDiscardInvestigationRecoveryBtn', 'recoverInvestigationBtn']);
});

test('every id sits inside its region or dialog, in the region order of the page', () => {
  for (const [selector, ids] of REGIONS) {
    const root = doc.querySelector(selector);
    assert.ok(root, selector);
    for (const id of ids.split(/\s+/)) {
      const el = doc.getElementById(id);
      assert.ok(el && root.contains(el), `${id} inside ${selector}`);
    }
  }
  const order = ['#desktopTitlebar', '#desktopWindowResizeHandles', '#investigationLaunchScreen', '.app', '#searchModal', '#toastStack'];
  const positions = order.map((selector) => Array.from(doc.body.children).indexOf(doc.querySelector(selector)));
  assert.deepEqual([...positions].sort((a, b) => a - b), positions, 'regions in document order');
  assert.ok(positions.every((index) => index >= 0), 'regions are children of the body');
});

test('regions, hidden inputs, menus and attribute hooks are as the scripts expect', () => {
  const inputs = Array.from(doc.querySelectorAll('#desktopTitlebar input[type="file"]')).map((el) => [el.id, el.accept, el.hidden]);
  assert.deepEqual(inputs, [
    ['csvInput', '.csv,text/csv', true],
    ['projectInput', '.json,application/json', true],
    ['workspaceInput', '.json,.tavlo-workspace.json,application/json', true],
    ['labelbookInput', '.csv,.json,text/csv,application/json', true],
    ['imageElementInput', 'image/*', true],
  ]);
  assert.equal(doc.getElementById('desktopTitlebar').tagName, 'HEADER');
  assert.deepEqual(Array.from(doc.querySelectorAll('#desktopWindowResizeHandles [data-window-resize]')).map((el) => el.dataset.windowResize).sort(),
    ['East', 'North', 'NorthEast', 'NorthWest', 'South', 'SouthEast', 'SouthWest', 'West']);
  assert.ok(doc.getElementById('desktopWindowResizeHandles').hidden);
  const launcher = doc.getElementById('investigationLaunchScreen');
  assert.equal(launcher.tagName, 'SECTION');
  assert.ok(launcher.hidden);
  for (const text of ['Recent Investigations', 'No recent investigations yet.', 'Create Investigation', 'Open Investigation', 'Version 1.0.1']) {
    assert.ok(launcher.textContent.includes(text), text);
  }
  assert.equal(doc.getElementById('mainLayout').tagName, 'MAIN');
  assert.ok(doc.getElementById('mainLayout').classList.contains('workspace'));
  assert.ok(doc.querySelector('.app .graph-stage .tool-rail'));
  assert.equal(doc.getElementById('zoomValue').value, '100%');
  assert.ok(doc.getElementById('railUndoBtn').disabled && doc.getElementById('railRedoBtn').disabled);
  for (const id of ['nodeContextPanel', 'edgeContextPanel', 'elementContextPanel']) assert.ok(doc.getElementById(id).hidden, id);
  assert.deepEqual(Array.from(doc.querySelectorAll('#railCsvMenu [data-csv-action]')).map((el) => el.dataset.csvAction), ['new-workspace', 'append']);
  assert.deepEqual(Array.from(doc.querySelectorAll('#railElementMenu [data-element-type]')).map((el) => el.dataset.elementType),
    ['rectangle', 'circle', 'triangle', 'line', 'arrow', 'text', 'image']);
  assert.equal(doc.querySelectorAll('#labelDbModal [data-label-db-sort]').length, 3);
  const stack = doc.getElementById('toastStack');
  assert.deepEqual([stack.getAttribute('aria-live'), stack.getAttribute('aria-atomic')], ['polite', 'true']);
  const items = (menu) => Array.from(doc.querySelectorAll(`#${menu} .menu-item`)).map((el) => (el.querySelector('.menu-item-label') || el).textContent);
  assert.deepEqual(items('fileMenu'), ['New Investigation...', 'Import Workspace...', 'Import CSV...', 'Append CSV...', 'Save Investigation',
    'Open Investigation...', 'Close Investigation...', 'Clear Workspace...', 'Delete Workspace...']);
  assert.deepEqual(items('viewMenu'), ['View Controls...', 'Fit View', 'Fullscreen']);
  assert.deepEqual(items('labelsMenu'), ['Add Label...', 'Label Database...']);
  assert.deepEqual(items('exportMenu'), ['Export Investigation...', 'Export Current Workspace...', 'Export CSV...', 'Export PNG...']);
  assert.ok(doc.getElementById('clearBtn').classList.contains('is-danger'));
  assert.ok(doc.getElementById('deleteWorkspaceMenuBtn').classList.contains('is-danger'));
  assert.ok(doc.getElementById('settingsTabUpdates').hidden);
});

test('every icon the style sheet names exists as a single-colour SVG file', () => {
  const css = fs.readFileSync(path.join(FRONTEND, 'styles.css'), 'utf8');
  const referenced = new Set([...css.matchAll(/url\("resources\/icons\/([^"]+)"\)/g)].map((m) => m[1]));
  const files = fs.readdirSync(path.join(FRONTEND, 'resources/icons'));
  assert.equal(files.length, 33);
  for (const name of referenced) assert.ok(files.includes(name), name);
  for (const name of files) {
    const svg = fs.readFileSync(path.join(FRONTEND, 'resources/icons', name), 'utf8');
    assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"/, name);
    const colours = new Set(svg.match(/#[0-9a-f]{3,6}\b/gi) || []);
    assert.ok(colours.size <= 1, `${name} uses one colour`);
    assert.doesNotMatch(svg, /<script|href=|<image/i, `${name} has no script or external reference`);
  }
  const classes = [...css.matchAll(/\.tavlo-icon-([a-z-]+) \{/g)].map((m) => m[1]).sort();
  assert.deepEqual(classes, ['arbitrum', 'auto', 'base', 'bitcoin', 'bsc', 'calendar', 'copy', 'ethereum', 'fit', 'full', 'grid', 'info',
    'label', 'lock', 'notes', 'open-line', 'optimism', 'pencil', 'polygon', 'search', 'settings', 'settings-outline', 'shapes', 'solana',
    'tavlo', 'tron', 'tx', 'xrpl']);
  const faces = [...css.matchAll(/@font-face \{([^}]*)\}/g)].map((m) => m[1]);
  assert.equal(faces.length, 5);
  for (const face of faces) assert.match(face, /font-display: swap/);
});
