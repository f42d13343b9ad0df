'use strict';
// The page calls a collaborator in another script only after `typeof name === "function"`, so a
// collaborator that was never written does nothing and no other test notices. This test makes
// such gaps visible: every free name the page guards with `typeof` must be defined somewhere in
// frontend/ (or be a browser object), unless it stands in STILL_TO_BUILD. A listed name that has
// become defined fails too, so the list only shrinks.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { FRONTEND } = require('./helpers/load-scripts');

// Names the page already calls whose scripts are not written yet, one a line so that branches
// removing different names merge cleanly. Remove a name when its feature lands; never add one to
// silence a typo.
const STILL_TO_BUILD = `
`.split(/\s+/).filter(Boolean);

// Browser objects the page feature-tests that jsdom does not provide.
const BROWSER_ONLY = ['Worker', 'OffscreenCanvas', 'requestIdleCallback', 'cancelIdleCallback', 'importScripts', 'matchMedia',
  'indexedDB', 'showOpenFilePicker', 'showSaveFilePicker'];

// ---- a small tokenizer: enough of JavaScript to tell names, nesting depth and bindings apart ----

const KEYWORDS_BEFORE_EXPRESSION = new Set(['return', 'typeof', 'instanceof', 'in', 'of', 'new', 'delete', 'void',
  'throw', 'case', 'do', 'else', 'yield', 'await']);
const PUNCTUATORS = ['===', '!==', '...', '==', '!=', '=>', '?.', '&&', '||', '??'];

function tokenize(src) {
  const tokens = [];
  let i = 0;
  let line = 1;
  let depth = 0;
  const templateDepths = []; // depth at which each open `${` resumes its template text
  const push = (type, value) => tokens.push({ type, value, depth, line });
  const prevAllowsDivision = () => {
    const prev = tokens[tokens.length - 1];
    if (!prev) return false;
    if (prev.type === 'name') return !KEYWORDS_BEFORE_EXPRESSION.has(prev.value);
    return prev.type === 'num' || prev.type === 'string' || prev.type === 'template' || prev.type === 'regex'
      || (prev.type === 'punct' && (prev.value === ')' || prev.value === ']' || prev.value === '}'));
  };
  const readTemplate = () => { // from just after ` or }, up to the closing ` or an opening ${
    while (i < src.length) {
      const c = src[i];
      if (c === '\\') { i += 2; continue; }
      if (c === '\n') line += 1;
      if (c === '`') { i += 1; push('template', ''); return; }
      if (c === '$' && src[i + 1] === '{') { i += 2; templateDepths.push(depth); depth += 1; return; }
      i += 1;
    }
  };
  while (i < src.length) {
    const c = src[i];
    if (c === '\n') { line += 1; i += 1; continue; }
    if (/\s/.test(c)) { i += 1; continue; }
    if (c === '/' && src[i + 1] === '/') { while (i < src.length && src[i] !== '\n') i += 1; continue; }
    if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? src.length : end + 2;
      line += (src.slice(i, stop).match(/\n/g) || []).length;
      i = stop;
      continue;
    }
    if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < src.length && src[j] !== c) j += src[j] === '\\' ? 2 : 1;
      push('string', src.slice(i + 1, j));
      i = j + 1;
      continue;
    }
    if (c === '`') { i += 1; readTemplate(); continue; }
    if (c === '}' && templateDepths.length && templateDepths[templateDepths.length - 1] === depth - 1) {
      templateDepths.pop();
      depth -= 1;
      i += 1;
      readTemplate();
      continue;
    }
    if (c === '/' && !prevAllowsDivision()) {
      let j = i + 1;
      let inClass = false;
      while (j < src.length && (inClass || src[j] !== '/')) {
        if (src[j] === '\\') j += 1;
        else if (src[j] === '[') inClass = true;
        else if (src[j] === ']') inClass = false;
        j += 1;
      }
      j += 1;
      while (/[a-z]/.test(src[j] || '')) j += 1;
      push('regex', src.slice(i, j));
      i = j;
      continue;
    }
    const name = /^[A-Za-z_$][\w$]*/.exec(src.slice(i, i + 200));
    if (name) { push('name', name[0]); i += name[0].length; continue; }
    const num = /^\d[\w.]*/.exec(src.slice(i, i + 100));
    if (num) { push('num', num[0]); i += num[0].length; continue; }
    if (c === '{' || c === '(' || c === '[') { push('punct', c); depth += 1; i += 1; continue; }
    if (c === '}' || c === ')' || c === ']') { depth -= 1; push('punct', c); i += 1; continue; }
    const op = PUNCTUATORS.find((p) => src.startsWith(p, i)) || c;
    push('punct', op);
    i += op.length;
  }
  tokens.endDepth = depth;
  return tokens;
}

const isPunct = (t, value) => t && t.type === 'punct' && t.value === value;
const isName = (t, value) => t && t.type === 'name' && (value === undefined || t.value === value);

// Index of the bracket that closes the one at `open`.
function closing(tokens, open) {
  for (let k = open + 1; k < tokens.length; k += 1) {
    if (tokens[k].depth === tokens[open].depth && /^[)\]}]$/.test(tokens[k].value) && tokens[k].type === 'punct') return k;
  }
  return tokens.length - 1;
}

// Names bound by a parameter list or a destructuring pattern between `open` and its closing bracket.
function boundNames(tokens, open, close) {
  const names = [];
  for (let k = open + 1; k < close; k += 1) {
    const t = tokens[k];
    const next = tokens[k + 1];
    if (isName(t) && !isPunct(tokens[k - 1], '.') && next && next.type === 'punct' && /^(,|\)|=|\}|\])$/.test(next.value)) {
      names.push(t.value);
    }
  }
  return names;
}

