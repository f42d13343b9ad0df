'use strict';
// The desktop program's user script (src/host/page_script.js) in a vm context standing for the
// page: byte arguments go to the host as Base64 in a one-key object, other values as they are,
// and byte answers come back as arrays of byte values.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SCRIPT = fs.readFileSync(path.resolve(__dirname, '../../src/host/page_script.js'), 'utf8');

// A page with the host's message channel; `answer(message)` gives what the host replies.
// `withDecoder: false` leaves out TextDecoder, as an older engine would.
function loadBridge({ answer = () => ({ ok: true, value: null }), withDecoder = true } = {}) {
  const posted = [];
  const listeners = { addEventListener: () => {} };
  const sandbox = {
    atob,
    document: listeners,
    webkit: { messageHandlers: { tavlo: { postMessage: (message) => { posted.push(message); return Promise.resolve(answer(message)); } } } },
  };
  if (withDecoder) sandbox.TextDecoder = TextDecoder;
  const context = vm.createContext(sandbox);
  vm.runInContext('window = globalThis; window.addEventListener = function () {};', context);
  vm.runInContext(SCRIPT, context);
  return {
    posted,
    // Runs `expression` (an invoke call) in the page; resolves with its JSON-plain outcome.
    call: (expression) => vm.runInContext(`(${expression}).then(
      (value) => JSON.stringify({ value }), (error) => JSON.stringify({ error: String(error) }))`, context).then(JSON.parse),
  };
}

const invoke = (args) => `window.__TAVLO_INTERNALS__.invoke('save', ${args})`;
// Bytes 0..n-1 spread over the whole byte range, made in the page.
const spread = (n, type = 'Uint8Array') => `${type}.from({ length: ${n} }, (_, i) => (i * 151 + 7) % 256)`;
const spreadBytes = (n) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 151 + 7) % 256));

test('byte arguments travel as Base64 of every length, with and without a text decoder', async () => {
  for (const withDecoder of [true, false]) {
    const bridge = loadBridge({ withDecoder });
    // Every remainder of three, a length past one table lookup and one past a decoder chunk.
    for (const n of [0, 1, 2, 3, 4, 5, 6, 255, 256, 9001]) {
      await bridge.call(invoke(`{ data: ${spread(n)} }`));
      const wire = bridge.posted.at(-1).args.data;
      assert.deepEqual(Object.keys(wire), ['$tavloBytes'], `${n} bytes`);
      assert.equal(wire.$tavloBytes, spreadBytes(n).toString('base64'), `${n} bytes, decoder ${withDecoder}`);
    }
  }
});

test('which arguments count as bytes', async () => {
  const bridge = loadBridge();
  const b64 = (bytes) => ({ $tavloBytes: Buffer.from(bytes).toString('base64') });
  // [argument made in the page, what the host receives]
  const cases = [
    ['new Uint8Array([0, 255, 16]).buffer', b64([0, 255, 16])],
    ['new Uint8ClampedArray([1, 2, 3])', b64([1, 2, 3])],
    ['new Uint8Array(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2)', b64([8, 7])],
    ['new Int16Array([0, 200, 255])', b64([0, 200, 255])],
    ['new Int16Array([0, -1, 256])', [0, -1, 256]],
    ['new Float64Array([1.5])', [1.5]],
    ['[0, 255, 7]', b64([0, 255, 7])],
    ['[]', []],
    ['[0, 256]', [0, 256]],
    ['[1.5]', [1.5]],
    ["['1']", ['1']],
    ["'text'", 'text'],
    ['{ nested: [1, 2] }', { nested: [1, 2] }],
    ['null', null],
  ];
  for (const [made, expected] of cases) {
    const outcome = await bridge.call(invoke(`{ data: ${made} }`));
    assert.equal(outcome.error, undefined, made);
    assert.deepEqual(JSON.parse(JSON.stringify(bridge.posted.at(-1).args.data)), expected, made);
  }
  // Arguments that are not one object go as they are; none at all as null.
  await bridge.call("window.__TAVLO_INTERNALS__.invoke('list')");
  await bridge.call("window.__TAVLO_INTERNALS__.invoke('list', [1, 2])");
  assert.deepEqual(JSON.parse(JSON.stringify(bridge.posted.slice(-2).map((m) => [m.command, m.args]))), [['list', null], ['list', [1, 2]]]);
});

