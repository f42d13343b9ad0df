'use strict';
// Chromium at 1280×720, light and dark: each dialog, panel and menu is opened through its own
// control, and every visible button and link then has an accessible name, draws something and can
// be reached. A screenshot of each state is kept for looking at when a check fails.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startPageSession } = require('./helpers/browser');
const { ADDR, ID, openPageWithCase, nodeOnScreen } = require('./helpers/page-case');
const { auditVisibleControls } = require('./helpers/control-audit');

const SHOTS = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-controls-'));
const closeWith = (selector) => async (page) => page.click(selector);
const escape = async (page) => page.keyboard.press('Escape');

// Each state: how a user opens it, what shows it is open, and how it is closed again.
const STATES = [
  { name: 'main window', open: async () => {}, shown: '#graphCanvas', close: null },
  { name: 'File menu', open: (p) => p.click('#fileMenuBtn'), shown: '#fileMenu', close: escape },
  { name: 'View menu', open: (p) => p.click('#viewMenuBtn'), shown: '#viewMenu', close: escape },
  { name: 'Labels menu', open: (p) => p.click('#labelsMenuBtn'), shown: '#labelsMenu', close: escape },
  { name: 'Export menu', open: (p) => p.click('#exportMenuBtn'), shown: '#exportMenu', close: escape },
  { name: 'data palette', open: (p) => p.click('#railCsvBtn'), shown: '#railCsvMenu', close: escape },
  { name: 'element palette', open: (p) => p.click('#railAddElementBtn'), shown: '#railElementMenu', close: escape },
  {
    name: 'search panel with results',
    open: async (p) => { await p.click('#railSearchBtn'); await p.fill('#searchInput', 'Exchange'); await p.click('#searchBtn'); },
    shown: '#searchResultsBox .search-result-btn',
    close: closeWith('#searchModal .modal-close'),
  },
  {
    name: 'trace panel with paths',
    open: async (p) => {
      await p.click('#railTraceBtn');
      await p.fill('#traceFromInput', ADDR.A);
      await p.fill('#traceToInput', ADDR.D);
      await p.click('#traceBtn');
    },
    shown: '#traceResults .trace-path-btn',
    close: async (p) => { await p.click('#clearTraceBtn'); await p.click('#traceModal .modal-close'); },
  },
  {
    name: 'View Controls panel',
    open: async (p) => { await p.click('#viewMenuBtn'); await p.click('#openViewToolBtn'); },
    shown: '#viewModal',
    close: closeWith('#viewModal .modal-close'),
  },
  {
    name: 'Add Label panel',
    open: async (p) => { await p.click('#labelsMenuBtn'); await p.click('#openAddLabelBtn'); },
    shown: '#labelAddModal',
    close: closeWith('#labelAddModal .modal-close'),
  },
  {
    name: 'label database',
    open: async (p) => { await p.click('#labelsMenuBtn'); await p.click('#openLabelDbBtn'); },
    shown: '#labelsDbList .label-db-row',
    close: closeWith('#labelDbModal .modal-close'),
  },
  {
    name: 'label database network filter',
    open: async (p) => { await p.click('#labelsMenuBtn'); await p.click('#openLabelDbBtn'); await p.click('#labelDbNetworkFilterBtn'); },
    shown: '#labelDbNetworkFilterMenu',
    close: async (p) => { await p.click('#labelDbNetworkFilterBtn'); await p.click('#labelDbModal .modal-close'); },
  },
  {
    name: 'node panel and its menu',
    open: async (p) => {
      const point = await nodeOnScreen(p, ID.B);
      await p.mouse.click(point.x, point.y);
      await p.click('#nodeMoreActionsBtn');
    },
    shown: '#nodeMoreActionsMenu',
    close: async (p) => { await escape(p); await p.click('#nodeContextPanel .panel-close'); },
  },
  {
    name: 'grouped transactions',
    open: async (p) => {
      await p.evaluate((id) => selectEdge(id), `${ID.A}->${ID.B}`);
      await p.click('#edgeViewGroupedTxBtn');
    },
    shown: '#edgeTransactionsList .edge-tx-row',
    close: async (p) => { await p.click('#edgeTransactionsModal .modal-close'); await p.click('#edgeContextPanel .panel-close'); },
  },
  {
    name: 'settings',
    open: async (p) => { await p.click('#settingsBtn'); await p.click('#settingsTabAppearance'); },
    shown: '#settingsPanelAppearance',
    close: closeWith('#settingsMenu .modal-close'),
  },
  {
    name: 'clear workspace confirmation',
    open: async (p) => { await p.click('#fileMenuBtn'); await p.click('#clearBtn'); },
    shown: '#clearWorkspaceModal',
    close: closeWith('#cancelClearWorkspaceBtn'),
  },
  {
    name: 'CSV mapping dialog',
    open: async (p) => {
      await p.click('#fileMenuBtn');
      await p.click('#appendBtn');
      await p.setInputFiles('#csvInput', { name: 'more.csv', mimeType: 'text/csv', buffer: Buffer.from(`Tx Hash,From,To,Amount\n0xab,${ADDR.A},${ADDR.C},1\n`) });
    },
    shown: '#mappingModal',
    close: closeWith('#mappingModal .modal-close'),
  },
  {
    name: 'launcher with recent investigations',
    open: (p) => p.evaluate(() => {
      localStorage.setItem(INVESTIGATION_RECENTS_KEY, JSON.stringify([
        { name: 'Untitled Investigation', path: '/home/analyst/Documents/Tavlo/cases/2024/Untitled Investigation', lastOpenedAt: '' },
        { name: 'Case B', path: '/home/analyst/b', lastOpenedAt: '' },
      ]));
      setInvestigationLaunchVisible(true);
    }),
    shown: '#recentInvestigationsList .investigation-recent-item',
    close: (p) => p.evaluate(() => setInvestigationLaunchVisible(false)),
  },
];

let session;
test.before(async () => { session = await startPageSession(); });
test.after(async () => { await session.close(); });

for (const theme of ['light', 'dark']) {
  test(`every visible control is named, drawn and reachable in each dialog and panel (${theme})`, async (t) => {
    const page = await openPageWithCase(session, { theme });
    for (const state of STATES) {
      await t.test(state.name, async () => {
        await state.open(page);
        await page.waitForSelector(state.shown, { state: 'visible' });
        try {
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const shot = path.join(SHOTS, `${theme}-${state.name.replace(/\W+/g, '-')}.png`);
          await page.screenshot({ path: shot });
          const findings = await page.evaluate(`(${auditVisibleControls})()`);
          assert.deepEqual(findings, [], `${state.name} (${theme}); screenshot ${shot}`);
        } finally {
          // The next state starts from the main window even when this one failed.
          if (state.close) {
            await state.close(page);
            await page.waitForSelector(state.shown, { state: 'hidden' });
          }
        }
      });
    }
    assert.deepEqual(page.__errors, []);
    await page.context().close();
  });
}
