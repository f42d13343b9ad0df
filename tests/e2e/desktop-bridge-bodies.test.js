'use strict';
// The desktop program under Xvfb: large texts and byte arrays go to the host as request bodies on
// the program's own scheme, named in the call by one-time tokens. What arrives on disk must be
// the page's bytes exactly, and a body the host refuses must change nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');

const MIB = 1024 * 1024;

// The bodies the host accepted since `from` (an index into the session's events), and how many
// it still holds after the last call that took or dropped some.
function bodyEvents(desktop, from) {
  const events = desktop.events.slice(from);
  const posted = events.filter((e) => e.event === 'body-posted');
  const held = events.filter((e) => e.event === 'bodies-held');
  return { posted: posted.map((e) => `${e.kind}:${e.size}`), held: held.length ? held[held.length - 1].bodies : null };
}

// Page helpers: a raw call that skips the bridge's own handling of arguments, as the bridge script
// could send it (with the window's frame key, which the testing program tells its controller), and
// a post of a body on the route.
const pageHelpers = (desktop) => `
  const rawCall = (command, args) => window.webkit.messageHandlers.tavlo.postMessage(
    { command, args, frameKey: ${JSON.stringify(desktop.events.find((e) => e.event === 'loaded').frameKey)} })
    .then((answer) => (answer && answer.ok ? { value: answer.value } : { error: answer && answer.error }));
  const postBody = async (route, body, init = {}) => {
    try {
      const response = await fetch('tavlo://localhost/__bridge/body/' + route, { method: 'POST', body, ...init });
      return response.ok ? { token: await response.text() } : { status: response.status };
    } catch (error) { return { failed: String(error) }; }
  };`;

