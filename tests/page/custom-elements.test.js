'use strict';
// Annotation elements: the record and its limits, picture checks, geometry, gestures' operations,
// hit tests and drawing (recorded on a stand-in 2D context).
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts.js');
const { createNullUi } = require('./helpers/null-ui');
const { createFakeCanvas } = require('./helpers/render-page.js');

const SCRIPTS = ['core/app-core', 'render/render', 'render/render-nodes', 'render/render-flows', 'render/render-labels', 'render/render-edge-texts', 'interaction/selection', 'elements/custom-elements', 'elements/rich-text', 'view/viewport'];

function loadElementsPage() {
  const page = loadScripts(SCRIPTS, { dom: true, globals: createNullUi().globals });
  const canvas = createFakeCanvas(800, 600);
  page.context.__testCanvas = canvas;
  page.eval('dom.canvas = __testCanvas; ctx = __testCanvas.getContext("2d");');
  page.state = page.eval('state');
  const ctx = canvas.getContext('2d');
  page.ops = ctx.ops;
  page.dashes = [];
  ctx.setLineDash = (dash) => page.dashes.push(dash);
  page.statuses = [];
  page.commits = [];
  page.context.setStatus = (message) => page.statuses.push(message);
  page.context.commitStateChange = (options) => page.commits.push(options);
  page.context.requestRender = () => {};
  return page;
}

const plain = (value) => JSON.parse(JSON.stringify(value));
const b64 = (bytes) => Buffer.alloc(bytes, 7).toString('base64');

