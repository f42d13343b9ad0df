'use strict';
// Chromium: what a new user meets first, driven through the page's own controls — the title-bar
// search, the search and trace result rows, the layout lock, the launcher's recent list, the
// label database's network filter in the dark theme and the time range caption.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { startPageSession } = require('./helpers/browser');
const { ADDR, ID, LABELS, openPageWithCase } = require('./helpers/page-case');

const SHOTS = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-first-use-'));
const shoot = (page, name) => page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
const nextFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const box = (page, selector) => page.$eval(selector, (el) => el.getBoundingClientRect().toJSON());

let session;
test.before(async () => { session = await startPageSession(); });
test.after(async () => { await session.close(); });

test('Enter in the title-bar search runs the search', async () => {
  const page = await openPageWithCase(session);
  // In order: a word two labels share lists both; a full label or an address selects its node.
  const cases = [
    { query: 'Exchange', rows: [LABELS.C, LABELS.D], selected: null, panelOpen: true },
    { query: LABELS.D, rows: [], selected: ID.D, panelOpen: false },
    { query: ADDR.A, rows: [], selected: ID.A, panelOpen: false },
  ];
  for (const { query, rows, selected, panelOpen } of cases) {
    await page.fill('#topSearchInput', query);
    await page.press('#topSearchInput', 'Enter');
    await nextFrames(page);
    const seen = await page.evaluate(() => ({
      rows: Array.from(document.querySelectorAll('#searchResultsBox .search-result-label')).map((el) => el.textContent),
      selected: state.view.selectedNodeId || null,
      panelOpen: !document.getElementById('searchModal').hidden,
      query: document.getElementById('searchInput').value,
    }));
    assert.deepEqual(seen, { rows, selected, panelOpen, query }, query);
  }
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});

test('search rows put the label over the shortened address', async () => {
  const page = await openPageWithCase(session);
  await page.click('#railSearchBtn');
  await page.fill('#searchInput', 'Exchange');
  await page.click('#searchBtn');
  await page.waitForSelector('#searchResultsBox .search-result-btn');
  await shoot(page, 'search-rows');
  const searchRows = await page.$$eval('#searchResultsBox .search-result-btn', (rows) => rows.map((row) => {
    const label = row.querySelector('.search-result-label').getBoundingClientRect();
    const address = row.querySelector('.search-result-address').getBoundingClientRect();
    return {
      text: row.innerText,
      addressBelowLabel: address.top >= label.bottom - 1,
      labelBold: Number(getComputedStyle(row.querySelector('.search-result-label')).fontWeight) >= 600,
    };
  }));
  assert.deepEqual(searchRows, [
    { text: `${LABELS.C}\n0x3333...3333`, addressBelowLabel: true, labelBold: true },
    { text: `${LABELS.D}\n0x4444...4444`, addressBelowLabel: true, labelBold: true },
  ]);
  await page.click('#searchModal .modal-close');
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});

test('trace rows are list rows, the active path marked apart from the others', async () => {
  const page = await openPageWithCase(session);
  await page.click('#railTraceBtn');
  await page.fill('#traceFromInput', ADDR.A);
  await page.fill('#traceToInput', ADDR.D);
  await page.click('#traceBtn');
  await page.waitForSelector('#traceResults .trace-path-btn');
  const traceRows = () => page.$$eval('#traceResults .trace-path-btn', (rows) => rows.map((row) => {
    const part = (name) => row.querySelector(`.trace-path-${name}`).getBoundingClientRect();
    const [rank, kind, hops, route] = ['rank', 'kind', 'hops', 'route'].map(part);
    const style = getComputedStyle(row);
    return {
      active: row.classList.contains('active'),
      headSpaced: kind.left - rank.right >= 4 && hops.left - kind.right >= 4,
      routeBelow: route.top >= Math.max(rank.bottom, kind.bottom, hops.bottom) - 1,
      background: style.backgroundColor,
      leftBorder: style.borderLeftWidth,
    };
  }));
  const panelBackground = await page.$eval('#traceModal .modal-panel', (el) => getComputedStyle(el).backgroundColor);
  const check = async (activeIndex) => {
    const rows = await traceRows();
    assert.deepEqual(rows.map((row) => [row.active, row.headSpaced, row.routeBelow]),
      rows.map((_, i) => [i === activeIndex, true, true]));
    const active = rows[activeIndex];
    const other = rows[1 - activeIndex];
    // The other row is a plain list row, not a grey native button; the active one stands out.
    assert.equal(other.background, 'rgba(0, 0, 0, 0)');
    assert.notEqual(active.background, other.background);
    assert.notEqual(active.background, panelBackground);
    assert.notEqual(active.leftBorder, other.leftBorder);
  };
  await check(0);
  await shoot(page, 'trace-rows-first-active');
  await page.click('#traceResults .trace-path-btn:nth-child(2)');
  await page.waitForSelector('#traceResults .trace-path-btn:nth-child(2).active');
  await check(1);
  await shoot(page, 'trace-rows-second-active');
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});

