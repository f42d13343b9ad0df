'use strict';
// Files stored in the investigation folder: the relative-path rule, bytes and data URLs, images
// written out before a save and read back after an open, and the recent-investigations list.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInvestigationPage, createGate, settleAll } = require('./helpers/investigation-page');

const STORE = 'tavlo_store_investigation_file';
const READ = 'tavlo_read_investigation_file';

const PNG_BYTES = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13];
const pngDataUrl = () => `data:image/png;base64,${Buffer.from(PNG_BYTES).toString('base64')}`;

function storeAnswers(host) {
  host.handlers[STORE] = (args) => ({
    path: `/cases/Case/assets/images/${args.fileName}`,
    relativePath: `assets\\images\\${args.fileName}`,
    fileName: args.fileName,
    savedAt: '1',
  });
}

test('relative paths inside the investigation folder', () => {
  const p = loadInvestigationPage();
  const rows = [
    ['assets\\images\\a.png', 'assets/images/a.png'],
    ['  sources//csv/x.csv ', 'sources/csv/x.csv'],
    ['../x', ''],
    ['/etc/x', ''],
    ['C:/x', ''],
    ['c:x', ''],
    ['a/./b', ''],
    ['a/../b', ''],
    ['a|b', ''],
    ['a/b?c', ''],
    ['a/b\u0001', ''],
    ['a/"b"', ''],
    ['', ''],
    ['///', ''],
    [null, ''],
  ];
  for (const [input, expected] of rows) {
    assert.equal(p.call('normalizeInvestigationRelativePath', input), expected, JSON.stringify(input));
  }
});

test('MIME types by file ending and Base64 over chunk boundaries, with and without btoa', () => {
  const p = loadInvestigationPage();
  const withBtoa = loadInvestigationPage({ dom: true });
  const mime = [['a.PNG', 'image/png'], ['b.jpeg', 'image/jpeg'], ['c.jpg', 'image/jpeg'], ['d.webp', 'image/webp'],
    ['e.gif', 'image/gif'], ['f.svg', 'image/svg+xml'], ['g.bin', 'application/octet-stream'], ['noext', 'application/octet-stream']];
  for (const [name, type] of mime) assert.equal(p.call('getMimeTypeFromAssetPath', name), type, name);
  for (const length of [0, 1, 2, 3, 32767, 32768, 32769, 100000]) {
    const bytes = Uint8Array.from({ length }, (_, i) => (i * 31 + 7) & 0xff);
    const expected = Buffer.from(bytes).toString('base64');
    assert.ok(p.call('bytesToBase64', bytes) === expected, `length ${length}`);
    assert.ok(withBtoa.call('bytesToBase64', bytes) === expected, `btoa, length ${length}`);
    const parsed = p.call('parseDataUrlToBytes', `data:image/png;base64,${expected}`);
    assert.deepEqual(Array.from(parsed.bytes), Array.from(bytes), `decode ${length}`);
  }
  assert.equal(p.call('parseDataUrlToBytes', 'data:image/png,abc'), null);
  assert.equal(p.call('parseDataUrlToBytes', 'https://example.com/a.png'), null);
});

test('storing and reading files', async (t) => {
  await t.test('bytes are stored by kind and the answer gets a normalised path', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    storeAnswers(p.host);
    const record = await p.call('storeBytesInInvestigationFile', [1, 2, 3], '  ', 'source-csv');
    const [, args] = p.host.named(STORE)[0];
    assert.equal(args.investigationPath, '/cases/Case');
    assert.equal(args.targetKind, 'source-csv');
    assert.equal(args.fileName, 'file');
    assert.deepEqual(Array.from(args.bytes), [1, 2, 3]);
    assert.equal(record.relativePath, 'assets/images/file');
    p.host.handlers[STORE] = () => ({ savedAt: '1' });
    assert.equal(await p.call('storeBytesInInvestigationFile', [1], 'a.bin'), null);
  });

  await t.test('nothing is stored without an open investigation, and a non-file is refused', async () => {
    const p = loadInvestigationPage();
    assert.equal(await p.call('storeBytesInInvestigationFile', [1], 'a.bin'), null);
    p.openCase();
    assert.equal(await p.call('storeBrowserFileInInvestigation', { name: 'x.csv' }), null);
    assert.equal(p.host.named(STORE).length, 0);
  });

  await t.test('reading back: bytes, a data URL with the fallback or path type, and unsafe paths', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.host.handlers[READ] = (args) => (args.relativePath === 'empty.png' ? [] : PNG_BYTES);
    assert.equal(await p.call('readInvestigationAssetAsDataUrl', 'assets/images/a.png'), pngDataUrl());
    assert.match(await p.call('readInvestigationAssetAsDataUrl', 'a.bin', 'image/webp'), /^data:image\/webp;base64,/);
    assert.equal(await p.call('readInvestigationAssetAsDataUrl', 'empty.png'), '');
    assert.equal(await p.call('readInvestigationAssetAsDataUrl', '../a.png'), '');
    assert.equal(await p.call('readInvestigationFileBytes', '/etc/passwd'), null);
    assert.deepEqual(p.host.named(READ).map((c) => c[1].relativePath), ['assets/images/a.png', 'a.bin', 'empty.png']);
  });
});

