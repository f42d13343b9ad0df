'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { loadScripts, FRONTEND } = require('./helpers/load-scripts');

// Runs csv-worker.js the way a worker global scope would: importScripts loads csv-parser.js.
function startWorkerScope() {
  const replies = [];
  const scope = { postMessage: (message) => replies.push(JSON.parse(JSON.stringify(message))) };
  scope.self = scope;
  scope.importScripts = (...names) => {
    for (const name of names) vm.runInContext(fs.readFileSync(path.join(FRONTEND, name), 'utf8'), context);
  };
  const context = vm.createContext(scope);
  vm.runInContext(fs.readFileSync(path.join(FRONTEND, 'csv-worker.js'), 'utf8'), context);
  return { send: (data) => scope.onmessage({ data }), replies };
}

test('worker answers each request with the parse result or the parse error', async () => {
  const worker = startWorkerScope();
  worker.send({ text: 'a;b\n"1,5";2\n' });
  worker.send({});
  worker.send({ text: 'a,b\n"open,1\n' });
  assert.deepEqual(worker.replies, [
    { ok: true, parsed: { headers: ['a', 'b'], rows: [['1,5', '2']] }, delimiter: ';' },
    { ok: true, parsed: { headers: [], rows: [] }, delimiter: ',' },
    { ok: false, error: 'CSV row 2 has an unterminated quoted field: the quote opened there is never closed.' },
  ]);
  // A chosen file is read by the worker itself.
  const files = startWorkerScope();
  files.send({ file: new Blob(['\ufeffa\tb\n1\t2\n']) });
  files.send({ file: new Blob(['a,b\r1,2\r']) });
  await new Promise((resolve) => { const poll = () => (files.replies.length === 2 ? resolve() : setImmediate(poll)); poll(); });
  assert.deepEqual(files.replies, [
    { ok: true, parsed: { headers: ['a', 'b'], rows: [['1', '2']] }, delimiter: '\t' },
    { ok: false, error: 'CSV row 1 ends in a bare carriage return (CR) line break. Save the file with LF or CR LF line endings.' },
  ]);
});

// A stand-in Worker class driven by the test: each instance records what happened to it.
function fakeWorkerClass(behaviour) {
  const instances = [];
  class FakeWorker {
    constructor(url) {
      if (behaviour.throwOnCreate) throw new Error(behaviour.throwOnCreate);
      this.url = url;
      this.terminated = false;
      this.posted = [];
      instances.push(this);
    }
    postMessage(message) {
      this.posted.push(message);
      queueMicrotask(() => behaviour.respond(this, message));
    }
    terminate() { this.terminated = true; }
  }
  return { FakeWorker, instances };
}

test('parseCsvWithWorker: one worker per call, terminated on its first reply', async () => {
  const cases = [
    ['ok reply', (w, m) => w.onmessage({ data: { ok: true, parsed: { headers: ['h'], rows: [[m.text]] } } }), { value: { headers: ['h'], rows: [['x,y']], delimiter: ',' } }],
    ['error reply', (w) => w.onmessage({ data: { ok: false, error: 'CSV row 3 has an unterminated quoted field.' } }), { error: 'CSV row 3 has an unterminated quoted field.' }],
    ['error reply without text', (w) => w.onmessage({ data: { ok: false } }), { error: 'Worker parse failed.' }],
    ['worker crash with message', (w) => w.onerror({ message: 'Uncaught RangeError: out of memory', preventDefault() {} }), { error: 'Uncaught RangeError: out of memory' }],
    ['worker crash without message', (w) => w.onerror({}), { error: 'Worker parse error.' }],
    ['worker script refused', null, { error: 'Script at csv-worker.js cannot be accessed.', throwOnCreate: true }],
  ];
  for (const [name, respond, expected] of cases) {
    const { FakeWorker, instances } = fakeWorkerClass({ respond, throwOnCreate: expected.throwOnCreate ? expected.error : null });
    const page = loadScripts(['csv-parser', 'import/csv-mapping'], { globals: { Worker: FakeWorker } });
    let outcome;
    try {
      outcome = { value: JSON.parse(JSON.stringify(await page.fn('parseCsvWithWorker')('x,y'))) };
    } catch (error) {
      outcome = { error: error.message };
    }
    assert.deepEqual(outcome, expected.value ? { value: expected.value } : { error: expected.error }, name);
    if (!expected.throwOnCreate) {
      assert.equal(instances.length, 1, name);
      assert.equal(instances[0].url, 'csv-worker.js', name);
      assert.equal(JSON.stringify(instances[0].posted), '[{"text":"x,y"}]', name);
      assert.equal(instances[0].terminated, true, name);
    }
  }
});

// The page reads each reply in one task, so a large file's rows come in slices and the page
// puts them back together in order; a worker that fails midway gives no partial file.
test('a large file comes back in row slices, joined in order by the page', async () => {
  const lines = ['from,to'];
  for (let i = 0; i < 12001; i += 1) lines.push(`a${i},b${i}`);
  const text = lines.join('\n');
  const worker = startWorkerScope();
  worker.send({ text });
  assert.deepEqual(worker.replies.map((reply) => [Boolean(reply.more), (reply.rows || reply.parsed.rows).length, Boolean(reply.parsed)]),
    [[true, 5000, false], [true, 5000, false], [false, 2001, true]]);

  const relay = (failAfter) => (w, message) => {
    const scope = startWorkerScope();
    scope.send(message);
    scope.replies.forEach((reply, index) => {
      if (failAfter !== null && index === failAfter) w.onmessage({ data: { ok: false, error: 'CSV parse failed.' } });
      else w.onmessage({ data: reply });
    });
  };
  const { FakeWorker, instances } = fakeWorkerClass({ respond: relay(null) });
  const page = loadScripts(['csv-parser', 'import/csv-mapping'], { globals: { Worker: FakeWorker } });
  const parsed = await page.fn('parseCsvWithWorker')(text);
  assert.equal(JSON.stringify(parsed), JSON.stringify({ ...page.fn('parseCsvRecords')(text), delimiter: ',' }));
  assert.equal(instances[0].terminated, true);

  const failing = fakeWorkerClass({ respond: relay(1) });
  const failingPage = loadScripts(['csv-parser', 'import/csv-mapping'], { globals: { Worker: failing.FakeWorker } });
  await assert.rejects(failingPage.fn('parseCsvWithWorker')(text), { message: 'CSV parse failed.' });
  assert.equal(failing.instances[0].terminated, true);
});

test('parseCsvWithWorker parses in the page only without worker support', async () => {
  const page = loadScripts(['csv-parser', 'import/csv-mapping'], { globals: { Blob } });
  assert.deepEqual(JSON.parse(JSON.stringify(await page.fn('parseCsvWithWorker')('a,b\n1,2'))), { headers: ['a', 'b'], rows: [['1', '2']], delimiter: ',' });
  assert.deepEqual(JSON.parse(JSON.stringify(await page.fn('parseCsvWithWorker')(new Blob(['a;b\n1;2'])))), { headers: ['a', 'b'], rows: [['1', '2']], delimiter: ';' });
  await assert.rejects(page.fn('parseCsvWithWorker')('a,b\r1,2'), /bare carriage return/);
  const noParser = loadScripts(['import/csv-mapping']);
  await assert.rejects(noParser.fn('parseCsvWithWorker')('a,b'), { message: 'CSV parser unavailable.' });
});
