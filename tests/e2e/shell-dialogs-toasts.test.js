'use strict';
// Toast stack, dialog stacking, focus return and Escape in a real browser.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');

let session;
test.before(async () => { session = await startPageSession(); });
test.after(async () => { await session.close(); });

async function openReadyPage() {
  const page = await session.page();
  await page.goto(session.url);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-app-ready') === 'true');
  return page;
}

const nextFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('four toasts leave the three newest, each with its timer', async () => {
  const page = await openReadyPage();
  await page.evaluate(() => { for (const n of [1, 2, 3, 4]) setStatus(`Label ${n} saved.`, { force: true }); });
  const titles = await page.$$eval('#toastStack .toast .toast-title', (els) => els.map((el) => el.textContent));
  assert.deepEqual(titles, ['Label 4 saved', 'Label 3 saved', 'Label 2 saved']);
  const box = await page.$eval('#toastStack', (el) => { const r = el.getBoundingClientRect(); return { right: innerWidth - r.right, width: r.width, z: getComputedStyle(el).zIndex }; });
  assert.ok(box.width <= 390 && box.z === '120', JSON.stringify(box));
  await page.click('#toastStack .toast:first-child .toast-close');
  await page.waitForFunction(() => document.querySelectorAll('#toastStack .toast').length === 2);
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});

test('a second dialog stacks above the first, traps focus and hands focus back when it closes', async () => {
  const page = await openReadyPage();
  await page.focus('#settingsBtn');
  await page.evaluate(() => showModal(document.getElementById('closeWorkspaceModal')));
  await nextFrames(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cancelCloseWorkspaceBtn', 'initial focus control');
  await page.evaluate(() => showModal(document.getElementById('deleteNodeModal')));
  await nextFrames(page);
  const z = await page.evaluate(() => ['closeWorkspaceModal', 'deleteNodeModal'].map((id) => getComputedStyle(document.getElementById(id)).zIndex));
  assert.deepEqual(z, ['70', '72']);
  const topAtCentre = await page.evaluate(() => document.elementFromPoint(innerWidth / 2, innerHeight / 2).closest('.ui-modal').id);
  assert.equal(topAtCentre, 'deleteNodeModal');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.ui-modal')?.id), 'deleteNodeModal', 'focus moved into the top dialog');

  // Tab cycles inside the top dialog only.
  const seen = [];
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press('Tab');
    seen.push(await page.evaluate(() => document.activeElement.closest('.ui-modal')?.id || document.activeElement.id));
  }
  assert.ok(seen.every((id) => id === 'deleteNodeModal'), seen.join());
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.ui-modal')?.id), 'deleteNodeModal');

  // The page behind cannot be clicked while a dialog is open.
  assert.equal(await page.evaluate(() => document.querySelector('.app').inert), true);

  await page.evaluate(() => hideModal(document.getElementById('deleteNodeModal')));
  await nextFrames(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cancelCloseWorkspaceBtn', 'focus returns to the first dialog');
  await page.evaluate(() => hideModal(document.getElementById('closeWorkspaceModal')));
  await nextFrames(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settingsBtn', 'focus returns to where it was');
  assert.equal(await page.evaluate(() => document.body.classList.contains('has-open-dialog')), false);
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});

test('Escape keeps a modal dialog open; docked panels sit beside the rail', async () => {
  const page = await openReadyPage();
  await page.evaluate(() => showModal(document.getElementById('clearWorkspaceModal')));
  await nextFrames(page);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await nextFrames(page);
  assert.equal(await page.isVisible('#clearWorkspaceModal'), true);
  await page.evaluate(() => hideModal(document.getElementById('clearWorkspaceModal')));

  await page.evaluate(() => showModal(document.getElementById('searchModal')));
  const placement = await page.evaluate(() => {
    const panel = document.getElementById('searchModal').getBoundingClientRect();
    const rail = document.querySelector('.tool-rail').getBoundingClientRect();
    return { panelLeft: panel.left, railRight: rail.right, visible: panel.width > 0, stack: state.ui.openDialogs.length };
  });
  assert.ok(placement.visible && placement.panelLeft >= placement.railRight, JSON.stringify(placement));
  assert.equal(placement.stack, 0);
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});
