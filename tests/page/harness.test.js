'use strict';
// The loader every page test stands on: one shared scope, page order, errors that name the script.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadScripts, pageScriptOrder, FRONTEND } = require('./helpers/load-scripts');

function scripts(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'harness-'));
  const paths = Object.entries(files).map(([name, text]) => {
    fs.writeFileSync(path.join(dir, name), text);
    return path.join(dir, name);
  });
  return { paths, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

test('scripts loaded in order share top-level declarations, as on the page', () => {
  const { paths, cleanup } = scripts({
    'first.js': 'const base = 2; let counter = 0; function bump() { counter += base; return counter; }',
    'second.js': 'const doubled = bump() + bump(); var viaVar = doubled;',
  });
  try {
    for (const options of [{}, { dom: true }]) {
      const page = loadScripts(paths, options);
      assert.equal(page.eval('doubled'), 6);
      assert.equal(page.fn('counter'), 4, 'a top-level let is shared, not copied');
      assert.equal(page.eval('globalThis.viaVar'), 6);
      assert.equal(page.eval('typeof window'), 'object');
    }
  } finally { cleanup(); }
});

test('a script that throws while loading names itself', () => {
  const { paths, cleanup } = scripts({ 'broken.js': 'const a = 1;\nundefinedCall();' });
  try {
    let stack = '';
    try { loadScripts(paths); } catch (error) { stack = String(error.stack); }
    assert.match(stack, /broken\.js:2/);
  } finally { cleanup(); }
});

test('the page order lists existing scripts once, in the order of index.html', () => {
  const order = pageScriptOrder();
  assert.ok(order.length > 0);
  assert.equal(new Set(order).size, order.length);
  for (const name of order) assert.ok(fs.existsSync(path.join(FRONTEND, `${name}.js`)), name);
  const html = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8');
  const positions = order.map((name) => html.indexOf(`src="${name}.js"`));
  assert.deepEqual(positions, [...positions].sort((a, b) => a - b));
});
