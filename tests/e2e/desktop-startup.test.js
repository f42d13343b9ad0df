'use strict';
// Start-up failures of the shipped program: one line on standard error and exit status 101.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const SHIPPED = path.resolve(__dirname, '../../build/tavlo-viewer');

test('without a display the program stops with the fatal text and status 101', { skip: !fs.existsSync(SHIPPED) }, () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const result = spawnSync(SHIPPED, [], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(result.status, 101);
  assert.match(result.stderr, /^error while running Tavlo Viewer: /m);
  assert.equal(result.stdout, '');
});
