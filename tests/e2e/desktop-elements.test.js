'use strict';
// The desktop program under Xvfb: a picture placed on the canvas is stored as an investigation
// file, saved without its data in the snapshot, and shown again after the investigation reopens.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { startDesktop } = require('./helpers/desktop');

function pngBytes(width, height) {
  const png = new PNG({ width, height });
  for (let i = 0; i < png.data.length; i += 4) png.data.set([20, 160, 90, 255], i);
  return PNG.sync.write(png);
}

test('a picture survives save and reopen as an investigation file', async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-elements-e2e-'));
  t.after(() => fs.rmSync(parent, { recursive: true, force: true }));
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent]) } });
  t.after(() => desktop.close());
  const bytes = Array.from(pngBytes(5, 4));

  const placed = await desktop.eval(`
    const created = await createInvestigationFlow({ name: 'Pictures' });
    if (!created) throw new Error('investigation not created');
    const file = new File([new Uint8Array(${JSON.stringify(bytes)})], 'evidence.png', { type: 'image/png' });
    const asset = await readImageElementAsset(file);
    setElementInsertMode('image', { imageAsset: asset });
    beginCustomElementCreationAt(40, 30);
    state.view.isCreatingElement = true;
    finalizeCustomElementCreation();
    clearElementInsertMode({ silent: true });
    commitStateChange({ recordHistory: true });
    await saveCurrentInvestigation({ explicit: true });
    const element = state.customElements[0];
    return { path: state.io.investigationPath, imagePath: element.imagePath, hasSource: element.imageSrc.startsWith('data:image/png;base64,'), id: element.id };`);
  assert.equal(placed.hasSource, true);
  assert.match(placed.imagePath, /^assets\/images\/evidence[^/]*\.png$/);
  const stored = fs.readFileSync(path.join(placed.path, placed.imagePath));
  assert.deepEqual(Array.from(stored), bytes, 'the stored copy is the chosen file');

  // The investigation file keeps the path and not the picture data.
  const onDisk = fs.readFileSync(path.join(placed.path, 'investigation.tavlo'), 'utf8');
  assert.ok(onDisk.includes(placed.imagePath), 'path saved');
  assert.ok(!onDisk.includes('iVBORw0KGgo'), 'no inlined picture data');

  const reopened = await desktop.eval(`
    await closeCurrentInvestigationFlow();
    if (state.customElements.length !== 0) throw new Error('closing kept the elements');
    const opened = await openRecentInvestigation(${JSON.stringify(placed.path)});
    const started = Date.now();
    let element = null;
    while (Date.now() - started < 10000) {
      element = state.customElements.find((item) => item.id === ${JSON.stringify(placed.id)});
      if (element && element.imageSrc) break;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const image = element && element.imageSrc ? getElementImageFromCache(element.imageSrc) : null;
    while (image && !image.complete && Date.now() - started < 10000) await new Promise((resolve) => setTimeout(resolve, 20));
    return {
      opened,
      type: element && element.type,
      imagePath: element && element.imagePath,
      source: element ? element.imageSrc : '',
      width: image ? image.naturalWidth : 0,
      box: element ? [element.x, element.y, element.width, element.height] : null,
    };`);
  assert.equal(reopened.opened, true);
  assert.equal(reopened.type, 'image');
  assert.equal(reopened.imagePath, placed.imagePath);
  assert.equal(reopened.source, `data:image/png;base64,${Buffer.from(bytes).toString('base64')}`);
  assert.equal(reopened.width, 5, 'the picture decodes');
  assert.deepEqual(reopened.box, [40, 30, 180, 116]);
});