test('images written out before a save', async (t) => {
  const rows = [
    // element fields, expected file name (null: not stored)
    [{ imageName: 'Photo 1.png' }, 'Photo-1.png'],
    [{ imageName: '', id: 'el-7' }, 'el-7.png'],
    [{ imageName: 'diagram', src: 'data:image/svg+xml;base64,PHN2Zy8+' }, 'diagram.svgxml'],
    [{ imageName: 'shot', src: 'data:image/jpeg;base64,/9j/' }, 'shot.jpg'],
    [{ imageName: '///' }, 'image.png'],
    [{ imagePath: 'assets/images/kept.png' }, null],
    [{ src: 'https://example.com/a.png' }, null],
    [{ src: 'data:image/png;base64,' }, null],
  ];
  for (const [fields, expected] of rows) {
    await t.test(`${JSON.stringify(fields)} → ${expected}`, async () => {
      const p = loadInvestigationPage();
      p.openCase();
      storeAnswers(p.host);
      const element = { type: 'image', id: fields.id ?? 'e1', imageName: fields.imageName ?? 'x', imagePath: fields.imagePath ?? '', imageSrc: fields.src ?? pngDataUrl() };
      p.state.customElements = [element, { type: 'text', id: 't1', text: 'no image' }];
      const count = await p.call('externalizeInvestigationImageAssetsForCurrentState');
      if (expected === null) {
        assert.equal(count, 0);
        assert.equal(p.host.named(STORE).length, 0);
        return;
      }
      assert.equal(count, 1);
      const [, args] = p.host.named(STORE)[0];
      assert.equal(args.fileName, expected);
      assert.equal(args.targetKind, 'image');
      assert.equal(element.imagePath, `assets/images/${expected}`);
      assert.ok(element.imageSrc.startsWith('data:'), 'picture stays in memory');
    });
  }

  await t.test('a picture the image sanitiser refuses is never stored', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    storeAnswers(p.host);
    p.global.sanitizeCustomElementImageSrc = (src) => (String(src).startsWith('data:image/png;') ? src : '');
    p.state.customElements = [
      { type: 'image', id: 'svg', imageName: 'vector', imageSrc: 'data:image/svg+xml;base64,PHN2Zy8+' },
      { type: 'image', id: 'png', imageName: 'photo', imageSrc: pngDataUrl() },
    ];
    assert.equal(await p.call('externalizeInvestigationImageAssetsForCurrentState'), 1);
    assert.deepEqual(p.host.named(STORE).map((c) => c[1].fileName), ['photo.png']);
  });

  await t.test('a failing image is skipped and the others are stored', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    storeAnswers(p.host);
    const ok = p.host.handlers[STORE];
    p.host.handlers[STORE] = (args) => { if (args.fileName === 'bad.png') throw 'Image is too large.'; return ok(args); };
    p.state.customElements = ['bad.png', 'good.png'].map((imageName, i) => ({ type: 'image', id: `e${i}`, imageName, imageSrc: pngDataUrl() }));
    assert.equal(await p.call('externalizeInvestigationImageAssetsForCurrentState'), 1);
    assert.deepEqual(p.state.customElements.map((e) => e.imagePath || ''), ['', 'assets/images/good.png']);
  });

  await t.test('a save stores embedded images first and sends an envelope of a new revision', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    storeAnswers(p.host);
    p.state.customElements = [{ type: 'image', id: 'e1', imageName: 'a.png', imageSrc: pngDataUrl() }];
    p.edit();
    assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), true);
    assert.deepEqual(p.host.names(), [STORE, 'tavlo_write_investigation_recovery', 'tavlo_save_investigation', 'tavlo_delete_investigation_recovery']);
    assert.equal(p.host.named('tavlo_write_investigation_recovery')[0][1].dirtyRevision, 2);
    assert.equal(JSON.parse(p.host.named('tavlo_save_investigation')[0][1].snapshot).generation, 2);
  });
});