const DECLARATIONS = new Set(['const', 'let', 'var']);
const NOT_A_FUNCTION_HEAD = new Set(['if', 'for', 'while', 'switch', 'with']);

// Declarations at the top of a script (the page's one shared scope) and every binding in the file.
function scanBindings(tokens) {
  const topLevel = new Set();
  const anywhere = new Set();
  const declare = (name, depth) => { anywhere.add(name); if (depth === 0) topLevel.add(name); };
  for (let k = 0; k < tokens.length; k += 1) {
    const t = tokens[k];
    if (isName(t, 'function') || isName(t, 'class')) {
      let n = k + 1;
      if (isPunct(tokens[n], '*')) n += 1;
      if (isName(tokens[n])) { declare(tokens[n].value, t.depth); n += 1; }
      if (isPunct(tokens[n], '(')) boundNames(tokens, n, closing(tokens, n)).forEach((p) => anywhere.add(p));
    } else if (isName(t) && DECLARATIONS.has(t.value)) {
      // `const a = 1, { b, c } = d, e;` up to the end of the statement at this depth
      let expectBinding = true;
      for (let n = k + 1; n < tokens.length && tokens[n].depth >= t.depth; n += 1) {
        const u = tokens[n];
        if (u.depth === t.depth && (isPunct(u, ';') || (isName(u) && /^(const|let|var|function|return|if)$/.test(u.value) && !expectBinding))) break;
        if (expectBinding && u.depth === t.depth) {
          if (isName(u)) declare(u.value, t.depth);
          else if (isPunct(u, '{') || isPunct(u, '[')) boundNames(tokens, n, closing(tokens, n)).forEach((p) => declare(p, t.depth));
          expectBinding = false;
        }
        if (u.depth === t.depth && isPunct(u, ',')) expectBinding = true;
        if (u.depth === t.depth && (isPunct(u, '{') || isPunct(u, '[') || isPunct(u, '('))) n = closing(tokens, n);
      }
    } else if (isName(t) && isPunct(tokens[k + 1], '=>')) {
      anywhere.add(t.value);
    } else if (isPunct(t, '(')) {
      const close = closing(tokens, k);
      const arrow = isPunct(tokens[close + 1], '=>');
      const method = isPunct(tokens[close + 1], '{') && isName(tokens[k - 1]) && !NOT_A_FUNCTION_HEAD.has(tokens[k - 1].value);
      if (arrow || method) boundNames(tokens, k, close).forEach((p) => anywhere.add(p));
    }
  }
  return { topLevel, anywhere };
}

// `window.name = ...` (or globalThis/self) defines a page global from inside a function too.
function assignedGlobals(tokens) {
  const names = [];
  for (let k = 0; k + 3 < tokens.length; k += 1) {
    if (isName(tokens[k]) && /^(window|globalThis|self)$/.test(tokens[k].value) && isPunct(tokens[k + 1], '.')
      && isName(tokens[k + 2]) && isPunct(tokens[k + 3], '=')) names.push(tokens[k + 2].value);
  }
  return names;
}

// Every `typeof name <op> "kind"` and `typeof window.name <op> "kind"`.
function guardedNames(tokens) {
  const guards = [];
  for (let k = 0; k < tokens.length; k += 1) {
    if (!isName(tokens[k], 'typeof') || !isName(tokens[k + 1])) continue;
    let n = k + 1;
    if (/^(window|globalThis|self)$/.test(tokens[n].value) && isPunct(tokens[n + 1], '.') && isName(tokens[n + 2])) n += 2;
    const op = tokens[n + 1];
    if (op && op.type === 'punct' && /^[!=]==?$/.test(op.value) && tokens[n + 2] && tokens[n + 2].type === 'string') {
      guards.push({ name: tokens[n].value, line: tokens[n].line, global: n > k + 1 });
    }
  }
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
    const tokens = tokenize(fs.readFileSync(file, 'utf8'));
    return { file, tokens, bindings: scanBindings(tokens) };
  });
  const defined = new Set();
  for (const { tokens, bindings } of scanned) {
    bindings.topLevel.forEach((n) => defined.add(n));
    assignedGlobals(tokens).forEach((n) => defined.add(n));
  }
  const missing = new Map();
  for (const { file, tokens, bindings } of scanned) {
    for (const guard of guardedNames(tokens)) {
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

test('every guarded collaborator is defined, or still to be built', () => {
  // A script the tokenizer misread would hide its guards; each must close every bracket it opens.
  for (const file of frontendFiles()) {
    assert.equal(tokenize(fs.readFileSync(file, 'utf8')).endDepth, 0, `unbalanced brackets read in ${file}`);
  }
  const missing = undefinedGuards(frontendFiles(), browserObjectTest());
  const listed = new Set(STILL_TO_BUILD);
  const unlisted = [...missing.keys()].filter((n) => !listed.has(n)).sort();
  const nowDefined = STILL_TO_BUILD.filter((n) => !missing.has(n)).sort();
  const problems = [];
  if (unlisted.length) {
    problems.push(`Guarded but defined nowhere in frontend/ (define them; fix a misspelt guard; add a name to STILL_TO_BUILD only when a feature still to come defines it):\n${
      unlisted.map((n) => `  ${n}  (${missing.get(n).join(', ')})`).join('\n')}`);
  }
  if (nowDefined.length) {
    problems.push(`Defined now (or no longer guarded): remove from STILL_TO_BUILD in tests/page/wiring.test.js:\n  ${nowDefined.join(' ')}`);
  }
  assert.equal(problems.length, 0, problems.join('\n\n'));
});