test('the layout lock locks and Auto Layout runs once per click', async () => {
  const page = await openPageWithCase(session);
  await page.evaluate(() => {
    window.__layoutRuns = 0;
    const run = window.autoLayoutGraphData;
    window.autoLayoutGraphData = (...args) => { window.__layoutRuns += 1; return run(...args); };
  });
  const read = () => page.evaluate(() => ({
    runs: window.__layoutRuns,
    locked: state.settings.layoutLocked === true,
    pressed: dom.layoutLockBtn.getAttribute('aria-pressed'),
    autoDisabled: dom.layoutBtn.disabled,
  }));
  await page.click('#layoutBtn');
  assert.deepEqual(await read(), { runs: 1, locked: false, pressed: 'false', autoDisabled: false });
  await page.click('#layoutLockBtn');
  assert.deepEqual(await read(), { runs: 1, locked: true, pressed: 'true', autoDisabled: true });
  const auto = await box(page, '#layoutBtn');
  await page.mouse.click(auto.x + auto.width / 2, auto.y + auto.height / 2);
  assert.equal((await read()).runs, 1, 'a locked layout does not run');
  await page.click('#layoutLockBtn');
  assert.deepEqual(await read(), { runs: 1, locked: false, pressed: 'false', autoDisabled: false });
  await page.click('#layoutBtn');
  assert.equal((await read()).runs, 2);
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});

const RECENTS = [
  { name: 'Untitled Investigation', path: '/home/analyst/Documents/Tavlo/cases/2024/Untitled Investigation', lastOpenedAt: '' },
  { name: 'Case B', path: '/home/analyst/b', lastOpenedAt: '' },
];

test('each recent investigation is one row: folder, name and path, and a small remove button', async () => {
  const sizes = [
    { theme: 'light', font: 'medium', width: 1440, height: 900 },
    { theme: 'dark', font: 'large', width: 1366, height: 768 },
    { theme: 'light', font: 'small', width: 1280, height: 720 },
    { theme: 'dark', font: 'large', width: 1280, height: 720 },
  ];
  for (const { theme, font, width, height } of sizes) {
    const page = await session.page({ viewport: { width, height } });
    await page.goto(session.url);
    await page.waitForSelector('html[data-app-ready="true"]');
    await page.evaluate(({ name, fontSize, recents }) => {
      applyTheme(name);
      applyFontSize(fontSize);
      localStorage.setItem(INVESTIGATION_RECENTS_KEY, JSON.stringify(recents));
      setInvestigationLaunchVisible(true);
    }, { name: theme, fontSize: font, recents: RECENTS });
    await page.waitForSelector('.investigation-recent-item');
    await shoot(page, `launcher-${theme}-${font}-${width}`);
    const layout = await page.evaluate(() => ({
      overflowsSideways: (() => { const column = document.querySelector('.launch-recents'); return column.scrollWidth > column.clientWidth; })(),
      entries: Array.from(document.querySelectorAll('.investigation-recent-item')).map((item) => {
        const r = (el) => el.getBoundingClientRect();
        const open = item.querySelector('.investigation-recent-open');
        const remove = item.querySelector('.investigation-recent-remove');
        const folder = r(open.querySelector('.investigation-recent-folder'));
        const name = open.querySelector('strong');
        const pathLine = open.querySelector('.investigation-recent-path');
        const centre = (rect) => rect.top + rect.height / 2;
        return {
          name: name.textContent,
          nameAfterFolder: r(name).left >= folder.right && r(name).left - folder.right <= 12,
          nameBold: Number(getComputedStyle(name).fontWeight) >= 700,
          pathBelowName: r(pathLine).top >= r(name).bottom - 1,
          pathOneLine: r(pathLine).height < 1.6 * parseFloat(getComputedStyle(pathLine).lineHeight || '16'),
          removeBeside: remove.getBoundingClientRect().left >= r(open).right - 1
            && Math.abs(centre(r(remove)) - centre(r(open))) < r(open).height / 2,
          removeSmall: r(remove).width <= 32 && r(remove).height <= 32,
          removeOnlyCross: remove.innerText.trim() === '×' && getComputedStyle(remove, '::before').content === 'none',
        };
      }),
    }));
    const good = (name) => ({ name, nameAfterFolder: true, nameBold: true, pathBelowName: true, pathOneLine: true,
      removeBeside: true, removeSmall: true, removeOnlyCross: true });
    assert.deepEqual(layout, { overflowsSideways: false, entries: [good(RECENTS[0].name), good(RECENTS[1].name)] }, `${theme} ${font} ${width}×${height}`);
    const clipped = await page.$$eval('.investigation-recent-open strong', (names) => names.filter((el) => el.scrollWidth > el.clientWidth).map((el) => el.textContent));
    assert.deepEqual(clipped, [], 'names that fit the column are shown whole');
    assert.deepEqual(page.__errors, []);
    await page.context().close();
  }
});