test('answers: bytes back as arrays of byte values, failures as the host\'s sentence', async () => {
  // [host reply, what the call gives]
  const cases = [
    [{ ok: true, value: { $tavloBytes: Buffer.from([0, 1, 255]).toString('base64') } }, { value: [0, 1, 255] }],
    [{ ok: true, value: { name: 'a.zip', data: { $tavloBytes: '' } } }, { value: { name: 'a.zip', data: [] } }],
    [{ ok: true, value: { data: { $tavloBytes: 'AA==', other: 1 } } }, { value: { data: { $tavloBytes: 'AA==', other: 1 } } }],
    [{ ok: true, value: 'plain' }, { value: 'plain' }],
    [{ ok: false, error: 'The file could not be read.' }, { error: 'The file could not be read.' }],
    [null, { error: 'Tavlo Viewer did not answer this call.' }],
  ];
  for (const [reply, expected] of cases) {
    const bridge = loadBridge({ answer: () => reply });
    assert.deepEqual(await bridge.call(invoke('{}')), expected, JSON.stringify(reply));
  }
  // The same function under both names, neither enumerable.
  const bridge = loadBridge();
  const names = await bridge.call(`Promise.resolve([window.__TAVLO__.core.invoke === window.__TAVLO_INTERNALS__.invoke,
    Object.keys(window).includes('__TAVLO__'), Object.keys(window).includes('__TAVLO_INTERNALS__')])`);
  assert.deepEqual(names.value, [true, false, false]);
});

// A page that can post bodies: each post answers a fresh token, and the host's messages are
// answered by `answer`.
function loadPostingBridge(answer) {
  const posts = [];
  const messages = [];
  let next = 0;
  const sandbox = {
    atob,
    Response,
    document: { addEventListener: () => {} },
    fetch: async (url, init) => {
      posts.push({ url, body: init.body });
      next += 1;
      return new Response(next.toString(16).padStart(64, '0'));
    },
    webkit: { messageHandlers: { tavlo: { postMessage: (message) => { messages.push(message); return Promise.resolve(answer(message)); } } } },
  };
  const context = vm.createContext(sandbox);
  vm.runInContext('window = globalThis; window.addEventListener = function () {};', context);
  vm.runInContext(SCRIPT, context);
  return {
    posts,
    messages,
    run: (code) => vm.runInContext(`(async () => { ${code} })().then(
      (value) => JSON.stringify({ value }), (error) => JSON.stringify({ error: String(error) }))`, context).then(JSON.parse),
  };
}

