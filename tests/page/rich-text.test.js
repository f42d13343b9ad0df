'use strict';
// Rich text of text elements: the sanitiser, plain text, paint lines, painting and the in-place
// editor's sessions (jsdom; real typing and formatting are covered in Chromium).
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts.js');
const { createNullUi } = require('./helpers/null-ui');
const { createFakeCanvas } = require('./helpers/render-page.js');

const SCRIPTS = ['core/app-core', 'render/render', 'render/render-nodes', 'render/render-flows', 'render/render-labels', 'render/render-edge-texts', 'interaction/selection', 'elements/custom-elements', 'elements/rich-text', 'view/viewport'];
const plain = (value) => JSON.parse(JSON.stringify(value));

function loadRichTextPage() {
  const html = '<!doctype html><html><body><div id="canvasWrap"><canvas id="graphCanvas"></canvas></div>'
    + '<aside id="elementContextPanel"><input id="elementFontSizeInput" type="number"></aside><button id="outside">x</button></body></html>';
  const page = loadScripts(SCRIPTS, { dom: true, html, globals: createNullUi().globals });
  const canvas = createFakeCanvas(800, 600);
  page.context.__testCanvas = canvas;
  page.eval('dom.canvas = __testCanvas; ctx = __testCanvas.getContext("2d");');
  page.state = page.eval('state');
  page.ops = canvas.getContext('2d').ops;
  page.statuses = [];
  page.commits = [];
  page.persists = [];
  page.context.setStatus = (message) => page.statuses.push(message);
  page.context.commitStateChange = (options) => page.commits.push(plain(options));
  page.context.persistToLocalStorage = (options) => page.persists.push(plain(options));
  page.context.requestRender = () => {};
  return page;
}

// Lets the editor's deferred focus steps run.
const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

test('sanitising rich text', async (t) => {
  const page = loadRichTextPage();
  const sanitize = page.fn('sanitizeCustomElementTextHtml');

  await t.test('only the allow-list survives, with rebuilt styles', () => {
    const rows = [
      ['<script>alert(1)</script>safe', 'safe'],
      ['<SCRIPT type="x">a<b>c</b></SCRIPT>ok', 'ok'],
      ['<img src=x onerror="alert(1)">pic', 'pic'],
      ['<iframe src="https://x"></iframe>frame', 'frame'],
      ['<svg><script>1</script><text>t</text></svg>vec', 'vec'],
      ['<link rel="stylesheet" href="x.css"><meta http-equiv="refresh">l', 'l'],
      ['<style>body{}</style><math>m</math>s', 's'],
      ['<div class="c" id="i" onclick="x()">d</div>', '<div>d</div>'],
      ['<a href="javascript:alert(1)" onmouseover="x">link</a>', 'link'],
      ['<span style="font-size:200px">big</span>', '<span style="font-size:96px">big</span>'],
      ['<span style="font-size: 3px; color: red">small</span>', '<span style="font-size:8px">small</span>'],
      ['<span style="font-size:12.6px">r</span>', '<span style="font-size:13px">r</span>'],
      ['<p style="text-align: justify">j</p>', '<p style="text-align:center">j</p>'],
      ['<span style="text-decoration: line-through underline; font-style: italic; font-weight: bold">w</span>',
        '<span style="font-weight:700;font-style:italic;text-decoration:underline line-through">w</span>'],
      ['<span style="font-weight: 500; background: url(x)">n</span>', '<span>n</span>'],
      ['<span style="font-size:20px"><span style="font-size:30px">in</span></span>',
        '<span style="font-size:20px"><span style="font-size:30px">in</span></span>'],
      ['<strike>a</strike><del>b</del><s>c</s>', '<s>a</s><s>b</s><s>c</s>'],
      ['<font color="red"><center>x</center></font>', 'x'],
      ['<ul><li>a</li></ul><ol><li>b</li></ol>', '<ul><li>a</li></ul><ol><li>b</li></ol>'],
      ['a &amp; b &lt;c&gt; "q" \'s\'', 'a &amp; b &lt;c&gt; &quot;q&quot; &#39;s&#39;'],
      ['<!-- note -->c', 'c'],
      ['<b>', '<div>Text</div>'],
      ['   ', '<div>Text</div>'],
      ['<script>only</script>', '<div>Text</div>'],
    ];
    for (const [input, expected] of rows) assert.equal(sanitize(input), expected, input);
    assert.equal(sanitize('<img src=x>', 'Line one\r\n\r\nLine three'), '<div>Line one</div><div><br></div><div>Line three</div>');
  });

  await t.test('sanitising is stable on its own output', () => {
    const once = sanitize('<div style="text-align:right;font-size:20px" title="t"><b>x</b><br>y &amp; z</div>');
    assert.equal(once, '<div style="font-size:20px;text-align:right"><b>x</b><br>y &amp; z</div>');
    assert.equal(sanitize(once), once);
  });

  await t.test('markup too long is cut after sanitising, on a tag boundary', () => {
    const junk = `<span class="${'x'.repeat(20000)}">kept</span>`;
    assert.equal(sanitize(junk), '<span>kept</span>', 'length counts after cleaning, not before');
    const item = '<div><b>abcdefghij</b></div>';
    const long = item.repeat(600);
    const cut = sanitize(long);
    assert.ok(cut.length <= 16000, `length ${cut.length}`);
    assert.ok(cut.length > 15900, 'close to the limit');
    assert.equal(sanitize(cut), cut, 'what is left is whole markup');
    assert.ok(/<\/div>$/.test(cut) || /[a-j]<\/b><\/div>$/.test(cut), cut.slice(-40));
    const entities = sanitize('&amp;'.repeat(5000));
    assert.ok(entities.length <= 16000 && entities.endsWith('&amp;'), 'an entity is never split');
  });
});

