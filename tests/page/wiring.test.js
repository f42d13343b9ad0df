'use strict';
// The page calls some collaborators only after `typeof name === "function"`, so a collaborator
// that is misspelt or was removed does nothing and no other test notices. This test makes such
// gaps visible: every free name the page guards with `typeof` must be defined somewhere in
// frontend/ (or be a browser object).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const acorn = require('acorn');
const { JSDOM } = require('jsdom');
const { FRONTEND } = require('./helpers/load-scripts');

// Browser objects the page feature-tests that jsdom does not provide.
const BROWSER_ONLY = ['Worker', 'OffscreenCanvas', 'CanvasRenderingContext2D', 'requestIdleCallback', 'cancelIdleCallback', 'importScripts', 'matchMedia',
  'indexedDB', 'showOpenFilePicker', 'showSaveFilePicker'];

const GLOBAL_OBJECTS = new Set(['window', 'globalThis', 'self']);

// Page scripts share one scope; the few host-side helpers are modules.
function parseScript(src) {
  const options = { ecmaVersion: 'latest', locations: true };
  try {
    return acorn.parse(src, { ...options, sourceType: 'script' });
  } catch (error) {
    if (!/may appear only with 'sourceType: module'/.test(error.message)) throw error;
    return acorn.parse(src, { ...options, sourceType: 'module' });
  }
}

// Calls visit(node, parent) for every node below `node`.
function walk(node, visit, parent = null) {
  if (!node || typeof node.type !== 'string') return;
  visit(node, parent);
  for (const key of Object.keys(node)) {
    if (key === 'loc') continue;
    const value = node[key];
    if (Array.isArray(value)) value.forEach((child) => walk(child, visit, node));
    else if (value && typeof value.type === 'string') walk(value, visit, node);
  }
}

// The names a binding pattern (`a`, `{ b, c: d }`, `[e = 1, ...f]`) binds.
function patternNames(pattern, out = []) {
  if (!pattern) return out;
  if (pattern.type === 'Identifier') out.push(pattern.name);
  else if (pattern.type === 'ObjectPattern') pattern.properties.forEach((p) => patternNames(p.type === 'RestElement' ? p.argument : p.value, out));
  else if (pattern.type === 'ArrayPattern') pattern.elements.forEach((e) => patternNames(e, out));
  else if (pattern.type === 'AssignmentPattern') patternNames(pattern.left, out);
  else if (pattern.type === 'RestElement') patternNames(pattern.argument, out);
  return out;
}

const isFunctionNode = (node) => /^(FunctionDeclaration|FunctionExpression|ArrowFunctionExpression)$/.test(node.type);

// Declarations at the top of a script (the page's one shared scope) and every binding in the file.
function scanBindings(ast) {
  const topLevel = new Set();
  for (const statement of ast.body) {
    if ((statement.type === 'FunctionDeclaration' || statement.type === 'ClassDeclaration') && statement.id) topLevel.add(statement.id.name);
    if (statement.type === 'VariableDeclaration') statement.declarations.forEach((d) => patternNames(d.id).forEach((n) => topLevel.add(n)));
  }
  const anywhere = new Set(topLevel);
  walk(ast, (node) => {
    if (isFunctionNode(node)) {
      if (node.id) anywhere.add(node.id.name);
      node.params.forEach((param) => patternNames(param).forEach((n) => anywhere.add(n)));
    } else if (node.type === 'ClassDeclaration' && node.id) anywhere.add(node.id.name);
    else if (node.type === 'VariableDeclarator') patternNames(node.id).forEach((n) => anywhere.add(n));
    else if (node.type === 'CatchClause' && node.param) patternNames(node.param).forEach((n) => anywhere.add(n));
  });
  return { topLevel, anywhere };
}

const isGlobalMember = (node) => node && node.type === 'MemberExpression' && !node.computed
  && node.object.type === 'Identifier' && GLOBAL_OBJECTS.has(node.object.name) && node.property.type === 'Identifier';

// `window.name = ...` (or globalThis/self) defines a page global from inside a function too.
function assignedGlobals(ast) {
  const names = [];
  walk(ast, (node) => {
    if (node.type === 'AssignmentExpression' && isGlobalMember(node.left)) names.push(node.left.property.name);
  });
  return names;
}