test('a large text sent by calls in a row is posted once and named again by the later ones', async () => {
  const gone = "The call's data is no longer held.";
  // [what the page does after posting the snapshot with the first call, posts in all, how the
  // last call names the snapshot, and whether the host refuses the name once]
  const cases = [
    ['the same text again', 'await invoke("save", { snapshot })', 1, '$tavloBodyAgain', false],
    ['an equal text made anew', 'await invoke("save", { snapshot: snapshot.slice(0, 10) + snapshot.slice(10) })', 1, '$tavloBodyAgain', false],
    ['a third call after the second', 'await invoke("save", { snapshot }); await invoke("save", { snapshot })', 1, '$tavloBodyAgain', false],
    ['named again after a refusal and a fresh post', 'await invoke("save", { snapshot }); await invoke("save", { snapshot })', 2, '$tavloBodyAgain', true],
    ['another text between', 'await invoke("other", { text: "y".repeat(70000) }); await invoke("save", { snapshot })', 3, '$tavloBody', false],
    ['a small argument between', 'await invoke("other", { text: "y" }); await invoke("save", { snapshot })', 1, '$tavloBodyAgain', false],
    ['a changed text', 'await invoke("save", { snapshot: snapshot + " " })', 2, '$tavloBody', false],
    ['the host no longer holding it', 'await invoke("save", { snapshot })', 2, '$tavloBody', true],
  ];
  for (const [what, then, posts, lastKey, refuseOnce] of cases) {
    let refused = false;
    const bridge = loadPostingBridge((message) => {
      const named = message.args && message.args.snapshot && message.args.snapshot.$tavloBodyAgain;
      if (named && refuseOnce && !refused) {
        refused = true;
        return { ok: false, error: gone };
      }
      return { ok: true, value: message.command };
    });
    const outcome = await bridge.run(`
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      const snapshot = JSON.stringify({ labels: "x".repeat(70000) });
      await invoke("journal", { snapshot, dirtyRevision: 1 });
      ${then}
      return "done";`);
    assert.deepEqual(outcome, { value: 'done' }, what);
    assert.equal(bridge.posts.length, posts, `${what}: posts`);
    const last = bridge.messages.at(-1).args.snapshot;
    assert.deepEqual(Object.keys(last), [lastKey], what);
    assert.equal(refused, refuseOnce, what);
  }
  // A refusal of a call that posted its text is the caller's to see, not a reason to post again.
  const bridge = loadPostingBridge(() => ({ ok: false, error: gone }));
  const outcome = await bridge.run('return window.__TAVLO_INTERNALS__.invoke("save", { snapshot: "x".repeat(70000) });');
  assert.deepEqual(outcome, { error: gone });
  assert.equal(bridge.posts.length, 1);
});

// A host that keeps the last text a call took, as the program does: posted bodies by token, the
// kept text named again or patched, and a patch that does not name the kept text refused.
function loadPatchingBridge({ refusePatchOnce = false } = {}) {
  const gone = "The call's data is no longer held.";
  const bodies = new Map();
  let kept = null;
  let refused = false;
  const received = [];
  let next = 0;
  const sandbox = {
    atob,
    Response,
    crypto: require('node:crypto').webcrypto,
    document: { addEventListener: () => {} },
    fetch: async (url, init) => {
      next += 1;
      const token = next.toString(16).padStart(64, '0');
      bodies.set(token, init.body);
      return new Response(token);
    },
    webkit: { messageHandlers: { tavlo: { postMessage: (message) => {
      const wire = message.args.snapshot;
      let text;
      let name;
      if (typeof wire === 'string') {
        text = wire;
      } else if (wire.$tavloBody) {
        text = wire.$tavloBody.map((token) => bodies.get(token)).join('');
        name = wire.$tavloBody;
      } else {
        const named = wire.$tavloBodyAgain || (wire.$tavloBodyPatch && wire.$tavloBodyPatch.base);
        if (!kept || JSON.stringify(kept.name) !== JSON.stringify(named) || (wire.$tavloBodyPatch && refusePatchOnce && !refused)) {
          refused = refused || Boolean(wire.$tavloBodyPatch);
          kept = null;
          return Promise.resolve({ ok: false, error: gone });
        }
        const patch = wire.$tavloBodyPatch;
        // Counted in UTF-16 units, as the host counts them; it refuses a count that ends inside a
        // surrogate pair, which it holds as one character.
        const splits = (at) => /[\ud800-\udbff][\udc00-\udfff]/.test(kept.text.slice(at - 1, at + 1));
        if (patch && (splits(patch.head) || splits(kept.text.length - patch.tail))) {
          kept = null;
          return Promise.resolve({ ok: false, error: gone });
        }
        text = patch ? kept.text.slice(0, patch.head) + patch.middle + kept.text.slice(kept.text.length - patch.tail) : kept.text;
        name = patch ? patch.name : named;
      }
      kept = name ? { name, text } : kept;
      received.push({ kind: typeof wire === 'string' ? 'message' : Object.keys(wire)[0], text, wire });
      return Promise.resolve({ ok: true, value: null });
    } } } },
  };
  const context = vm.createContext(sandbox);
  vm.runInContext('window = globalThis; window.addEventListener = function () {};', context);
  vm.runInContext(SCRIPT, context);
  return {
    received,
    run: (code) => vm.runInContext(`(async () => { ${code} })().then(
      (value) => JSON.stringify({ value }), (error) => JSON.stringify({ error: String(error) }))`, context).then(JSON.parse),
  };
}