test('plain text and paint lines', async (t) => {
  const page = loadRichTextPage();
  const create = page.fn('createCustomElement');
  const blocks = (html, options = {}) => plain(page.fn('getCustomElementTextBlocks')(create('text', 0, 0, { textHtml: html, ...options })));
  const texts = (html) => blocks(html).map((block) => block.prefix + block.runs.map((run) => run.text).join(''));

  await t.test('lines break at blocks and at <br>, a trailing <br> adds none', () => {
    const rows = [
      ['<div>a</div><div>b</div>', ['a', 'b']],
      ['<div>a<br>b</div>', ['a', 'b']],
      ['<div>a<br></div><div>b</div>', ['a', 'b']],
      ['<div>a</div><div><br></div><div>c</div>', ['a', ' ', 'c']],
      ['first<div>second</div>', ['first', 'second']],
      ['<b>bold</b> plain', ['bold plain']],
      ['<div>a</div>\n  <div>b</div>', ['a', 'b']],
      ['<ol><li>one</li><li>two</li><li>three</li></ol>', ['1. one', '2. two', '3. three']],
      ['<ul><li>x</li><li>y</li></ul>', ['\u2022 x', '\u2022 y']],
      ['<div>a</div><p></p>', ['a', ' ']],
    ];
    for (const [html, expected] of rows) assert.deepEqual(texts(html), expected, html);
  });

  await t.test('plain text keeps line breaks between blocks', () => {
    const toText = page.fn('customElementPlainTextFromHtml');
    assert.equal(toText('<div>a<br>b</div><div>c</div><p>  </p>'), 'a\nb\nc');
    assert.equal(toText('<div>one&nbsp;two</div>'), 'one two');
    assert.equal(create('text', 0, 0, { textHtml: '<div>x</div><div>y</div>' }).text, 'x\ny');
  });

  await t.test('run styles: tags, inline styles, sub and superscript, alignment', () => {
    const [line] = blocks('<div style="text-align:left"><b>b</b><i>i</i><u>u</u><s>s</s><sub>d</sub><sup>p</sup><span style="font-size:30px;font-weight:700">z</span></div>', { fontSize: 20 });
    assert.equal(line.align, 'left');
    const byText = Object.fromEntries(line.runs.map((run) => [run.text, run]));
    assert.deepEqual([byText.b.bold, byText.i.italic, byText.u.underline, byText.s.strike], [true, true, true, true]);
    assert.deepEqual([byText.d.baseline, byText.d.size, byText.p.baseline], ['sub', 20 * 0.76, 'sup']);
    assert.deepEqual([byText.z.size, byText.z.bold], [30, true]);
    assert.equal(blocks('<div>c</div>', { textAlign: 'right' })[0].align, 'right');
    assert.equal(blocks('<sub>tiny</sub>', { fontSize: 8 })[0].runs[0].size, 8);
  });
});