test('picture data addresses', async (t) => {
  const page = loadElementsPage();
  const sanitize = page.fn('sanitizeCustomElementImageSrc');
  const limit = page.eval('CUSTOM_ELEMENT_IMAGE_MAX_DATA_URL_LENGTH');

  await t.test('only base64 addresses of the four picture types pass, rebuilt in lower case', () => {
    const cases = [
      ['data:image/png;base64,iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
      ['  DATA:IMAGE/JPEG;BASE64,/9j/4AAQ  ', 'data:image/jpeg;base64,/9j/4AAQ'],
      ['data:image/webp;base64,UklGRg==', 'data:image/webp;base64,UklGRg=='],
      ['data:image/gif;base64,R0lG\nODlh\r\n', 'data:image/gif;base64,R0lGODlh'],
      ['data:image/svg+xml;base64,PHN2Zz4=', ''],
      ['data:image/ png;base64,iVBORw0KGgo=', ''],
      ['data:image/png;charset=utf-8;base64,iVBO', ''],
      ['data:image/png,iVBORw0KGgo=', ''],
      ['data:text/html;base64,PGgxPg==', ''],
      ['data:image/png;base64,', ''],
      ['data:image/png;base64,   \n ', ''],
      ['data:image/png;base64,iVBO$$$$', ''],
      ['data:image/png;base64,iV=BO', ''],
      ['https://example.com/a.png', ''],
      ['resources/icons/bitcoin.svg', ''],
      ['', ''],
      [null, ''],
      [42, ''],
    ];
    for (const [input, expected] of cases) assert.equal(sanitize(input), expected, JSON.stringify(input));
  });

  await t.test('the length limit applies to the address without white space', () => {
    const payload = b64(5 * 1024 * 1024);
    const wrapped = payload.match(/.{1,76}/g).join('\r\n');
    const stored = `data:image/png;base64,${wrapped}`;
    assert.ok(stored.length > limit, 'the stored text with line breaks is above the limit');
    assert.equal(sanitize(stored), `data:image/png;base64,${payload}`);
    const tooLong = `data:image/png;base64,${'A'.repeat(limit)}`;
    assert.equal(sanitize(tooLong), '');
  });

  await t.test('picture files: type and a 5 MiB limit that includes its last byte', () => {
    const check = page.fn('assertCustomElementImageFileAllowed');
    const rows = [
      [{ type: 'image/png', size: 5242880 }, null],
      [{ type: 'IMAGE/JPEG', size: 10 }, null],
      [{ type: 'image/png', size: 5242881 }, 'Image is too large. Max image size is 5 MB.'],
      [{ type: 'image/svg+xml', size: 10 }, 'Choose a PNG, JPEG, WebP, or GIF image.'],
      [{ type: '', size: 10 }, 'Choose a PNG, JPEG, WebP, or GIF image.'],
      [null, 'Choose a PNG, JPEG, WebP, or GIF image.'],
    ];
    for (const [file, message] of rows) {
      if (message === null) assert.doesNotThrow(() => check(file), JSON.stringify(file));
      else assert.throws(() => check(file), (error) => error.message === message, JSON.stringify(file));
    }
  });

  await t.test('stored picture paths stay inside the investigation', () => {
    const normalize = page.fn('normalizeInvestigationRelativePath');
    const rows = [
      ['assets\\images\\a.png', 'assets/images/a.png'],
      ['files//images/b.png ', 'files/images/b.png'],
      ['../x', ''], ['/etc/x', ''], ['C:/x', ''], ['a/./b', ''], ['a|b', ''], ['a\u0001b', ''], ['', ''],
    ];
    for (const [input, expected] of rows) assert.equal(normalize(input), expected, JSON.stringify(input));
  });

  await t.test('the icon exception admits only plain .svg names of the icon folder', () => {
    const images = [];
    page.context.Image = function FakeImage() { images.push(this); };
    const load = page.fn('getElementImageFromCache');
    const rows = [
      ['resources/icons/bitcoin.svg', true],
      ['./resources/icons/binance-smart-chain.svg', true],
      ['resources/icons/icon_2.svg', true],
      ['resources/icons/x.png', false],
      ['resources/icons/a.b.svg', false],
      ['resources/icons/../secret.svg', false],
      ['resources/icons/sub/x.svg', false],
      ['https://example.com/resources/icons/x.svg', false],
    ];
    for (const [source, loads] of rows) assert.equal(load(source) !== null, loads, source);
    assert.equal(load('./resources/icons/bitcoin.svg'), load('resources/icons/bitcoin.svg'), 'one picture per source');
    assert.equal(images[0].referrerPolicy, 'no-referrer');
  });

  await t.test('icons fetched ahead draw no frame on arrival, unless a frame asked for one on its way', () => {
    const images = [];
    page.context.Image = function FakeImage() { this.complete = false; images.push(this); };
    const arrive = (image) => { image.complete = true; image.naturalWidth = 16; image.onload(); };
    let renders = 0;
    page.context.requestRender = () => { renders += 1; };
    page.state.ui.elementImageCache = {};
    const load = page.fn('getElementImageFromCache');
    try {
      page.fn('preloadNetworkIconImages')();
      const sources = Object.values(plain(page.eval('NETWORK_ICON_SOURCES')));
      assert.deepEqual(Object.keys(page.state.ui.elementImageCache).sort(), sources.slice().sort());
      assert.equal(images.length, sources.length, 'one fetch per icon');
      const awaited = load('resources/icons/bitcoin.svg');
      assert.equal(images.length, sources.length, 'a frame reuses the fetch on its way');
      for (const image of images) arrive(image);
      assert.equal(renders, 1, 'only the icon a frame asked for draws again');
      assert.equal(load('resources/icons/bitcoin.svg'), awaited);
      const fresh = load('resources/icons/tavlo_icon.svg');
      arrive(fresh);
      assert.equal(renders, 2, 'a picture first asked for by a frame draws again on arrival');
    } finally {
      page.context.requestRender = () => {};
      page.state.ui.elementImageCache = {};
    }
  });
});

test('element records', async (t) => {
  const page = loadElementsPage();
  const create = page.fn('createCustomElement');

  await t.test('defaults and each type clamped to its own minimum', () => {
    const rows = [
      ['rectangle', {}, 130, 82], ['triangle', {}, 126, 96], ['circle', {}, 96, 96], ['text', {}, 160, 44], ['image', {}, 180, 116],
      ['rectangle', { width: 3, height: 5 }, 20, 20],
      ['text', { width: 30, height: 10 }, 84, 28],
      ['image', { width: 30, height: 10 }, 48, 48],
      ['circle', { width: 50, height: 120 }, 120, 120],
      ['rectangle', { width: 9000, height: -4 }, 2400, 20],
      ['rectangle', { width: 'wide', height: 0 }, 130, 82],
      ['hexagon', {}, 130, 82],
    ];
    for (const [type, options, width, height] of rows) {
      const element = create(type, 0, 0, options);
      assert.deepEqual([element.width, element.height], [width, height], `${type} ${JSON.stringify(options)}`);
    }
    assert.equal(create('hexagon', 0, 0).type, 'rectangle');
  });

  await t.test('fields are normalised and ids come from the counter, skipping used ones', () => {
    page.state.meta.nextCustomElementId = 3;
    page.state.customElements = [{ id: 'el-3', type: 'rectangle' }];
    const element = create('rectangle', 'x', Infinity, { strokeColor: '#ABCDEF', strokeWidth: 40, fontSize: 200 });
    assert.equal(element.id, 'el-4');
    assert.equal(page.state.meta.nextCustomElementId, 5);
    assert.deepEqual([element.x, element.y], [0, 0]);
    assert.deepEqual([element.strokeColor, element.strokeWidth, element.fontSize], ['#abcdef', 10, 96]);
    assert.deepEqual([element.text, element.textAlign, element.imageSrc], ['', '', '']);
    assert.equal(create('rectangle', 0, 0, { strokeColor: 'red', fontSize: 'big' }).strokeColor, '#3f6fe8');
    assert.equal(create('rectangle', 0, 0, { id: ' mine ' }).id, 'mine');
    page.state.customElements = [];
  });

  await t.test('a valid stored creation time is kept; anything else becomes now', () => {
    const before = Date.now();
    assert.equal(create('rectangle', 0, 0, { createdAt: '2024-02-03T04:05:06.789Z' }).createdAt, '2024-02-03T04:05:06.789Z');
    assert.equal(create('rectangle', 0, 0, { createdAt: '2024-02-03T04:05:06Z' }).createdAt, '2024-02-03T04:05:06.000Z');
    for (const bad of ['2024-02-03 04:05', '2024-13-40T00:00:00Z', 'yesterday', 12, undefined]) {
      const stamp = Date.parse(create('rectangle', 0, 0, { createdAt: bad }).createdAt);
      assert.ok(stamp >= before && stamp <= Date.now() + 1, String(bad));
    }
  });

  await t.test('text and picture fields', () => {
    const text = create('text', 0, 0, { text: '  \r\n ', textAlign: 'JUSTIFY' });
    assert.deepEqual([text.text, text.textAlign, text.textHtml], ['Text', 'center', undefined]);
    const rich = create('text', 0, 0, { textHtml: '<p class="x">Hello<br>world</p>', text: 'ignored' });
    assert.deepEqual([rich.textHtml, rich.text], ['<p>Hello<br>world</p>', 'Hello\nworld']);
    const image = create('image', 0, 0, {
      imageSrc: 'data:image/svg+xml;base64,PHN2Zz4=', imagePath: 'images\\a.png', imageMimeType: ' IMAGE/PNG ', imageName: 'a.png',
    });
    assert.deepEqual([image.imageSrc, image.imagePath, image.imageMimeType, image.imageName], ['', 'images/a.png', 'image/png', 'a.png']);
    assert.equal(create('rectangle', 0, 0, { imageSrc: 'data:image/png;base64,AAAA', text: 'x' }).imageSrc, '');
  });

  await t.test('lines take their points, missing ones from the box, and are capped like boxes', () => {
    const line = create('line', 100, 50, { x1: 0, y1: 0, x2: 10, y2: 40, bendX: 30, bendY: -20 });
    assert.deepEqual([line.x1, line.y1, line.x2, line.y2, line.bendX, line.bendY], [0, 0, 10, 40, 30, -20]);
    assert.deepEqual([line.x, line.y, line.width, line.height], [15, 10, 30, 60]);
    const fromBox = create('arrow', 100, 50, { bendX: 5 });
    assert.deepEqual([fromBox.x1, fromBox.y1, fromBox.x2, fromBox.y2, 'bendX' in fromBox], [5, 30, 195, 70, false]);
    const far = create('line', 0, 0, { x1: 0, y1: 0, x2: 9000, y2: -9000 });
    assert.deepEqual([far.x2, far.y2, far.width, far.height], [2400, -2400, 2400, 2400]);
    const dot = create('line', 0, 0, { x1: 4, y1: 4, x2: 4, y2: 4 });
    assert.deepEqual([dot.width, dot.height], [1, 1]);
  });
});

test('element colours from a stored project read like dataset colours', () => {
  const page = loadScripts([...SCRIPTS, 'utils/amount-time', 'project/normalization'], { dom: true });
  const cases = [
    ['#f00', '#ff0000'],
    ['#ABC', '#aabbcc'],
    [' #0f0 ', '#00ff00'],
    ['#A1B2C3', '#a1b2c3'],
    ['#ff00', '#3f6fe8'],
    ['red', '#3f6fe8'],
    ['', '#3f6fe8'],
    [null, '#3f6fe8'],
  ];
  for (const [stored, expected] of cases) {
    const [element, text] = page.fn('normalizeCustomElements')([
      { type: 'rectangle', x: 1, y: 2, strokeColor: stored },
      { type: 'text', x: 1, y: 2, text: 'Note', strokeColor: stored },
    ]);
    assert.equal(element.strokeColor, expected, `${JSON.stringify(stored)} on a shape`);
    assert.equal(text.strokeColor, expected, `${JSON.stringify(stored)} as a text colour`);
    assert.equal(page.fn('elementStrokeColor')({ strokeColor: stored }), expected, `${JSON.stringify(stored)} when drawn`);
    const [dataset] = page.fn('normalizeDatasetRecords')([{ id: 1, color: stored }]);
    if (expected !== '#3f6fe8') assert.equal(dataset.color, expected, `${JSON.stringify(stored)} matches the dataset colour`);
  }
});

test('geometry and hit tests', async (t) => {
  const page = loadElementsPage();
  const create = page.fn('createCustomElement');
  const inside = page.fn('isPointInsideCustomElement');

  await t.test('handles: eight box handles in order, three line handles', () => {
    const handles = page.fn('getCustomElementResizeHandles');
    const box = create('rectangle', 0, 0, { width: 100, height: 40 });
    assert.deepEqual(JSON.parse(JSON.stringify(handles(box))), [
      { key: 'nw', x: -50, y: -20 }, { key: 'n', x: 0, y: -20 }, { key: 'ne', x: 50, y: -20 }, { key: 'e', x: 50, y: 0 },
      { key: 'se', x: 50, y: 20 }, { key: 's', x: 0, y: 20 }, { key: 'sw', x: -50, y: 20 }, { key: 'w', x: -50, y: 0 },
    ]);
    const line = create('line', 0, 0, { x1: 0, y1: 0, x2: 100, y2: 0 });
    assert.deepEqual(plain(handles(line).map((h) => [h.key, h.x, h.y])), [['start', 0, 0], ['middle', 50, 0], ['end', 100, 0]]);
    assert.equal(page.fn('getCustomElementResizeHandle')(line).key, 'end');
    assert.equal(page.fn('getCustomElementResizeHandle')(box).key, 'se');
  });

  await t.test('shapes are picked by their stroke, at least 8 screen pixels wide at every zoom', () => {
    const rectangle = create('rectangle', 0, 0, { width: 200, height: 100 });
    const circle = create('circle', 0, 0, { width: 100, height: 100 });
    const triangle = create('triangle', 0, 0, { width: 100, height: 100 });
    const line = create('line', 0, 0, { x1: 0, y1: 0, x2: 100, y2: 0, bendX: 100, bendY: 100 });
    const text = create('text', 0, 0, { width: 100, height: 40, fontSize: 20 });
    const image = create('image', 0, 0, { width: 100, height: 100 });
    const rows = [
      // element, scale, point, picked
      [rectangle, 1, [0, 0], false], [rectangle, 1, [100, 0], true], [rectangle, 1, [107.9, 0], true],
      [rectangle, 1, [108.1, 0], false], [rectangle, 1, [91, 0], false], [rectangle, 2, [104.1, 0], false],
      [rectangle, 2, [103.9, 10], true],
      [circle, 1, [0, 0], false], [circle, 1, [0, 56], true], [circle, 1, [0, 59], false],
      [triangle, 1, [0, 10], false], [triangle, 1, [0, 50], true], [triangle, 1, [25, 0], true],
      [line, 1, [50, 55], true], [line, 1, [106, 50], true], [line, 1, [50, 5], false],
      [text, 1, [0, 0], true], [text, 1, [62, 0], true], [text, 1, [64, 0], false],
      [image, 1, [0, 0], true], [image, 1, [51, 0], false],
    ];
    for (const [element, scale, [x, y], picked] of rows) {
      page.state.view.scale = scale;
      assert.equal(inside(element, x, y), picked, `${element.type} at ${x},${y} scale ${scale}`);
    }
    page.state.view.scale = 1;
    const thick = create('rectangle', 0, 0, { width: 200, height: 100, strokeWidth: 10 });
    assert.equal(inside(thick, 113.5, 0), true, 'a thick stroke widens the band');
  });

  await t.test('a text element is picked within a margin of 8 to 18 world units', () => {
    const small = create('text', 0, 0, { width: 100, height: 40, fontSize: 8 });
    const big = create('text', 0, 0, { width: 100, height: 40, fontSize: 96 });
    assert.equal(inside(small, 57.9, 0), true);
    assert.equal(inside(small, 58.1, 0), false);
    assert.equal(inside(big, 67.9, 0), true);
    assert.equal(inside(big, 68.1, 0), false);
  });
});

test('resizing boxes by a handle', () => {
  const page = loadElementsPage();
  const resize = page.fn('computeCustomElementResizedBox');
  const box = { left: 0, top: 0, right: 100, bottom: 60 };
  const rows = [
    ['rectangle', 'se', box, [150, 90], { x: 75, y: 45, width: 150, height: 90 }],
    ['rectangle', 'e', box, [150, 500], { x: 75, y: 30, width: 150, height: 60 }],
    ['rectangle', 'nw', box, [300, 300], { x: 90, y: 50, width: 20, height: 20 }],
    ['rectangle', 'w', box, [-5000, 0], { x: -1100, y: 30, width: 2400, height: 60 }],
    ['text', 'nw', box, [300, 300], { x: 58, y: 46, width: 84, height: 28 }],
    ['image', 's', box, [0, 10], { x: 50, y: 24, width: 100, height: 48 }],
    // Circles stay round: the "e" handle keeps the left edge and the vertical centre.
    ['circle', 'e', { left: 0, top: 0, right: 100, bottom: 100 }, [160, 999], { x: 80, y: 50, width: 160, height: 160 }],
    ['circle', 'n', { left: 0, top: 0, right: 100, bottom: 100 }, [999, -20], { x: 50, y: 40, width: 120, height: 120 }],
    ['circle', 'nw', { left: 0, top: 0, right: 100, bottom: 100 }, [90, 95], { x: 90, y: 90, width: 20, height: 20 }],
  ];
  for (const [type, handle, start, [x, y], expected] of rows) {
    assert.deepEqual({ ...resize(type, handle, start, { x, y }) }, expected, `${type} ${handle} to ${x},${y}`);
  }

  // Through the gesture entry point: screen points at zoom 2 with a pan.
  const element = page.fn('createCustomElement')('rectangle', 50, 30, { width: 100, height: 60 });
  page.state.customElements.push(element);
  Object.assign(page.state.view, {
    scale: 2, panX: 10, panY: 20, isResizingElement: true, resizeElementId: element.id,
    elementResizeAnchor: { handle: 'se', bounds: { left: 0, top: 0, right: 100, bottom: 60 } },
  });
  page.fn('updateCustomElementResize')(10 + 2 * 150, 20 + 2 * 90);
  assert.deepEqual([element.x, element.y, element.width, element.height], [75, 45, 150, 90]);
  page.state.view.elementResizeAnchor = { handle: 'w', left: 0, top: 0, right: 100, bottom: 60 };
  page.fn('updateCustomElementResize')(10 + 2 * 40, 20 + 2 * 90);
  assert.deepEqual([element.x, element.y, element.width, element.height], [70, 30, 60, 60], 'a flat anchor works too');
  const line = page.fn('createCustomElement')('line', 0, 0, { x1: 0, y1: 0, x2: 100, y2: 0 });
  page.state.customElements.push(line);
  Object.assign(page.state.view, { resizeElementId: line.id, elementResizeAnchor: { handle: 'middle' } });
  page.fn('updateCustomElementResize')(10 + 2 * 50, 20 + 2 * 40);
  assert.deepEqual([line.bendX, line.bendY, line.height, line.y], [50, 40, 40, 20]);
});

test('creating, moving and deleting', async (t) => {
  const page = loadElementsPage();
  const view = page.state.view;
  const begin = page.fn('beginCustomElementCreationAt');
  const update = page.fn('updateCustomElementCreation');
  const finish = page.fn('finalizeCustomElementCreation');

  await t.test('a circle dragged out to 50 x 120 ends as 120 x 120 from the press corner', () => {
    page.state.ui.elementInsertType = 'circle';
    const element = begin(100, 100);
    assert.deepEqual([element.x, element.y, element.width], [100, 100, 96], 'default size centred on the press');
    assert.equal(view.selectedElementId, element.id);
    update(150, 220);
    finish();
    assert.deepEqual([element.x, element.y, element.width, element.height], [160, 160, 120, 120]);
    assert.equal(view.isCreatingElement, false);
    assert.equal(page.statuses.at(-1), 'Added circle element. Drag to move, drag handles to resize.');
  });

  await t.test('a box dragged up and left starts at the smaller corner and grows to its minimum', () => {
    page.state.ui.elementInsertType = 'text';
    const element = begin(100, 100);
    update(90, 95);
    assert.deepEqual([element.x, element.y, element.width, element.height], [90 + 42, 95 + 14, 84, 28]);
    page.fn('removeCustomElementById')(element.id);
    view.isCreatingElement = false;
  });

  await t.test('a line created by a click becomes 48 units to the right', () => {
    page.state.ui.elementInsertType = 'line';
    const element = begin(10, 20);
    update(12, 21);
    finish();
    assert.deepEqual([element.x1, element.y1, element.x2, element.y2], [10, 20, 58, 20]);
    assert.equal(page.statuses.at(-1), 'Added line element. Drag line to move, drag handles to reshape.');
  });

  await t.test('a picture takes the pending picture', () => {
    page.state.ui.elementInsertType = 'image';
    page.state.ui.pendingElementImageAsset = { imageSrc: 'data:image/png;base64,AAAA', imagePath: 'images/a.png', imageMimeType: 'image/png', imageName: 'a.png' };
    const element = begin(0, 0);
    finish();
    assert.deepEqual([element.imageSrc, element.imagePath, element.width, element.height], ['data:image/png;base64,AAAA', 'images/a.png', 180, 116]);
  });

  await t.test('moving a line moves start, bend and end by the same amount', () => {
    const line = page.fn('createCustomElement')('arrow', 0, 0, { x1: 0, y1: 0, x2: 100, y2: 0, bendX: 50, bendY: 50 });
    page.state.customElements.push(line);
    Object.assign(view, { isDraggingElement: true, dragElementId: line.id, elementDragOffsetX: 5, elementDragOffsetY: 5 });
    page.fn('updateCustomElementDrag')(205, 105);
    assert.deepEqual([line.x1, line.y1, line.bendX, line.bendY, line.x2, line.y2], [150, 75, 200, 125, 250, 75]);
    view.isDraggingElement = false;
  });

  await t.test('deleting commits one undo step and reports; nothing selected gives false', () => {
    const count = page.state.customElements.length;
    const target = page.state.customElements[0];
    view.selectedElementId = target.id;
    page.commits.length = 0;
    assert.equal(page.fn('deleteSelectedCustomElement')(), true);
    assert.equal(page.state.customElements.length, count - 1);
    assert.equal(view.selectedElementId, null);
    assert.deepEqual(plain(page.commits), [{ recordHistory: true }]);
    assert.equal(page.statuses.at(-1), `Deleted ${target.type} element.`);
    assert.equal(page.fn('deleteSelectedCustomElement')(), false);
    assert.equal(page.fn('deleteSelectedCustomElement')(page.state.customElements[0].id, { recordHistory: false }), true);
    assert.deepEqual(plain(page.commits.at(-1)), { recordHistory: false });
  });
});

test('drawing', async (t) => {
  const page = loadElementsPage();
  const create = page.fn('createCustomElement');
  const strokes = () => page.ops.filter((op) => op[0] === 'stroke');

  await t.test('strokes keep their screen width at every zoom', () => {
    page.state.view.scale = 4;
    page.state.customElements = [create('rectangle', 0, 0, { strokeWidth: 2 })];
    page.ops.length = 0;
    page.fn('drawCustomElements')();
    assert.deepEqual(plain(strokes().map((op) => op[2])), [2 / 4]);
    const thin = create('line', 0, 0, { x1: 0, y1: 0, x2: 50, y2: 0, strokeWidth: 1 });
    page.state.customElements = [thin];
    page.ops.length = 0;
    page.fn('drawCustomElements')();
    assert.deepEqual(plain(strokes().map((op) => op[2])), [1.2 / 4]);
    page.state.view.scale = 1;
  });

  await t.test('an arrowhead follows the direction from the bend to the tip', () => {
    const arrow = create('arrow', 0, 0, { x1: 0, y1: 0, bendX: 100, bendY: 0, x2: 100, y2: 100, width: 0 });
    page.state.customElements = [arrow];
    page.ops.length = 0;
    page.fn('drawCustomElements')();
    const head = page.ops.slice(page.ops.findLastIndex((op) => op[0] === 'moveTo'));
    const [[, ax, ay], [, tx, ty], [, bx, by]] = head.filter((op) => op[0] === 'moveTo' || op[0] === 'lineTo');
    assert.deepEqual([tx, ty], [100, 100]);
    const length = 0.12 * 100; // width 100 from the points
    assert.ok(Math.abs(ay - (100 - length)) < 1e-9 && Math.abs(by - (100 - length)) < 1e-9, 'the head opens upwards, along the last segment');
    assert.ok(Math.abs(Math.abs(ax - bx) - 2 * 0.62 * length) < 1e-9);
  });

  await t.test('the selected element gets a dashed frame and its handles; a picture not loaded shows "Image"', () => {
    const image = create('image', 0, 0, { imageSrc: 'data:image/png;base64,AAAA' });
    page.context.Image = function FakeImage() { this.complete = false; };
    page.state.customElements = [image];
    page.state.view.selectedElementId = image.id;
    page.ops.length = 0;
    page.fn('drawCustomElements')();
    assert.ok(page.ops.some((op) => op[0] === 'fillText' && op[1] === 'Image'));
    assert.deepEqual(plain(page.ops.filter((op) => op[0] === 'rect')[0].slice(1)), [-90, -58, 180, 116], 'frame around the box');
    assert.deepEqual(plain(page.dashes.at(-1)), [6, 4]);
    assert.equal(page.ops.filter((op) => op[0] === 'arc').length, 8, 'eight handles');
    page.state.ui.graphExportRendering = true;
    page.ops.length = 0;
    page.fn('drawCustomElements')();
    assert.equal(page.ops.filter((op) => op[0] === 'arc').length, 0, 'an export draws no handles');
    page.state.ui.graphExportRendering = false;
    page.state.view.selectedElementId = null;
  });

  await t.test('a picture is looked up once per element, again when its source or the picture cache changes', () => {
    const picture = (bytes) => `data:image/png;base64,${b64(bytes)}`;
    const image = create('image', 0, 0, { imageSrc: picture(3) });
    page.context.Image = function LoadedImage() { this.complete = true; this.naturalWidth = 2; };
    page.eval('{ const look = getElementImageFromCache; __lookups = []; getElementImageFromCache = (src) => { __lookups.push(src); return look(src); }; }');
    page.state.customElements = [image];
    const draw = () => {
      page.ops.length = 0;
      page.fn('drawCustomElements')();
      return page.ops.filter((op) => op[0] === 'drawImage').length;
    };
    assert.deepEqual([draw(), draw()], [1, 1]);
    assert.equal(page.eval('__lookups.length'), 1);
    image.imageSrc = picture(6);
    assert.equal(draw(), 1);
    assert.deepEqual(plain(page.eval('__lookups.map((src) => src.length)')), [picture(3).length, picture(6).length]);
    page.state.ui.elementImageCache = {};
    draw();
    assert.equal(page.eval('__lookups.length'), 3, 'a new picture cache is looked up afresh');
  });

  await t.test('outlines of one colour and width share a stroke; the selected one and other colours keep theirs', () => {
    const blue = (x) => create('rectangle', x, 100, { strokeColor: '#112233' });
    const red = create('circle', 300, 100, { strokeColor: '#aa0000' });
    page.state.customElements = [blue(100), create('line', 0, 0, { x1: 0, y1: 0, x2: 50, y2: 50, strokeColor: '#112233' }), red, blue(400), blue(500)];
    page.state.view.selectedElementId = page.state.customElements[4].id;
    page.ops.length = 0;
    page.fn('drawCustomElements')();
    // The first rectangle and the line share one stroke; the red circle ends the batch; the
    // selected rectangle is stroked alone, then its frame and eight handles.
    assert.deepEqual(plain(strokes().map((op) => op[1])).slice(0, 5), ['#112233', '#aa0000', '#112233', '#112233', 'rgba(20, 23, 31, 0.95)']);
    assert.equal(strokes().length, 5 + 8);
    page.state.view.selectedElementId = null;
  });

  await t.test('elements outside the view are skipped', () => {
    page.state.customElements = [create('rectangle', 5000, 5000), create('rectangle', 100, 100)];
    page.ops.length = 0;
    page.fn('drawCustomElements')();
    assert.deepEqual(plain(page.ops.filter((op) => op[0] === 'rect').map((op) => op[1])), [35]);
  });
});