test('a text changed by a little goes as the difference from the last one and arrives whole', async () => {
  // Texts made in the page from `base` (80,000 units with a surrogate pair at 40,000); every edit
  // must arrive exactly, pieces or not, and a difference past the limit goes posted.
  const cases = [
    ['an insertion', 'base.slice(0, 50000) + "inserted" + base.slice(50000)', '$tavloBodyPatch'],
    ['a deletion', 'base.slice(0, 50000) + base.slice(50010)', '$tavloBodyPatch'],
    ['a replacement of equal length', 'base.slice(0, 50000) + "Z" + base.slice(50001)', '$tavloBodyPatch'],
    ['at the very start', '"{" + base.slice(1)', '$tavloBodyPatch'],
    ['at the very end', 'base + "]"', '$tavloBodyPatch'],
    ['the low half of a surrogate pair changed', 'base.slice(0, 40001) + "\\udc01" + base.slice(40002)', '$tavloBodyPatch'],
    ['the high half of a surrogate pair changed', 'base.slice(0, 40000) + "\\ud83e" + base.slice(40001)', '$tavloBodyPatch'],
    ['a pair put where a unit was', 'base.slice(0, 39999) + "\\ud83d\\ude00" + base.slice(40000)', '$tavloBodyPatch'],
    ['a repeated stretch shifted', 'base.slice(0, 60000) + "y".repeat(64) + base.slice(60000)', '$tavloBodyPatch'],
    ['most of it new', '"q".repeat(300000)', '$tavloBody'],
  ];
  for (const [what, made, kind] of cases) {
    for (const pieces of [null, 'cut(text, 7)', 'cut(text, 1)']) {
      const bridge = loadPatchingBridge();
      const outcome = await bridge.run(`
        const invoke = window.__TAVLO_INTERNALS__.invoke;
        const cut = (text, n) => Array.from({ length: n }, (_, i) => text.slice(Math.floor(i * text.length / n), Math.floor((i + 1) * text.length / n)));
        const base = "x".repeat(30000) + "y".repeat(10000) + "\\ud83d\\ude00" + "y".repeat(39998);
        let text = base;
        await invoke("journal", { snapshot: text }, ${pieces ? `{ pieces: { snapshot: ${pieces.replace('7', '5')} } }` : '{}'});
        text = ${made};
        await invoke("journal", { snapshot: text }, ${pieces ? `{ pieces: { snapshot: ${pieces} } }` : '{}'});
        return text;`);
      const label = `${what}, pieces ${pieces}`;
      assert.equal(outcome.error, undefined, label);
      assert.equal(bridge.received.length, 2, label);
      const last = bridge.received[1];
      assert.equal(last.kind, kind, label);
      assert.equal(last.text, outcome.value, label);
      // Only the edit and the units around it travel.
      if (kind === '$tavloBodyPatch') assert.ok(last.wire.$tavloBodyPatch.middle.length <= 64, `${label}: ${last.wire.$tavloBodyPatch.middle.length}`);
    }
  }
});

test('patches follow one another, and a refused one is sent whole', async () => {
  const bridge = loadPatchingBridge({ refusePatchOnce: true });
  const outcome = await bridge.run(`
    const invoke = window.__TAVLO_INTERNALS__.invoke;
    const texts = ["a".repeat(70000)];
    for (let i = 1; i < 5; i += 1) texts.push(texts[i - 1].slice(0, 1000 * i) + "edit" + i + texts[i - 1].slice(1000 * i));
    for (const snapshot of texts) await invoke("save", { snapshot });
    // Pieces that do not make up the text are not trusted.
    const last = texts[4] + "!";
    await invoke("save", { snapshot: last }, { pieces: { snapshot: ["b".repeat(70000)] } });
    texts.push(last);
    return texts;`);
  assert.equal(outcome.error, undefined);
  assert.deepEqual(bridge.received.map((r) => r.kind), ['$tavloBody', '$tavloBody', '$tavloBodyPatch', '$tavloBodyPatch', '$tavloBodyPatch', '$tavloBodyPatch']);
  assert.deepEqual(bridge.received.map((r) => r.text), [outcome.value[0], ...outcome.value.slice(1)]);
  // Each patch names the text the one before it made.
  const patches = bridge.received.filter((r) => r.kind === '$tavloBodyPatch').map((r) => r.wire.$tavloBodyPatch);
  for (let i = 1; i < patches.length; i += 1) assert.deepEqual(patches[i].base, patches[i - 1].name);
  assert.ok(patches.every((patch) => /^[0-9a-f]{32}$/.test(patch.name[0]) && patch.middle.length < 100));
});

