'use strict';
// Dialog stack bookkeeping and the custom drop-downs (focus and layout are covered in Chromium).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, FRONTEND } = require('./helpers/load-scripts');

const HTML = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8');

function loadDialogsPage() {
  const page = loadScripts(['core/app-core', 'core/errors', 'ui/modals', 'ui/status', 'ui/custom-selects'], { dom: true, html: HTML });
  const doc = page.window.document;
  return { page, doc, $: (id) => doc.getElementById(id) };
}

test('modal dialogs stack with rising z-index, make the page behind inert and unwind on close', () => {
  const { page, doc, $ } = loadDialogsPage();
  const showModal = page.fn('showModal');
  const hideModal = page.fn('hideModal');
  const first = $('deleteNodeModal');
  const second = $('nodeLabelModal');
  showModal(first);
  showModal(second);
  assert.deepEqual([first.style.zIndex, second.style.zIndex], ['70', '72']);
  assert.equal(page.fn('getTopOpenDialog')(), second);
  assert.ok(doc.body.classList.contains('has-open-dialog'));
  const app = doc.querySelector('.app');
  assert.ok(app.hasAttribute('inert') && app.getAttribute('aria-hidden') === 'true');
  assert.ok($('searchModal').hasAttribute('inert'), 'docked panels are inert too');
  assert.equal($('desktopTitlebar').hasAttribute('inert'), false, 'the title bar is never inert');
  assert.deepEqual([first.getAttribute('role'), first.getAttribute('aria-modal'), first.getAttribute('tabindex')], ['dialog', 'true', '-1']);
  const heading = doc.getElementById(first.getAttribute('aria-labelledby'));
  assert.equal(heading.textContent, 'Delete Node');
  assert.match(heading.id, /^dialogHeading\d+$/);
  showModal(first);
  assert.equal(page.fn('getTopOpenDialog')(), first, 'reopening moves a dialog to the top');
  assert.deepEqual([second.style.zIndex, first.style.zIndex], ['70', '72']);
  hideModal(first);
  assert.equal(page.fn('getTopOpenDialog')(), second);
  assert.equal(first.style.zIndex, '');
  hideModal(second);
  assert.equal(page.fn('getTopOpenDialog')(), null);
  assert.equal(doc.body.classList.contains('has-open-dialog'), false);
  assert.equal(app.hasAttribute('inert') || app.hasAttribute('aria-hidden'), false);
  assert.equal(page.eval('state.ui.openDialogs.length'), 0);
  assert.doesNotThrow(() => { showModal(null); hideModal(null); });
});

test('docked panels never join the stack and replace each other within their group', () => {
  const { page, $ } = loadDialogsPage();
  const showModal = page.fn('showModal');
  showModal($('searchModal'));
  assert.equal($('searchModal').hidden, false);
  assert.equal($('searchModal').getAttribute('role'), 'region');
  assert.equal($('searchModal').hasAttribute('aria-modal'), false);
  assert.equal(page.eval('state.ui.openDialogs.length'), 0);
  assert.equal(page.window.document.body.classList.contains('has-open-dialog'), false);
  showModal($('traceModal'));
  assert.equal($('searchModal').hidden, true, 'opening trace closes search');
  assert.equal($('traceModal').hidden, false);
  assert.equal(page.fn('isDockedPanel')($('traceModal')), true);
  assert.equal(page.fn('isDockedPanel')($('settingsMenu')), false);
  showModal($('settingsMenu'));
  assert.equal($('traceModal').hidden, false, 'a modal over a docked panel leaves it visible');
  assert.ok($('traceModal').hasAttribute('inert'));
});

test('Escape does not close a modal dialog', () => {
  const { page, doc, $ } = loadDialogsPage();
  page.fn('showModal')($('clearWorkspaceModal'));
  doc.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  $('clearWorkspaceModal').dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal($('clearWorkspaceModal').hidden, false);
  assert.equal(page.fn('getTopOpenDialog')(), $('clearWorkspaceModal'));
});

