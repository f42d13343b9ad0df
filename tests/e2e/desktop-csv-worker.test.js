'use strict';
// The CSV parse worker in the desktop program: served from the program's own scheme under its
// content-security policy, it must start, answer and be refused nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startDesktop } = require('./helpers/desktop');

test('the parse worker runs from the embedded origin under the program policy', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());

  const result = await desktop.eval(`
    const refusals = [];
    document.addEventListener('securitypolicyviolation', (event) => refusals.push(event.violatedDirective));
    const workers = [];
    const NativeWorker = window.Worker;
    window.Worker = class extends NativeWorker {
      constructor(...args) { super(...args); workers.push(String(args[0])); }
    };
    try {
      const parsed = await parseCsvWithWorker('From;To\\n"a,1";b\\n');
      const refused = await parseCsvWithWorker('From,To\\n"open\\n').then(() => 'parsed', (error) => error.message);
      // A chosen file is handed over as it is and read by the worker.
      const fromFile = await parseCsvWithWorker(new Blob(['From\\tTo\\n1\\t2\\n']));
      return { parsed, refused, fromFile, workers, refusals, origin: location.origin };
    } finally {
      window.Worker = NativeWorker;
    }`);
  assert.deepEqual(result.parsed, { headers: ['From', 'To'], rows: [['a,1', 'b']], delimiter: ';' });
  assert.deepEqual(result.fromFile, { headers: ['From', 'To'], rows: [['1', '2']], delimiter: '\t' });
  assert.equal(result.refused, 'CSV row 2 has an unterminated quoted field: the quote opened there is never closed.');
  assert.deepEqual(result.workers, ['csv-worker.js', 'csv-worker.js', 'csv-worker.js'], 'one worker per parse, none in the page');
  assert.deepEqual(result.refusals, []);
});
