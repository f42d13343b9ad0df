#!/usr/bin/env node
'use strict';
// Re-makes the golden outputs (expected records under tests/*/goldens/, frame images) from the
// current code, by running the tests that use them with TAVLO_RECORD_GOLDENS=1.
//
//   node tests/tools/record-goldens.js                 every test that keeps goldens
//   node tests/tools/record-goldens.js exports canvas-pixels   only these tests (file names without .test.js)
//
// Re-record only after a change that is meant to change what a golden holds (a new column, a drawing
// change), then look at the diff of the goldens (and at the changed images) before committing them.
// The desktop ones need the program built first (`make build`).
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const TESTS = path.resolve(__dirname, '..');
const testFiles = ['page', 'e2e'].flatMap((dir) => fs.readdirSync(path.join(TESTS, dir))
  .filter((name) => name.endsWith('.test.js'))
  .map((name) => path.join(TESTS, dir, name)));
const keepsGoldens = (file) => /require\([^)]*tools\/goldens'\)/.test(fs.readFileSync(file, 'utf8'));

const wanted = process.argv.slice(2);
const chosen = wanted.length
  ? wanted.map((name) => {
    const file = testFiles.find((f) => path.basename(f, '.test.js') === name);
    if (!file) throw new Error(`no test named ${name}`);
    return file;
  })
  : testFiles.filter(keepsGoldens);

let failed = false;
for (const file of chosen) {
  console.log(`recording ${path.relative(process.cwd(), file)}`);
  const run = spawnSync(process.execPath, ['--test', file], {
    stdio: 'inherit',
    env: { ...process.env, TAVLO_RECORD_GOLDENS: '1' },
  });
  if (run.status !== 0) failed = true;
}
process.exit(failed ? 1 : 0);