test('custom selects enhance once, mirror the native select and send one change per choice', async () => {
  const { page, doc, $ } = loadDialogsPage();
  const init = page.fn('initializeCustomSelects');
  init();
  init();
  const select = $('settingsDefaultGraphLayoutSelect');
  const roots = doc.querySelectorAll('.tavlo-custom-select');
  assert.equal(select.nextElementSibling.classList.contains('tavlo-custom-select'), true);
  assert.equal(doc.querySelectorAll('#settingsDefaultGraphLayoutSelect + .tavlo-custom-select').length, 1);
  assert.ok(select.classList.contains('tavlo-custom-select-native'));
  for (const id of ['settingsThemeSelect', 'settingsFontSizeSelect', 'newLabelNetworkSelect', 'labelDbNetworkFilterSelect']) {
    assert.equal($(id).classList.contains('tavlo-custom-select-native'), false, `${id} stays native`);
  }
  assert.equal(roots.length, 15, 'the mapping dialog selects are enhanced while the dialog is closed');
  const root = select.nextElementSibling;
  assert.ok(root.classList.contains('tavlo-custom-select--settings-select'));
  const trigger = root.querySelector('.tavlo-custom-select-trigger');
  const menu = root.querySelector('.tavlo-custom-select-menu');
  assert.equal(root.querySelector('.tavlo-custom-select-value').textContent, 'Auto-arrange');
  assert.deepEqual(Array.from(menu.children).map((b) => [b.dataset.value, b.getAttribute('aria-selected')]),
    [['auto', 'true'], ['preserve', 'false'], ['fit', 'false']]);

  const changes = [];
  select.addEventListener('change', () => changes.push(select.value));
  trigger.click();
  assert.equal(menu.hidden, false);
  assert.equal(trigger.getAttribute('aria-expanded'), 'true');
  assert.ok(root.classList.contains('is-open'));
  menu.querySelector('[data-value="fit"]').click();
  assert.deepEqual(changes, ['fit']);
  assert.equal(menu.hidden, true);
  assert.equal(root.querySelector('.tavlo-custom-select-value').textContent, 'Keep positions and fit');

  // Options filled by code appear at once (after the observer runs).
  const mapFrom = $('mapFromSelect');
  mapFrom.append(new page.window.Option('sender', 'sender'), new page.window.Option('', 'blank-text-value'));
  await new Promise((resolve) => setTimeout(resolve, 0));
  const mapMenu = mapFrom.nextElementSibling.querySelector('.tavlo-custom-select-menu');
  assert.deepEqual(Array.from(mapMenu.children).map((b) => b.textContent), ['sender', 'blank-text-value']);

  // A disabled select's trigger does not open; opening one menu closes the others; a document click closes all.
  mapFrom.disabled = true;
  await new Promise((resolve) => setTimeout(resolve, 0));
  const mapTrigger = mapFrom.nextElementSibling.querySelector('.tavlo-custom-select-trigger');
  assert.ok(mapTrigger.disabled && mapFrom.nextElementSibling.classList.contains('is-disabled'));
  page.fn('toggleCustomSelectFromTrigger')(mapFrom);
  assert.equal(mapMenu.hidden, true);
  trigger.click();
  $('mapToSelect').nextElementSibling.querySelector('.tavlo-custom-select-trigger').click();
  assert.equal(menu.hidden, true, 'only one custom menu is open');
  doc.body.click();
  assert.equal(doc.querySelectorAll('.tavlo-custom-select.is-open').length, 0);

  // A value set by code shows after syncCustomSelect.
  select.value = 'preserve';
  page.fn('syncCustomSelect')(select);
  assert.equal(root.querySelector('.tavlo-custom-select-value').textContent, 'Keep positions');
  assert.doesNotThrow(() => page.fn('syncCustomSelect')(doc.createElement('select')));
});

test('hidden and multiple-choice selects stay native', () => {
  const { page, doc } = loadDialogsPage();
  const holder = doc.createElement('div');
  holder.innerHTML = '<select id="a" hidden><option>x</option></select><select id="b" multiple><option>x</option></select><select id="c" size="4"><option>x</option></select><select id="d"><option>x</option></select>';
  doc.body.append(holder);
  page.fn('initializeCustomSelects')(holder);
  assert.deepEqual(['a', 'b', 'c', 'd'].map((id) => doc.getElementById(id).classList.contains('tavlo-custom-select-native')), [false, false, false, true]);
});