test('pieces name the text they were last sent as, and a large edit inside still goes as a patch', async () => {
  // The first call sends `text` made of the pieces [a, b, c]; each case sends a second text with
  // its pieces. [what, second text, its pieces, how it travels, its middle's length for a patch]
  const cases = [
    ['the same pieces again', 'text', 'first', '$tavloBodyAgain'],
    ['an equal text from new pieces', 'a + b + c', '[a, b, c]', '$tavloBodyPatch', 0],
    ['the same pieces with a text of another length', 'text + "!"', 'first', '$tavloBodyPatch', 1],
    ['a million units replaced in the middle', 'a + w + c', '[a, w, c]', '$tavloBodyPatch', 1000000],
    ['more than half of it replaced', 'a + w + w', '[a, w, w]', '$tavloBody'],
    ['a middle past the cap, though under half the text', 'a + "v".repeat(4300000) + b + c + c + c + c', '[a, "v".repeat(4300000), b, c, c, c, c]', '$tavloBody'],
  ];
  for (const [what, second, pieces, kind, middle] of cases) {
    const bridge = loadPatchingBridge();
    const outcome = await bridge.run(`
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      const a = "x".repeat(1000000);
      const b = "y".repeat(1000000);
      const c = "z".repeat(1000000);
      const w = "w".repeat(1000000);
      const first = [a, b, c];
      const text = a + b + c;
      await invoke("journal", { snapshot: text }, { pieces: { snapshot: first } });
      const next = ${second};
      await invoke("save", { snapshot: next }, { pieces: { snapshot: ${pieces} } });
      return next;`);
    assert.equal(outcome.error, undefined, what);
    assert.equal(bridge.received.length, 2, what);
    const last = bridge.received[1];
    assert.equal(last.kind, kind, what);
    assert.ok(last.text === outcome.value, `${what}: arrives whole`);
    if (kind === '$tavloBodyPatch') assert.equal(last.wire.$tavloBodyPatch.middle.length, middle, what);
  }
});

test('a text of pieces is measured in UTF-8 piece by piece against the body limit', async () => {
  // The limit is 100 MiB of UTF-8; a text longer than a third of that is measured. [what, the
  // texts sent in turn as pieces (made in the page), whether each goes posted or in the message]
  const cases = [
    ['a kept piece measured again from the last call, a changed one anew', [
      '[ascii, "y".repeat(34950000)]',
      '[ascii, "\\u20ac".repeat(34950000)]',
    ], ['posted', 'message']],
    ['a surrogate pair cut between pieces, exactly at the limit', [
      '["\\u20ac".repeat(17476266) + "\\ud83d", "\\ude00" + "\\u20ac".repeat(17476266)]',
    ], ['posted']],
  ];
  for (const [what, texts, ways] of cases) {
    const bridge = loadPatchingBridge();
    const outcome = await bridge.run(`
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      const ascii = "x".repeat(100000);
      const lengths = [];
      for (const pieces of [${texts.join(', ')}]) {
        const text = pieces.join("");
        lengths.push(text.length);
        await invoke("journal", { snapshot: text }, { pieces: { snapshot: pieces } });
      }
      return lengths;`);
    assert.equal(outcome.error, undefined, what);
    assert.deepEqual(bridge.received.map((r) => (r.kind === '$tavloBody' ? 'posted' : r.kind)), ways, what);
    assert.deepEqual(bridge.received.map((r) => r.text.length), outcome.value, what);
  }
});