test('painting text elements', async (t) => {
  const page = loadRichTextPage();
  const create = page.fn('createCustomElement');
  const draw = (element) => {
    page.ops.length = 0;
    page.state.customElements = [element];
    page.fn('drawCustomElements')();
    return page.ops.filter((op) => op[0] === 'fillText');
  };

  await t.test('each line stacks around the centre; a <br> starts a new line', () => {
    const element = create('text', 100, 50, { textHtml: '<div>ab<br>cd</div>', fontSize: 10, textAlign: 'left' });
    const painted = draw(element);
    assert.deepEqual(painted.map((op) => op[1]), ['ab', 'cd']);
    const lineHeight = 1.32 * 10;
    assert.deepEqual(painted.map((op) => op[3]), [50 - lineHeight / 2, 50 + lineHeight / 2]);
    assert.deepEqual(painted.map((op) => op[2]), [100 - 80 + 4.2, 100 - 80 + 4.2], 'left lines start at the padding');
  });

  await t.test('underline and strike-through are drawn as long as the run', () => {
    const element = create('text', 0, 0, { textHtml: '<u>ab</u><s>cd</s>', fontSize: 20 });
    draw(element);
    const bars = page.ops.filter((op) => op[0] === 'fillRect');
    // The stand-in measures half the font size per character: 2 characters at 20 px = 20 units.
    assert.deepEqual(plain(bars.map((op) => op[3])), [20, 20]);
    assert.ok(bars[0][2] > bars[1][2], 'the underline sits below the strike-through');
  });

  await t.test('markup is sanitised and laid out once per change, not per frame', () => {
    page.eval('globalThis.__parses = 0; parseInertRichText = ((original) => (m) => { globalThis.__parses += 1; return original(m); })(parseInertRichText)');
    const element = create('text', 0, 0, { textHtml: '<div>frame <b>cache</b> one</div>' });
    const parsesAfterCreate = page.eval('__parses');
    for (let i = 0; i < 5; i += 1) draw(element);
    assert.equal(page.eval('__parses'), parsesAfterCreate, 'no parsing while drawing the same markup');
    element.textHtml = '<div>changed</div>';
    draw(element);
    draw(element);
    assert.equal(page.eval('__parses'), parsesAfterCreate + 1);
  });
});