test('removing the last recent investigation leaves the empty note and no tooltip behind', async () => {
  const page = await session.page({ viewport: { width: 1280, height: 720 } });
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate((recents) => {
    localStorage.setItem(INVESTIGATION_RECENTS_KEY, JSON.stringify(recents));
    setInvestigationLaunchVisible(true);
  }, RECENTS.slice(1));
  const remove = '.investigation-recent-remove';
  await page.hover(remove);
  assert.equal(await page.$eval(remove, (el) => el.matches(':hover')), true);
  await page.click(remove);
  await page.waitForFunction(() => !document.querySelector('.investigation-recent-item'));
  const after = await page.evaluate(() => ({
    empty: !document.getElementById('recentInvestigationsEmpty').hidden,
    stored: JSON.parse(localStorage.getItem(INVESTIGATION_RECENTS_KEY)),
    tooltips: Array.from(document.querySelectorAll('[title], [data-tooltip]'))
      .filter((el) => /recent investigations/i.test(el.getAttribute('title') || el.getAttribute('data-tooltip') || '')).length,
  }));
  assert.deepEqual(after, { empty: true, stored: [], tooltips: 0 });
  await shoot(page, 'launcher-after-remove');
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});

// Pixels of the screenshot of `rect` whose brightness differs from the most common one by more
// than `threshold` (0..255).
async function contrastingPixels(page, rect, threshold) {
  const png = PNG.sync.read(await page.screenshot({ clip: rect }));
  const light = [];
  for (let i = 0; i < png.data.length; i += 4) light.push(Math.round(0.299 * png.data[i] + 0.587 * png.data[i + 1] + 0.114 * png.data[i + 2]));
  const counts = new Map();
  for (const value of light) counts.set(value, (counts.get(value) || 0) + 1);
  const background = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0];
  return light.filter((value) => Math.abs(value - background) > threshold).length;
}

test('the All networks globe is drawn readably in both themes', async () => {
  for (const theme of ['light', 'dark']) {
    const page = await openPageWithCase(session, { theme });
    await page.click('#labelsMenuBtn');
    await page.click('#openLabelDbBtn');
    await page.waitForSelector('#labelDbNetworkFilterBtn .network-picker-icon');
    await nextFrames(page);
    await shoot(page, `label-db-${theme}`);
    const icon = await box(page, '#labelDbNetworkFilterBtn .network-picker-icon');
    const strokes = await contrastingPixels(page, icon, 100);
    assert.ok(strokes >= 12, `${theme}: ${strokes} pixels of the globe stand out from the button`);
    await page.context().close();
  }
});

test('the time range caption says when a time window is applied', async () => {
  const page = await openPageWithCase(session);
  await page.click('#viewMenuBtn');
  await page.click('#openViewToolBtn');
  await page.waitForSelector('#viewModal', { state: 'visible' });
  const caption = () => page.textContent('#timeRangeLabel');
  assert.equal(await caption(), 'All time');
  await page.click('#viewModal .switch-row:has(#timeFilterCheckbox)');
  await page.waitForFunction(() => state.settings.timeFilterEnabled === true);
  assert.equal(await caption(), 'All time', 'the whole range is still all time');
  await page.focus('#timeStartRange');
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('PageUp');
  await page.waitForFunction(() => state.settings.timeStartPct > 0);
  assert.equal(await caption(), 'Time window applied');
  await shoot(page, 'time-window');
  await page.click('#timeResetBtn');
  await page.waitForFunction(() => state.settings.timeStartPct === 0);
  assert.equal(await caption(), 'All time');
  await page.click('#viewModal .switch-row:has(#timeFilterCheckbox)');
  await page.waitForFunction(() => state.settings.timeFilterEnabled === false);
  assert.equal(await caption(), 'All time');
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});