test('large stored files and investigation saves travel as request bodies', { timeout: 180000 }, async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-bodies-e2e-'));
  t.after(() => fs.rmSync(parent, { recursive: true, force: true }));
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent]) } });
  t.after(() => desktop.close());

  const root = await desktop.eval(`
    const invoke = window.__TAVLO_INTERNALS__.invoke;
    const chosen = await invoke('tavlo_pick_investigation_parent_folder');
    const created = await invoke('tavlo_create_investigation', { parentPath: chosen, name: 'Bodies',
      snapshot: buildBlankInvestigationSnapshot('Bodies') });
    window.__root = created.path;
    return created.path;`);

  await t.test('a 25 MiB file reaches the disk byte for byte, in pieces', async () => {
    const from = desktop.events.length;
    const result = await desktop.eval(`${pageHelpers(desktop)}
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      const bytes = new Uint8Array(${25 * MIB});
      for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 131 + (i >> 13)) & 255;
      return await invoke('tavlo_store_investigation_file',
        { investigationPath: window.__root, targetKind: 'source-csv', fileName: 'big.csv', bytes });`);
    assert.equal(result.relativePath, 'sources/csv/big.csv');
    const seen = bodyEvents(desktop, from);
    assert.deepEqual(seen.posted.sort(), [`bytes:${MIB}`, ...Array(6).fill(`bytes:${4 * MIB}`)], 'pieces of 4 MiB');
    assert.equal(seen.held, 0, 'the call took every piece');
    const onDisk = fs.readFileSync(path.join(root, 'sources', 'csv', 'big.csv'));
    assert.equal(onDisk.length, 25 * MIB);
    assert.ok(onDisk.every((v, i) => v === ((i * 131 + (i >> 13)) & 255)));
  });

  await t.test('a save writes the snapshot as the page made it, journal first', async () => {
    const from = desktop.events.length;
    // Multi-byte characters throughout, and a surrogate pair across the first piece boundary.
    const result = await desktop.eval(`${pageHelpers(desktop)}
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      const blank = JSON.parse(buildBlankInvestigationSnapshot('Bodies'));
      blank.shared.labels = { pad: '@@' };
      const [head, tail] = JSON.stringify(blank).split('@@');
      const boundary = 4 * 1024 * 1024;
      const filler = 'ü€ '.repeat(boundary).slice(0, boundary - 1 - head.length);
      const snapshot = head + filler + '𝄞' + 'é'.repeat(300000) + tail;
      const high = snapshot.charCodeAt(boundary - 1);
      const journal = await invoke('tavlo_write_investigation_recovery', { path: window.__root, snapshot, dirtyRevision: 3 });
      const saved = await invoke('tavlo_save_investigation', { path: window.__root, snapshot });
      const deleted = await invoke('tavlo_delete_investigation_recovery', { path: window.__root, expectedDirtyRevision: 3 });
      window.__snapshot = snapshot;
      return { splitPair: high >= 0xd800 && high <= 0xdbff, journalSame: journal.snapshot === snapshot, revision: journal.dirtyRevision, saved: saved.name, deleted };`);
    assert.deepEqual(result, { splitPair: true, journalSame: true, revision: 3, saved: 'Bodies', deleted: true });
    const seen = bodyEvents(desktop, from);
    assert.equal(seen.posted.length, 2, 'two pieces for the journal; the file is written from the same text, kept by the host');
    assert.ok(seen.posted.every((p) => p.startsWith('text:')));
    assert.equal(seen.held, 0);
    const expected = await desktop.eval('return window.__snapshot;');
    const onDisk = fs.readFileSync(path.join(root, 'investigation.tavlo'));
    assert.ok(onDisk.equals(Buffer.from(expected, 'utf8')), 'the file holds the snapshot in UTF-8, unchanged');
    const reopened = await desktop.eval(`
      const opened = await window.__TAVLO_INTERNALS__.invoke('tavlo_open_investigation', { path: window.__root });
      return opened.snapshot === window.__snapshot;`);
    assert.equal(reopened, true);

    // The next save of the same text (nothing changed since) names it again: nothing is posted.
    fs.rmSync(path.join(root, 'investigation.tavlo'));
    const again = desktop.events.length;
    const second = await desktop.eval(`
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      const journal = await invoke('tavlo_write_investigation_recovery', { path: window.__root, snapshot: window.__snapshot, dirtyRevision: 5 });
      const saved = await invoke('tavlo_save_investigation', { path: window.__root, snapshot: window.__snapshot });
      await invoke('tavlo_delete_investigation_recovery', { path: window.__root, expectedDirtyRevision: 5 });
      return { journalSame: journal.snapshot === window.__snapshot, saved: saved.name };`);
    assert.deepEqual(second, { journalSame: true, saved: 'Bodies' });
    assert.deepEqual(bodyEvents(desktop, again).posted, [], 'named again, not posted');
    assert.ok(fs.readFileSync(path.join(root, 'investigation.tavlo')).equals(Buffer.from(expected, 'utf8')));
  });

  await t.test('an edit goes as its difference from the kept text and lands whole', async () => {
    const from = desktop.events.length;
    // A pair put just before the pair already there, and an edit among the two-byte characters.
    const result = await desktop.eval(`
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      const before = window.__snapshot;
      const at = before.indexOf('𝄞');
      const snapshot = before.slice(0, at) + '😀' + before.slice(at, at + 2000) + 'ñ' + before.slice(at + 2001);
      const journal = await invoke('tavlo_write_investigation_recovery', { path: window.__root, snapshot, dirtyRevision: 6 });
      const saved = await invoke('tavlo_save_investigation', { path: window.__root, snapshot });
      await invoke('tavlo_delete_investigation_recovery', { path: window.__root, expectedDirtyRevision: 6 });
      window.__snapshot = snapshot;
      return { revision: journal.dirtyRevision, saved: saved.name };`);
    assert.deepEqual(result, { revision: 6, saved: 'Bodies' });
    assert.deepEqual(bodyEvents(desktop, from).posted, [], 'nothing posted');
    const expected = await desktop.eval('return window.__snapshot;');
    assert.ok(fs.readFileSync(path.join(root, 'investigation.tavlo')).equals(Buffer.from(expected, 'utf8')));
  });

  await t.test('a journal of many MiB lands whole; one naming a body that never came is refused and changes nothing', async () => {
    const journalFile = path.join(root, '.tavlo', 'recovery-journal.json');
    const result = await desktop.eval(`${pageHelpers(desktop)}
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      const blank = JSON.parse(buildBlankInvestigationSnapshot('Bodies'));
      blank.shared.labels = { pad: 'ω€x'.repeat(2 * 1024 * 1024) };
      const snapshot = JSON.stringify(blank);
      const journal = await invoke('tavlo_write_investigation_recovery', { path: window.__root, snapshot, dirtyRevision: 7 });
      window.__snapshot = snapshot;
      return { revision: journal.dirtyRevision, same: journal.snapshot === snapshot };`);
    assert.deepEqual(result, { revision: 7, same: true });
    const written = fs.readFileSync(journalFile);
    const record = JSON.parse(written.toString('utf8'));
    const expected = await desktop.eval('return window.__snapshot;');
    assert.ok(Buffer.byteLength(expected) > 12 * MIB);
    assert.equal(record.dirtyRevision, 7);
    const bytes = Buffer.from(expected, 'utf8');
    assert.ok(written.subarray(written.length - 1 - bytes.length, written.length - 1).equals(bytes), 'the snapshot in the journal is the page\'s, byte for byte');
    assert.equal(written.toString('utf8', written.length - 1), '}');

    const refused = await desktop.eval(`${pageHelpers(desktop)}
      return rawCall('tavlo_write_investigation_recovery',
        { path: window.__root, snapshot: { $tavloBody: ['e'.repeat(64)] }, dirtyRevision: 8 });`);
    assert.deepEqual(refused, { error: 'Tavlo Viewer could not read this call.' });
    assert.ok(fs.readFileSync(journalFile).equals(written), 'the journal on disk is untouched');
    await desktop.eval(`await window.__TAVLO_INTERNALS__.invoke('tavlo_delete_investigation_recovery', { path: window.__root }); return true;`);
  });

  await t.test('a save whose kept text is gone posts it again and still writes it whole', async () => {
    const from = desktop.events.length;
    // Another call takes a text between the journal and the save, so the host keeps that one
    // instead: the save is refused before any command sees it and goes again with a fresh post.
    const result = await desktop.eval(`${pageHelpers(desktop)}
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      const blank = JSON.parse(buildBlankInvestigationSnapshot('Bodies'));
      blank.shared.labels = { pad: 'ß'.repeat(200000) };
      const snapshot = JSON.stringify(blank);
      await invoke('tavlo_write_investigation_recovery', { path: window.__root, snapshot, dirtyRevision: 4 });
      const other = await postBody('text', JSON.stringify({ other: 'x'.repeat(100000) }));
      const taken = await rawCall('tavlo_write_global_config', { payload: { $tavloBody: [other.token] } });
      const saved = await invoke('tavlo_save_investigation', { path: window.__root, snapshot });
      await invoke('tavlo_delete_investigation_recovery', { path: window.__root });
      window.__snapshot = snapshot;
      return { taken: Boolean(taken), saved: saved.name };`);
    assert.deepEqual(result, { taken: true, saved: 'Bodies' });
    const seen = bodyEvents(desktop, from);
    assert.equal(seen.posted.length, 3, 'the journal, the other text, the save again');
    assert.equal(seen.held, 0);
    const expected = await desktop.eval('return window.__snapshot;');
    assert.ok(fs.readFileSync(path.join(root, 'investigation.tavlo')).equals(Buffer.from(expected, 'utf8')));
  });

  await t.test('a text over the size bound by its UTF-8 bytes stays in the message', async () => {
    // Three bytes per character: one byte past the bound, then exactly at it.
    const limit = 100 * MIB;
    const save = (expression) => desktop.eval(`
      return window.__TAVLO_INTERNALS__.invoke('tavlo_save_investigation', { path: window.__root, snapshot: ${expression} })
        .then(() => 'saved', (error) => error);`);
    let from = desktop.events.length;
    const over = await save(`'€'.repeat(${Math.floor(limit / 3)}) + '12'`);
    assert.match(over, /^Investigation snapshot is too large/);
    assert.deepEqual(bodyEvents(desktop, from).posted, [], 'the host never holds more than the bound');
    from = desktop.events.length;
    const at = await save(`'€'.repeat(${Math.floor(limit / 3)}) + '1'`);
    assert.doesNotMatch(at, /too large/, 'a text at the bound is taken, then checked as JSON');
    const posted = bodyEvents(desktop, from);
    assert.equal(posted.posted.reduce((sum, p) => sum + Number(p.split(':')[1]), 0), limit);
    assert.equal(posted.held, 0);
  });

  await t.test('refused bodies and tokens change nothing and leave nothing behind', async () => {
    const before = fs.readdirSync(path.join(root, 'sources', 'csv')).sort();
    const from = desktop.events.length;
    const result = await desktop.eval(`${pageHelpers(desktop)}
      const bytes = new Uint8Array(70000).fill(9);
      const store = (value, fileName = 'refused.csv') => rawCall('tavlo_store_investigation_file',
        { investigationPath: window.__root, targetKind: 'csv', fileName, bytes: value });
      const out = {};
      const good = await postBody('bytes', bytes);
      const spare = await postBody('bytes', bytes);
      out.tokenShape = /^[0-9a-f]{64}$/.test(good.token);
      out.unknown = await store({ $tavloBody: ['0'.repeat(64)] });
      // A refused call uses up every token it names: the good one is gone afterwards.
      out.mixed = await store({ $tavloBody: [spare.token, 'f'.repeat(64)] });
      out.spareAfter = await store({ $tavloBody: [spare.token] });
      out.once = await store({ $tavloBody: [good.token] }, 'accepted.csv');
      out.reused = await store({ $tavloBody: [good.token] });
      const text = await postBody('text', 'plain text');
      out.textAsBytes = await store({ $tavloBody: [text.token] });
      out.brokenText = await postBody('text', new Uint8Array([0x7b, 0xff, 0x7d]));
      out.otherRoute = await postBody('files', bytes);
      out.tooLarge = await postBody('bytes?size=' + (101 * 1024 * 1024), new Uint8Array(8));
      out.get = await fetch('tavlo://localhost/__bridge/body/bytes').then((r) => r.status, () => 'failed');
      // Outside the route a post is an ordinary page request: it stores nothing and names no token.
      out.outside = await fetch('tavlo://localhost/index.html', { method: 'POST', body: bytes })
        .then((r) => r.text(), () => '').then((body) => /^[0-9a-f]{64}$/.test(body));
      return out;`);
    const refused = { error: 'Tavlo Viewer could not read this call.' };
    assert.equal(result.tokenShape, true);
    assert.deepEqual(result.unknown, refused);
    assert.deepEqual(result.mixed, refused);
    assert.deepEqual(result.spareAfter, refused);
    assert.equal(result.once.value.relativePath, 'sources/csv/accepted.csv');
    assert.deepEqual(result.reused, refused);
    // A text token is a text argument: the command refuses it as it would refuse any text.
    assert.match(result.textAsBytes.error, /tavlo_store_investigation_file.*"bytes"/);
    for (const key of ['brokenText', 'otherRoute', 'tooLarge']) {
      assert.ok(result[key].failed, `${key} must be refused`);
    }
    assert.equal(result.get, 'failed');
    // Only the plain text's body is still held: nothing else was kept or left behind.
    const seen = bodyEvents(desktop, from);
    assert.deepEqual(seen.posted.sort(), ['bytes:70000', 'bytes:70000', 'text:10']);
    assert.equal(seen.held, 0);
    assert.equal(result.outside, false);
    const after = fs.readdirSync(path.join(root, 'sources', 'csv')).sort();
    assert.deepEqual(after, [...before, 'accepted.csv'].sort(), 'only the one accepted call stored a file');
    assert.equal(fs.readFileSync(path.join(root, 'sources', 'csv', 'accepted.csv')).length, 70000);
  });
});