// Every `typeof name <op> "kind"` and `typeof window.name <op> "kind"`.
function guardedNames(ast) {
  const guards = [];
  walk(ast, (node) => {
    if (node.type !== 'BinaryExpression' || !/^[!=]==?$/.test(node.operator)) return;
    for (const [side, other] of [[node.left, node.right], [node.right, node.left]]) {
      if (side.type !== 'UnaryExpression' || side.operator !== 'typeof') continue;
      if (other.type !== 'Literal' || typeof other.value !== 'string') continue;
      const arg = side.argument;
      if (arg.type === 'Identifier') guards.push({ name: arg.name, line: arg.loc.start.line, global: false });
      else if (isGlobalMember(arg)) guards.push({ name: arg.property.name, line: arg.loc.start.line, global: true });
    }
  });
  return guards;
}

function frontendFiles(dir = FRONTEND) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return frontendFiles(full);
    return entry.name.endsWith('.js') ? [full] : [];
  });
}

// Guarded free names that nothing defines: { name: ['file:line', ...] }.
function undefinedGuards(files, isBrowserObject) {
  const scanned = files.map((file) => {
    const ast = parseScript(fs.readFileSync(file, 'utf8'));
    return { file, ast, bindings: scanBindings(ast) };
  });
  const defined = new Set();
  for (const { ast, bindings } of scanned) {
    bindings.topLevel.forEach((n) => defined.add(n));
    assignedGlobals(ast).forEach((n) => defined.add(n));
  }
  const missing = new Map();
  for (const { file, ast, bindings } of scanned) {
    for (const guard of guardedNames(ast)) {
      const { name } = guard;
      if (defined.has(name) || isBrowserObject(name)) continue;
      if (!guard.global && bindings.anywhere.has(name)) continue; // a local or a parameter
      const where = `${path.relative(FRONTEND, file)}:${guard.line}`;
      missing.set(name, [...(missing.get(name) || []), where]);
    }
  }
  return missing;
}

function browserObjectTest() {
  const { window } = new JSDOM('', { pretendToBeVisual: true });
  return (name) => name in window || name in globalThis || BROWSER_ONLY.includes(name);
}

test('the scanner tells guarded globals from locals, parameters and browser objects', () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'wiring-'));
  const write = (name, text) => { fs.writeFileSync(path.join(dir, name), text); return path.join(dir, name); };
  const files = [
    write('a.js', [
      'const shared = 1, { pick, other: renamed } = source;',
      'function topLevel(callback) { if (typeof callback === "function") callback(); }',
      'window.assignedLater = function () {};',
      'const re = /typeof ghostInRegex === "function"/;',
      'const s = `${typeof inTemplate === "function" ? 1 : 2}`;',
      'function inner() { const hidden = 1; return typeof hidden === "number"; }',
      'const arrow = (value, { nested } = {}) => typeof value === "string" || typeof nested === "object";',
      'const obj = { method(handler) { return typeof handler === "function"; } };',
      'try { x(); } catch (problem) { if (typeof problem === "object") {} }',
    ].join('\n')),
    write('b.js', [
      'if (typeof topLevel === "function") topLevel();',
      'if (typeof shared !== "undefined" && typeof pick === "function" && typeof renamed === "function") {}',
      'if (typeof assignedLater === "function") {}',
      'if (typeof requestAnimationFrame === "function" && typeof Worker === "function") {}',
      'if (typeof window.matchMedia === "function") {}',
      '// typeof inComment === "function"',
      'const text = "typeof inString === \\"function\\"";',
      'if (typeof neverWritten === "function") neverWritten();',
      'if (typeof hidden === "number") {}', // a local elsewhere is no page global
      'const ratio = a / b; if (typeof alsoMissing == "function") {}',
      'if (typeof window.notOnWindow === "function") {}',
    ].join('\n')),
  ];
  const missing = undefinedGuards(files, browserObjectTest());
  assert.deepEqual([...missing.keys()].sort(), ['alsoMissing', 'hidden', 'inTemplate', 'neverWritten', 'notOnWindow']);
  assert.deepEqual(missing.get('neverWritten'), [`b.js:8`].map((w) => path.relative(FRONTEND, path.join(dir, w))));
  fs.rmSync(dir, { recursive: true, force: true });
});

test('every guarded collaborator is defined', () => {
  const missing = undefinedGuards(frontendFiles(), browserObjectTest());
  const names = [...missing.keys()].sort();
  assert.deepEqual(names, [], `Guarded but defined nowhere in frontend/ (define them or fix a misspelt guard):\n${
    names.map((n) => `  ${n}  (${missing.get(n).join(', ')})`).join('\n')}`);
});
