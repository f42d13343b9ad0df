'use strict';
// Start-up failures: one line on standard error and exit status 101, whatever step failed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startDisplay, PROGRAM } = require('./helpers/desktop');

const SHIPPED = path.resolve(__dirname, '../../build/tavlo-viewer');

function withoutDisplay() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

test('without a display the program stops with the fatal text and status 101', { skip: !fs.existsSync(SHIPPED) }, () => {
  const result = spawnSync(SHIPPED, [], { env: withoutDisplay(), encoding: 'utf8', timeout: 20000 });
  assert.equal(result.status, 101);
  assert.match(result.stderr, /^error while running Tavlo Viewer: /m);
  assert.equal(result.stdout, '');
});

test('a context that fails to build stops the start before any window', { skip: !fs.existsSync(PROGRAM) }, () => {
  // No display at all: the context is built before the framework needs one.
  const env = { ...withoutDisplay(), TAVLO_TEST_FAIL_CONTEXT: '1' };
  const result = spawnSync(PROGRAM, [], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(result.status, 101);
  assert.equal(result.stderr, 'the generated application context panicked during creation\n');
});

test('a failing updater registration fails the set-up step with status 101', { skip: !fs.existsSync(PROGRAM) }, async () => {
  const screen = await startDisplay();
  try {
    const env = { ...screen.env, TAVLO_TEST_FAIL_UPDATER: '1' };
    const result = spawnSync(PROGRAM, [], { env, encoding: 'utf8', timeout: 30000 });
    assert.equal(result.status, 101);
    assert.match(result.stderr, /set-up failed: updater: registration failure requested/);
  } finally {
    screen.close();
  }
});
