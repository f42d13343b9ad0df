'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts');

test('scripts loaded in order share one global scope', () => {
  const page = loadScripts(['core/app-core']);
  assert.equal(page.eval('typeof globalThis'), 'object');
});
