'use strict';
// Loads page scripts into one vm context, the way the page shares one global scope.
// Usage:
//   const page = loadScripts(['utils/amount-time', 'domain/node-identity']);
//   page.fn('parseTimeValue')('2024-01-01')   // any global, including top-level const/let
//   const page = loadScripts([...], { dom: true, html: '<div id="x"></div>' }) // jsdom window as global
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const FRONTEND = path.resolve(__dirname, '../../../frontend');

// The page scripts in their load order, read from index.html when it lists them.
function pageScriptOrder() {
  const html = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8');
  const srcs = [...html.matchAll(/<script[^>]*\ssrc="([^"]+)\.js"/g)].map((m) => m[1]);
  return srcs;
}

function loadScripts(names, options = {}) {
  let context;
  let window = null;
  if (options.dom) {
    const { JSDOM } = require('jsdom');
    const dom = new JSDOM(options.html || '<!doctype html><html><body></body></html>', {
      url: options.url || 'http://127.0.0.1/',
      pretendToBeVisual: true,
      runScripts: 'outside-only',
    });
    window = dom.window;
    context = dom.getInternalVMContext();
  } else {
    const sandbox = {
      console,
      setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask,
      structuredClone, TextEncoder, TextDecoder, URL, performance,
      ...(options.globals || {}),
    };
    sandbox.globalThis = sandbox;
    sandbox.window = sandbox;
    context = vm.createContext(sandbox);
  }
  if (options.dom && options.globals) Object.assign(window, options.globals);
  for (const name of names) {
    const file = path.join(FRONTEND, name.endsWith('.js') ? name : `${name}.js`);
    const code = fs.readFileSync(file, 'utf8');
    vm.runInContext(code, context, { filename: file });
  }
  return {
    context,
    window,
    // Evaluates an expression in the page scope (reaches top-level const/let too).
    eval(expr) { return vm.runInContext(expr, context); },
    fn(name) { return vm.runInContext(name, context); },
  };
}

module.exports = { loadScripts, pageScriptOrder, FRONTEND };