test('the in-place editor', async (t) => {
  const page = loadRichTextPage();
  const doc = page.window.document;
  const create = page.fn('createCustomElement');
  const begin = page.fn('beginTextElementEditSession');
  const finish = page.fn('finishActiveTextElementEditSession');
  const editorOf = () => doc.getElementById('textElementInlineEditor');
  const type = (text) => {
    const editor = editorOf();
    editor.lastElementChild.append(text);
    editor.dispatchEvent(new page.window.Event('input', { bubbles: true }));
  };
  const setup = (options = {}) => {
    const element = create('text', 100, 100, { text: 'Hello', ...options });
    page.state.customElements = [element];
    page.state.view.selectedElementId = element.id;
    page.commits.length = 0;
    page.statuses.length = 0;
    return element;
  };

  await t.test('a session fills the editor and marks it; leaving without a change records nothing', async () => {
    const element = setup();
    assert.equal(begin(element.id, { selectContents: true }), true);
    const editor = editorOf();
    assert.equal(editor.parentNode.id, 'canvasWrap');
    assert.deepEqual(
      ['role', 'aria-label', 'spellcheck', 'contenteditable', 'data-element-id'].map((name) => editor.getAttribute(name)),
      ['textbox', 'Edit text element', 'false', 'true', element.id],
    );
    assert.equal(editor.getAttribute('data-workspace-token'), 'workspace:standalone');
    assert.equal(editor.innerHTML, '<div>Hello</div>');
    assert.equal(page.fn('isTextElementEditingActive')(element.id), true);
    await nextTurn();
    assert.equal(finish(), false);
    assert.equal(editor.hidden, true);
    assert.equal(editor.innerHTML, '');
    assert.equal(page.commits.length, 0);
    assert.equal(begin(create('rectangle', 0, 0).id), false);
  });

  await t.test('typing is not copied until flushed, and one session is one undo step', () => {
    const element = setup();
    begin(element.id);
    type(' world');
    assert.equal(element.text, 'Hello', 'typing leaves the element alone');
    assert.deepEqual(page.persists.at(-1), { textEditing: true });
    assert.equal(page.fn('flushPendingTextElementEditor')(), true);
    assert.equal(element.textHtml, '<div>Hello world</div>');
    assert.equal(page.fn('flushPendingTextElementEditor')(), false, 'nothing pending any more');
    type('!');
    assert.equal(finish(), true);
    assert.equal(element.text, 'Hello world!');
    assert.deepEqual(page.commits, [{ recordHistory: true }]);
    assert.deepEqual(page.statuses, ['Updated text element.']);
  });

  await t.test('sizes in the editor follow the zoom and are stored in world units', () => {
    const element = setup({ textHtml: '<div>a <span style="font-size:20px">big</span></div>', fontSize: 10 });
    Object.assign(page.state.view, { scale: 2, panX: 30, panY: 40 });
    begin(element.id);
    const editor = editorOf();
    const span = editor.querySelector('span');
    assert.equal(span.getAttribute('data-text-element-logical-font-size'), '20');
    assert.equal(span.style.fontSize, '40px');
    assert.deepEqual(
      [editor.style.left, editor.style.top, editor.style.width, editor.style.height, editor.style.fontSize],
      [`${(100 - 80) * 2 + 30}px`, `${(100 - 22) * 2 + 40}px`, '320px', '88px', '20px'],
    );
    page.state.view.scale = 3;
    page.fn('positionActiveTextElementEditor')();
    assert.equal(span.style.fontSize, '60px');
    assert.equal(editor.style.width, '480px');
    type('!');
    finish();
    assert.equal(element.textHtml, '<div>a <span style="font-size:20px">big</span>!</div>');
    Object.assign(page.state.view, { scale: 1, panX: 0, panY: 0 });
  });

  await t.test('a size set twice on the same word changes one span', () => {
    const element = setup({ textHtml: '<div>one two</div>' });
    begin(element.id);
    const editor = editorOf();
    const selectWord = (node, start, end) => {
      const range = doc.createRange();
      range.setStart(node, start);
      range.setEnd(node, end);
      const selection = page.window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      page.fn('rememberActiveTextElementSelection')();
    };
    selectWord(editor.firstChild.firstChild, 4, 7);
    page.fn('applyTextElementFontSize')(20);
    page.fn('applyTextElementFontSize')(20);
    assert.equal(editor.querySelectorAll('span').length, 1);
    selectWord(editor.querySelector('span').firstChild, 0, 3);
    page.fn('applyTextElementFontSize')(24);
    assert.equal(editor.querySelectorAll('span').length, 1);
    assert.equal(element.textHtml, '<div>one <span style="font-size:24px">two</span></div>', 'previewed into the element');
    assert.equal(finish(), true);
    assert.equal(page.commits.length, 1);
  });

  await t.test('deselecting with unsaved typing keeps the typing', () => {
    const element = setup();
    begin(element.id);
    type(' kept');
    page.state.view.selectedElementId = null;
    page.fn('positionActiveTextElementEditor')();
    assert.equal(element.text, 'Hello kept');
    assert.equal(page.fn('isTextElementEditingActive')(), false);
    assert.equal(page.commits.length, 1);
  });

  await t.test('a workspace switch discards the session without writing into the new workspace', () => {
    const element = setup();
    page.state.workspaces.activeId = 'ws-1';
    begin(element.id);
    type(' lost');
    const other = create('text', 0, 0, { id: element.id, text: 'Other workspace' });
    page.state.workspaces.activeId = 'ws-2';
    page.state.customElements = [other];
    page.fn('positionActiveTextElementEditor')();
    assert.equal(other.text, 'Other workspace');
    assert.equal(editorOf().hidden, true);
    assert.equal(page.commits.length, 0);
    page.state.workspaces.activeId = null;
  });

  await t.test('deleting an element being edited records one step for the deletion only', () => {
    const element = setup();
    begin(element.id);
    type(' gone');
    page.fn('deleteSelectedCustomElement')(element.id);
    assert.deepEqual(page.commits, [{ recordHistory: true }]);
    assert.deepEqual(page.statuses, ['Deleted text element.']);
    assert.equal(editorOf().hidden, true);
  });

  await t.test('a press outside the editor and the panel ends the session; inside the panel it does not', () => {
    const element = setup();
    begin(element.id);
    doc.getElementById('elementFontSizeInput').dispatchEvent(new page.window.Event('pointerdown', { bubbles: true }));
    assert.equal(page.fn('isTextElementEditingActive')(), true);
    doc.getElementById('outside').dispatchEvent(new page.window.Event('pointerdown', { bubbles: true }));
    assert.equal(page.fn('isTextElementEditingActive')(), false);
  });

  await t.test('pasted markup arrives as plain text; typing past the limit is refused with a message', () => {
    const element = setup();
    begin(element.id);
    const editor = editorOf();
    const inserted = [];
    doc.execCommand = (command, ui, value) => { inserted.push([command, value]); return true; };
    const paste = new page.window.Event('paste', { bubbles: true, cancelable: true });
    paste.clipboardData = { getData: (kind) => (kind === 'text/plain' ? 'plain words' : '<b onclick="x">rich</b>') };
    editor.dispatchEvent(paste);
    assert.equal(paste.defaultPrevented, true);
    assert.deepEqual(inserted, [['insertText', 'plain words']]);
    editor.firstChild.textContent = 'x'.repeat(15900);
    const typed = new page.window.Event('beforeinput', { bubbles: true, cancelable: true });
    Object.assign(typed, { inputType: 'insertText', data: 'y'.repeat(100) });
    editor.dispatchEvent(typed);
    assert.equal(typed.defaultPrevented, true);
    assert.equal(page.statuses.at(-1), 'Text is too long. Max text length is 16,000 characters.');
    const small = new page.window.Event('beforeinput', { bubbles: true, cancelable: true });
    Object.assign(small, { inputType: 'insertText', data: 'y' });
    editor.dispatchEvent(small);
    assert.equal(small.defaultPrevented, false);
    finish({ recordHistory: false });
  });

  await t.test('alignment: during an edit one step at the end, without an edit one step at once', () => {
    const element = setup();
    begin(element.id);
    assert.equal(page.fn('applyTextElementAlignment')('RIGHT'), true);
    assert.equal(page.commits.length, 0, 'recorded when the session ends');
    assert.equal(finish(), true);
    assert.equal(element.textAlign, 'right');
    assert.deepEqual(page.commits, [{ recordHistory: true }]);
    page.fn('applyTextElementAlignment')('justify');
    assert.equal(element.textAlign, 'center');
    assert.deepEqual(page.commits, [{ recordHistory: true }, { recordHistory: true }]);
    assert.deepEqual(page.statuses, ['Updated text element.', 'Updated text element.']);
    assert.equal(page.fn('runTextElementFormatCommand')('createLink'), false);
  });

  await t.test('the toolbar follows the selected element', () => {
    const buttons = ['bold', 'italic'].map((command) => {
      const button = doc.createElement('button');
      button.setAttribute('data-element-text-command', command);
      return button;
    });
    const aligns = ['left', 'center', 'right'].map((align) => {
      const button = doc.createElement('button');
      button.setAttribute('data-element-text-align', align);
      return button;
    });
    doc.getElementById('elementContextPanel').append(...buttons, ...aligns);
    const element = setup({ textAlign: 'left', fontSize: 22 });
    page.fn('syncTextElementFormatToolbar')();
    assert.deepEqual(aligns.map((b) => [b.disabled, b.classList.contains('is-active')]), [[false, true], [false, false], [false, false]]);
    assert.equal(doc.getElementById('elementFontSizeInput').value, '22');
    const box = create('rectangle', 0, 0);
    page.state.customElements.push(box);
    page.state.view.selectedElementId = box.id;
    page.fn('syncTextElementFormatToolbar')();
    assert.ok([...buttons, ...aligns].every((b) => b.disabled));
    assert.equal(doc.getElementById('elementFontSizeInput').disabled, true);
    page.state.view.selectedElementId = element.id;
  });

  await t.test('typing is kept when the element object is replaced under the same id', () => {
    const element = setup();
    begin(element.id);
    type(' again');
    const replacement = create('text', 100, 100, { id: element.id, text: 'Hello' });
    page.state.customElements = [replacement];
    assert.equal(page.fn('flushPendingTextElementEditor')(), true);
    assert.equal(replacement.text, 'Hello again');
    finish({ recordHistory: false });
  });

  await t.test('Escape finishes; the point test for editing uses at least 12 screen pixels', () => {
    const element = setup({ fontSize: 8 });
    begin(element.id);
    const escape = new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    editorOf().dispatchEvent(escape);
    assert.equal(page.fn('isTextElementEditingActive')(), false);
    const hit = page.fn('isScreenPointInsideTextElementEditTarget');
    page.state.view.scale = 2;
    // Box 160 x 44 around (100, 100); 12 screen px = 6 world units at zoom 2.
    assert.equal(hit(element, (180 + 5.9) * 2, 100 * 2), true);
    assert.equal(hit(element, (180 + 6.1) * 2, 100 * 2), false);
    page.state.view.scale = 1;
  });
});