test('images read back after an open: at most four at a time, missing files skipped', async () => {
  const p = loadInvestigationPage();
  p.openCase();
  const gates = [];
  let running = 0;
  let most = 0;
  p.host.handlers[READ] = async (args) => {
    running += 1;
    most = Math.max(most, running);
    const gate = createGate();
    gates.push(gate);
    await gate.promise;
    running -= 1;
    if (args.relativePath === 'assets/images/gone.png') throw 'Investigation file does not exist.';
    return PNG_BYTES;
  };
  p.global.sanitizeCustomElementImageSrc = (src) => (String(src).startsWith('data:image/png;base64,') ? src : '');
  let renders = 0;
  p.global.requestRender = () => { renders += 1; };
  const names = ['a', 'b', 'gone', 'c', 'd', 'e', 'f'];
  p.state.customElements = names.map((name) => ({ type: 'image', id: name, imagePath: `assets\\images\\${name}.png`, imageSrc: '' }));
  p.state.customElements.push({ type: 'image', id: 'held', imagePath: 'assets/images/held.png', imageSrc: 'data:image/png;base64,AAAA' });
  p.state.ui.elementImageCache = { stale: true };
  const done = p.call('resolveInvestigationImageAssetsForCurrentState');
  for (let i = 0; i < 40 && gates.length < names.length; i += 1) {
    await settleAll(2);
    for (const gate of gates) gate.open();
  }
  assert.equal(await done, 6);
  assert.equal(most, 4);
  const byId = Object.fromEntries(p.state.customElements.map((e) => [e.id, e]));
  assert.equal(byId.gone.imageSrc, '');
  assert.equal(byId.a.imagePath, 'assets/images/a.png');
  assert.ok(byId.f.imageSrc.startsWith('data:image/png;base64,'));
  assert.equal(byId.held.imageSrc, 'data:image/png;base64,AAAA');
  assert.equal(p.host.named(READ).length, names.length);
  assert.deepEqual(Object.keys(p.state.ui.elementImageCache), []);
  assert.equal(renders, 1);
});

test('recent investigations', async (t) => {
  await t.test('newest first, at most twelve, one entry per path, broken entries dropped', () => {
    const p = loadInvestigationPage({ dom: true });
    for (let i = 1; i <= 13; i += 1) p.call('rememberInvestigation', { name: ` Case ${i} `, path: `/cases/c${i}` });
    let list = p.call('getInvestigationRecents');
    assert.equal(list.length, 12);
    assert.equal(list[0].name, 'Case 13');
    assert.ok(!list.some((e) => e.path === '/cases/c1'), 'oldest dropped');
    p.call('rememberInvestigation', { name: '', path: '/cases/c5/' });
    p.call('rememberInvestigation', { name: '', path: '/cases/c5' });
    list = p.call('getInvestigationRecents');
    assert.equal(list[0].path, '/cases/c5');
    assert.equal(list[0].name, 'c5');
    assert.equal(list.filter((e) => e.path === '/cases/c5').length, 1);
    p.call('forgetInvestigation', '/cases/c5');
    assert.ok(!p.call('getInvestigationRecents').some((e) => e.path === '/cases/c5'));
    p.window.localStorage.setItem('tavlo.investigations.recent.v1', JSON.stringify([{ name: ' ', path: ' /x ' }, { name: 'no path' }, 7]));
    assert.deepEqual(JSON.parse(JSON.stringify(p.call('getInvestigationRecents'))), [{ name: 'Investigation', path: '/x', lastOpenedAt: '' }]);
    p.window.localStorage.setItem('tavlo.investigations.recent.v1', '{"not":"a list"}');
    assert.equal(p.call('getInvestigationRecents').length, 0);
  });

  await t.test('the legacy key is read and copied forward, then removed on the next write', () => {
    const p = loadInvestigationPage({ dom: true });
    const storage = p.window.localStorage;
    storage.setItem('coin-route-plotter.investigations.recent.v1', JSON.stringify([{ name: 'Old', path: '/old' }]));
    assert.equal(p.call('getInvestigationRecents')[0].name, 'Old');
    p.call('rememberInvestigation', { name: 'New', path: '/new' });
    assert.equal(storage.getItem('coin-route-plotter.investigations.recent.v1'), null);
    assert.deepEqual([...p.call('getInvestigationRecents').map((e) => e.path)], ['/new', '/old']);
  });

  await t.test('shortened paths and the drawn list', () => {
    const p = loadInvestigationPage({ dom: true });
    const rows = [['/a/b/c', '/a/b/c'], ['/home/ann/cases/2024/fraud/', '…/cases/2024/fraud'], ['C:\\Users\\ann\\cases\\x', '…/ann/cases/x']];
    for (const [input, expected] of rows) assert.equal(p.call('formatRecentInvestigationPath', input), expected);
    p.call('rememberInvestigation', { name: '<b>Case</b>', path: '/home/ann/cases/2024/fraud' });
    const doc = p.window.document;
    const item = doc.querySelector('#recentInvestigationsList .investigation-recent-item');
    assert.equal(item.getAttribute('data-investigation-path'), '/home/ann/cases/2024/fraud');
    assert.equal(item.querySelector('strong').textContent, '<b>Case</b>', 'names stay text');
    assert.equal(item.querySelector('.investigation-recent-path').textContent, '…/cases/2024/fraud');
    assert.equal(item.querySelector('.investigation-recent-remove').getAttribute('aria-label'), 'Remove <b>Case</b> from recent investigations');
    assert.equal(doc.getElementById('recentInvestigationsEmpty').hidden, true);
    item.querySelector('.investigation-recent-remove').click();
    assert.equal(doc.getElementById('recentInvestigationsEmpty').hidden, false);
    assert.equal(doc.getElementById('recentInvestigationsList').children.length, 0);
  });
});
