'use strict';
// Annotation elements in headless Chromium, drawn and edited by pointer and keyboard as a user would.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { startPageSession } = require('./helpers/browser');

function writePng(file, width, height) {
  const png = new PNG({ width, height });
  for (let i = 0; i < png.data.length; i += 4) png.data.set([200, 40, 40, 255], i);
  fs.writeFileSync(file, PNG.sync.write(png));
}

test('annotation elements in Chromium', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await session.page();
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => {
    window.__statuses = [];
    const original = setStatus;
    setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
  });
  const pageErrors = () => page.__errors;

  const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  // Page coordinates of a world point.
  const at = (x, y) => page.evaluate(([wx, wy]) => {
    const box = dom.canvas.getBoundingClientRect();
    const p = worldToScreen(wx, wy);
    return { x: box.left + p.x, y: box.top + p.y };
  }, [x, y]);
  const drag = async (from, to) => {
    const a = await at(from[0], from[1]);
    const b = await at(to[0], to[1]);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    for (let i = 1; i <= 4; i += 1) {
      await page.mouse.move(a.x + ((b.x - a.x) * i) / 4, a.y + ((b.y - a.y) * i) / 4);
      await frames();
    }
    await page.mouse.up();
    await frames();
  };
  const chooseType = async (type) => {
    await page.click('#railAddElementBtn');
    await page.click(`#railElementMenu [data-element-type="${type}"]`);
  };
  const lastElement = () => page.evaluate(() => JSON.parse(JSON.stringify(state.customElements.at(-1))));

  await t.test('each type is drawn by press, drag and release', async () => {
    const rows = [
      ['rectangle', [100, 100], [240, 180], { x: 170, y: 140, width: 140, height: 80 }],
      ['triangle', [300, 100], [400, 200], { x: 350, y: 150, width: 100, height: 100 }],
      ['circle', [450, 100], [500, 220], { x: 510, y: 160, width: 120, height: 120 }],
      ['line', [100, 300], [250, 340], { x1: 100, y1: 300, x2: 250, y2: 340 }],
      ['arrow', [300, 300], [420, 300], { x1: 300, y1: 300, x2: 420, y2: 300 }],
    ];
    for (const [type, from, to, expected] of rows) {
      await chooseType(type);
      await drag(from, to);
      const element = await lastElement();
      assert.equal(element.type, type);
      for (const [key, value] of Object.entries(expected)) assert.ok(Math.abs(element[key] - value) < 0.01, `${type}.${key}: ${element[key]} vs ${value}`);
    }
    assert.equal(await page.evaluate(() => state.ui.elementInsertType), '', 'insert mode is left after each element');
    assert.deepEqual(pageErrors(), []);
  });

  await t.test('a shape moves by its outline and resizes by its corner handle; undo takes each step back', async () => {
    const rect = await page.evaluate(() => state.customElements[0].id);
    await drag([100, 140], [150, 170]);
    let element = await page.evaluate((id) => JSON.parse(JSON.stringify(state.customElements.find((e) => e.id === id))), rect);
    assert.deepEqual([element.x, element.y, element.width, element.height], [220, 170, 140, 80]);
    await drag([290, 210], [330, 250]);
    element = await page.evaluate((id) => JSON.parse(JSON.stringify(state.customElements.find((e) => e.id === id))), rect);
    assert.deepEqual([element.x, element.y, element.width, element.height], [240, 190, 180, 120]);
    // A press in the middle of the empty shape does not pick it: the view pans instead.
    await page.evaluate(() => clearSelection());
    await drag([240, 190], [250, 190]);
    assert.equal(await page.evaluate(() => state.view.panX), 10);
    await page.evaluate(() => { state.view.panX = 0; requestRender(true); });
    await page.evaluate(() => performUndoAction());
    element = await page.evaluate((id) => JSON.parse(JSON.stringify(state.customElements.find((e) => e.id === id))), rect);
    assert.deepEqual([element.x, element.y, element.width, element.height], [220, 170, 140, 80]);
    await page.evaluate(() => performUndoAction());
    element = await page.evaluate((id) => JSON.parse(JSON.stringify(state.customElements.find((e) => e.id === id))), rect);
    assert.deepEqual([element.x, element.y], [170, 140]);
    await page.evaluate(() => performRedoAction());
    await page.evaluate(() => performRedoAction());
  });

  await t.test('a text element is written in place, sized per word, and recorded once', async () => {
    await chooseType('text');
    await drag([150, 450], [350, 500]);
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'textElementInlineEditor');
    // An undo step lands after the frame that shows its change, or at once when something reads the
    // history; count only landed steps.
    const undoCount = () => page.evaluate(() => { flushPendingHistorySnapshot(); return state.history.undoStack.length; });
    const undoBefore = await undoCount();
    await page.keyboard.type('Hello world');
    assert.equal(await page.evaluate(() => document.getElementById('textElementInlineEditor').textContent), 'Hello world');
    await page.keyboard.press('Escape');
    let element = await lastElement();
    assert.equal(element.textHtml, '<div>Hello world</div>');
    assert.equal(element.text, 'Hello world');
    assert.equal(await page.evaluate(() => window.__statuses.at(-1)), 'Updated text element.');
    assert.equal(await undoCount(), undoBefore + 1);

    // A double click opens the editor again at the pointer.
    const centre = await at(element.x, element.y);
    await page.mouse.dblclick(centre.x, centre.y);
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'textElementInlineEditor');
    await page.evaluate(() => {
      const editor = document.getElementById('textElementInlineEditor');
      const textNode = editor.querySelector('div').firstChild;
      const range = document.createRange();
      range.setStart(textNode, 6);
      range.setEnd(textNode, 11);
      const selection = getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      rememberActiveTextElementSelection();
      applyTextElementFontSize(20);
      applyTextElementFontSize(20);
    });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#textElementInlineEditor span').length), 1);
    await page.evaluate(() => document.getElementById('textElementInlineEditor').focus());
    await page.keyboard.press('Escape');
    element = await lastElement();
    assert.equal(element.textHtml, '<div>Hello <span style="font-size:20px">world</span></div>');
    assert.equal(await undoCount(), undoBefore + 2);

    // The written text is painted on the canvas, at this zoom and when zoomed in.
    for (const scale of [1, 2.5]) {
      const inked = await page.evaluate(async ([id, zoom]) => {
        clearSelection();
        state.view.scale = zoom;
        const el = state.customElements.find((e) => e.id === id);
        state.view.panX = 300 - el.x * zoom;
        state.view.panY = 300 - el.y * zoom;
        requestRender(true);
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const b = getCustomElementBounds(el);
        const tl = worldToScreen(b.left - 20, b.top);
        const br = worldToScreen(b.right + 20, b.bottom);
        const w = Math.round(br.x - tl.x);
        const ink = () => {
          const data = dom.canvas.getContext('2d').getImageData(Math.round(tl.x), Math.round(tl.y), w, Math.round(br.y - tl.y)).data;
          let count = 0;
          let minX = Infinity;
          let maxX = -Infinity;
          for (let i = 0; i < data.length; i += 4) {
            if (!(data[i + 2] > 150 && data[i] < 150 && data[i + 1] < 170)) continue;
            count += 1;
            minX = Math.min(minX, (i / 4) % w);
            maxX = Math.max(maxX, (i / 4) % w);
          }
          return { count, minX, maxX };
        };
        const cached = ink();
        // The same frame as an export paints the runs directly: both must put the text in one place.
        state.ui.graphExportRendering = true;
        renderGraph({ syncUi: false });
        state.ui.graphExportRendering = false;
        return { cached, direct: ink() };
      }, [element.id, scale]);
      assert.ok(inked.cached.count > 40 * scale, `text pixels at zoom ${scale}: ${JSON.stringify(inked)}`);
      assert.ok(Math.abs(inked.cached.minX - inked.direct.minX) <= 2 && Math.abs(inked.cached.maxX - inked.direct.maxX) <= 2, JSON.stringify(inked));
    }
    await page.evaluate(() => { state.view.scale = 1; state.view.panX = 0; state.view.panY = 0; requestRender(true); });
  });

  await t.test('pasted markup arrives as plain text and bold applies to the selection', async () => {
    const element = await lastElement();
    await page.evaluate((id) => beginTextElementEditSession(id, { selectContents: true }), element.id);
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'textElementInlineEditor');
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/html', '<img src=x onerror="window.__pwned=1"><b>bold</b>');
      data.setData('text/plain', 'pasted words');
      document.getElementById('textElementInlineEditor').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await page.keyboard.down('Shift');
    for (let i = 0; i < 5; i += 1) await page.keyboard.press('ArrowLeft');
    await page.keyboard.up('Shift');
    await page.evaluate(() => { rememberActiveTextElementSelection(); runTextElementFormatCommand('bold'); });
    await page.keyboard.press('Escape');
    const after = await lastElement();
    assert.equal(after.text, 'pasted words');
    assert.match(after.textHtml, /^<div>pasted <b>words<\/b><\/div>$|^pasted <b>words<\/b>$/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // A format command on a selected note that is not being edited formats all of its text.
    const italic = await page.evaluate((id) => {
      selectElement(id);
      const ran = runTextElementFormatCommand('italic');
      finishActiveTextElementEditSession();
      const el = state.customElements.find((e) => e.id === id);
      return { ran, text: el.text, html: el.textHtml };
    }, after.id);
    assert.equal(italic.ran, true);
    assert.equal(italic.text, 'pasted words');
    assert.match(italic.html, /<i>pasted <b>words<\/b><\/i>/);
  });

  await t.test('zooming during an edit keeps the editor over the element', async () => {
    const element = await lastElement();
    await page.evaluate((id) => {
      state.customElements.find((e) => e.id === id).textHtml = '<div>zoom <span style="font-size:20px">me</span></div>';
      beginTextElementEditSession(id, {});
    }, element.id);
    for (const factor of [1.6, 0.5]) {
      await page.evaluate((f) => {
        if (typeof zoomGraphAtPoint === 'function') zoomGraphAtPoint(f, 200, 200);
        else { state.view.scale *= f; requestRender(false); }
      }, factor);
      await frames();
      const boxes = await page.evaluate((id) => {
        const el = state.customElements.find((e) => e.id === id);
        const b = getCustomElementBounds(el);
        const canvas = dom.canvas.getBoundingClientRect();
        const tl = worldToScreen(b.left, b.top);
        const br = worldToScreen(b.right, b.bottom);
        const editor = document.getElementById('textElementInlineEditor').getBoundingClientRect();
        const span = document.querySelector('#textElementInlineEditor span');
        return {
          element: [canvas.left + tl.x, canvas.top + tl.y, br.x - tl.x, br.y - tl.y],
          editor: [editor.left, editor.top, editor.width, editor.height],
          spanSize: parseFloat(span.style.fontSize),
          scale: state.view.scale,
        };
      }, element.id);
      boxes.element.forEach((value, i) => assert.ok(Math.abs(value - boxes.editor[i]) <= 1, `zoom ${factor}: ${boxes.editor} vs ${boxes.element}`));
      assert.ok(Math.abs(boxes.spanSize - 20 * boxes.scale) <= 1);
    }
    await page.evaluate(() => finishActiveTextElementEditSession());
    await page.evaluate(() => { state.view.scale = 1; state.view.panX = 0; state.view.panY = 0; requestRender(true); });
  });

  await t.test('a picture is inserted from a file and drawn', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-picture-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'evidence.png');
    writePng(file, 4, 3);
    await page.click('#railAddElementBtn');
    const chooser = page.waitForEvent('filechooser');
    await page.click('#railElementMenu [data-element-type="image"]');
    await (await chooser).setFiles(file);
    await page.waitForFunction(() => state.ui.elementInsertType === 'image');
    await drag([600, 400], [700, 480]);
    const element = await lastElement();
    assert.equal(element.type, 'image');
    assert.match(element.imageSrc, /^data:image\/png;base64,/);
    assert.deepEqual([element.imageMimeType, element.imageName], ['image/png', 'evidence.png']);
    await page.waitForFunction((src) => {
      const image = state.ui.elementImageCache[src];
      return image && image.complete && image.naturalWidth === 4;
    }, element.imageSrc);
    await page.evaluate(() => { clearSelection(); requestRender(true); });
    await frames();
    const pixel = await page.evaluate(([x, y]) => {
      const p = worldToScreen(x, y);
      return Array.from(dom.canvas.getContext('2d').getImageData(Math.round(p.x), Math.round(p.y), 1, 1).data);
    }, [element.x, element.y]);
    assert.deepEqual(pixel, [200, 40, 40, 255]);

    // The size limit includes its last byte; one byte more is refused before anything is read.
    const limitFile = path.join(dir, 'limit.png');
    const overFile = path.join(dir, 'over.png');
    fs.writeFileSync(limitFile, Buffer.alloc(5242880, 1));
    fs.writeFileSync(overFile, Buffer.alloc(5242881, 1));
    for (const [file, armed] of [[overFile, false], [limitFile, true]]) {
      await page.evaluate(() => { window.__statuses.length = 0; state.ui.elementInsertType = ''; });
      await page.setInputFiles('#imageElementInput', file);
      await page.waitForFunction(() => window.__statuses.length > 0);
      const result = await page.evaluate(() => ({ type: state.ui.elementInsertType, statuses: window.__statuses.slice() }));
      assert.equal(result.type === 'image', armed, JSON.stringify(result));
      if (!armed) assert.deepEqual(result.statuses, ['Image load failed: Image is too large. Max image size is 5 MB.']);
    }
    await page.evaluate(() => clearElementInsertMode({ silent: true }));
    assert.deepEqual(pageErrors(), []);
  });

  await t.test('a click without a drag places a box at its default size', async () => {
    const rows = [
      // Clear spots left of the element panel. Type, press point, pointer moves after the press (in page pixels, all under the drag threshold)
      ['rectangle', [700, 100], [[0, 0]], { width: 130, height: 82 }],
      ['triangle', [700, 250], [[0, 0], [1, 1]], { width: 126, height: 96 }],
      ['circle', [800, 560], [[1, 0], [0, 0]], { width: 96, height: 96 }],
      ['image', [450, 560], [[0, 0]], { width: 180, height: 116 }],
    ];
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-picture-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    writePng(path.join(dir, 'evidence.png'), 4, 3);
    for (const [type, press, moves, size] of rows) {
      if (type === 'image') {
        await page.click('#railAddElementBtn');
        const chooser = page.waitForEvent('filechooser');
        await page.click('#railElementMenu [data-element-type="image"]');
        await (await chooser).setFiles(path.join(dir, 'evidence.png'));
        await page.waitForFunction(() => state.ui.elementInsertType === 'image');
      } else {
        await chooseType(type);
      }
      const a = await at(press[0], press[1]);
      await page.mouse.move(a.x, a.y);
      await page.mouse.down();
      for (const [dx, dy] of moves) {
        await page.mouse.move(a.x + dx, a.y + dy);
        await frames();
      }
      await page.mouse.up();
      await frames();
      const element = await lastElement();
      assert.equal(element.type, type);
      assert.deepEqual([element.width, element.height], [size.width, size.height], type);
      assert.deepEqual([element.x, element.y], press, `${type} stays where it was placed`);
    }
    assert.deepEqual(pageErrors(), []);
  });
});
