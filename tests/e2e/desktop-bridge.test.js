'use strict';
// The desktop program under Xvfb: the page reaches the host through the injected bridge.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');

test('the page calls host commands through the injected bridge', async (t) => {
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: '[null]' } });
  t.after(() => desktop.close());

  await t.test('a command answers and the page shows the answer', async () => {
    const shown = await desktop.eval(`
      const answer = await window.__TAVLO_INTERNALS__.invoke('tavlo_enter_investigation_launcher_window', {});
      const out = document.createElement('output');
      out.id = 'answer';
      out.textContent = 'answer: ' + JSON.stringify(answer);
      document.body.append(out);
      return document.getElementById('answer').textContent;`);
    assert.equal(shown, 'answer: null');
  });

  await t.test('the public interface exposes the same invoke', async () => {
    const same = await desktop.eval('return window.__TAVLO__.core.invoke === window.__TAVLO_INTERNALS__.invoke');
    assert.equal(same, true);
  });

  await t.test('failures reject with the bare sentence', async () => {
    const rejections = await desktop.eval(`
      const calls = [
        ['tavlo_open_investigation', {}],
        ['tavlo_write_investigation_recovery', { path: '/tmp/x', snapshot: '{}', dirtyRevision: -1 }],
        ['tavlo_write_investigation_recovery', { path: '/tmp/x', snapshot: '{}', dirtyRevision: 1.5 }],
        ['Tavlo_finish_close', {}],
        ['window.set_size', { width: 10, height: 10 }],
        ['window.maximize', {}],
      ];
      const out = [];
      for (const [name, args] of calls) {
        try { await window.__TAVLO_INTERNALS__.invoke(name, args); out.push('resolved'); }
        catch (e) { out.push(typeof e === 'string' ? e : 'not a string: ' + String(e)); }
      }
      return out;`);
    assert.match(rejections[0], /tavlo_open_investigation.*"path"/);
    assert.match(rejections[1], /tavlo_write_investigation_recovery.*"dirtyRevision"/);
    assert.match(rejections[2], /tavlo_write_investigation_recovery.*"dirtyRevision"/);
    assert.match(rejections[3], /"Tavlo_finish_close" is not allowed/);
    assert.match(rejections[4], /"window.set_size" is not allowed/);
    assert.match(rejections[5], /"window.maximize" is not allowed/);
  });

  await t.test('an asynchronous command answers from its task', async () => {
    const outcome = await desktop.eval(`
      try { return { value: await window.__TAVLO_INTERNALS__.invoke('tavlo_pick_investigation_parent_folder') }; }
      catch (e) { return { error: e }; }`);
    // The scripted dialog is cancelled: the body answers null, or a sentence while it is not built.
    if ('error' in outcome) assert.equal(typeof outcome.error, 'string');
    else assert.equal(outcome.value, null);
  });

  await t.test('the opener refuses addresses outside http, https, mailto and tel', async () => {
    const refused = await desktop.eval(`
      const out = [];
      for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'tavlo://localhost/index.html']) {
        try { await window.__TAVLO_INTERNALS__.invoke('opener.open_url', { url }); out.push('opened'); }
        catch (e) { out.push(e); }
      }
      return out;`);
    for (const sentence of refused) assert.match(sentence, /opens only http, https, mailto and tel addresses/);
  });

  await t.test('the title bar may toggle maximise and start edge drags, nothing more', async () => {
    const states = await desktop.eval(`
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      // The window manager answers a maximise request in its own time.
      const settled = async (want) => {
        for (const end = Date.now() + 5000; Date.now() < end;) {
          if (await invoke('window.is_maximized') === want) return want;
          await new Promise((r) => setTimeout(r, 20));
        }
        return !want;
      };
      await invoke('window.toggle_maximize');
      const first = await settled(true);
      await invoke('window.toggle_maximize');
      const second = await settled(false);
      let bad = null;
      try { await invoke('window.start_resize_dragging', { value: 'Up' }); } catch (e) { bad = e; }
      return { first, second, bad };`);
    assert.deepEqual(states, { first: true, second: false, bad: 'Unknown resize direction "Up".' });
  });

  await t.test('window and application queries the title bar relies on', async () => {
    const info = await desktop.eval(`
      const invoke = window.__TAVLO_INTERNALS__.invoke;
      return { maximized: await invoke('window.is_maximized'), version: await invoke('app.version'),
               name: await invoke('app.name'), title: await invoke('window.title') };`);
    assert.deepEqual(info, { maximized: false, version: '1.0.1', name: 'Tavlo Viewer', title: 'Tavlo Viewer' });
  });

  await t.test('only the bridge script of the top frame is answered, never a framed document', async () => {
    const answers = await desktop.eval(`
      // The host refuses the frame's navigation to its source, so the frame keeps its first empty
      // document: the message handlers are there all the same.
      const frame = document.createElement('iframe');
      frame.srcdoc = '<p>framed</p>';
      document.body.append(frame);
      const settle = (posting) => posting.then((a) => (a && a.ok ? { value: a.value } : { error: a && a.error }),
        (e) => ({ thrown: String(e) }));
      const framed = frame.contentWindow.webkit.messageHandlers.tavlo;
      const out = {
        page: await window.__TAVLO_INTERNALS__.invoke('app.version'),
        framedBridge: typeof frame.contentWindow.__TAVLO_INTERNALS__,
        framed: await settle(framed.postMessage({ command: 'app.version', args: null })),
        framedGuess: await settle(framed.postMessage({ command: 'app.version', args: null, frameKey: '0'.repeat(64) })),
        // A page script that skips the bridge is refused the same way.
        raw: await settle(window.webkit.messageHandlers.tavlo.postMessage({ command: 'app.version', args: null })),
      };
      frame.remove();
      return out;`);
    const refused = { error: 'Tavlo Viewer answers only its own page.' };
    assert.deepEqual(answers, { page: '1.0.1', framedBridge: 'undefined', framed: refused, framedGuess: refused, raw: refused });
  });
});

test('texts and bytes cross the bridge unchanged in both directions', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-bytes-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const investigation = {
    appVersion: 4, activeWorkspaceId: 1, nextWorkspaceId: 2, shared: { labels: {}, csvLabels: {} },
    workspaces: [{ id: 1, title: 'Workspace 1', snapshot: '{"projectName":"p"}' }],
  };
  fs.writeFileSync(path.join(folder, 'investigation.tavlo'), JSON.stringify(investigation));
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([folder]) } });
  t.after(() => desktop.close());

  const result = await desktop.eval(`
    const invoke = window.__TAVLO_INTERNALS__.invoke;
    const record = await invoke('tavlo_pick_investigation_folder');
    window.__bridgeRecord = record;
    const pattern = (n) => Array.from({ length: n }, (_, i) => (i * 131 + 7) & 255);
    const plain = pattern(300000);
    const typed = Uint8Array.from(pattern(70000));
    // A NUL inside a text must reach the host: the name cleaning turns it into a hyphen.
    const a = await invoke('tavlo_store_investigation_file',
      { investigationPath: record.path, targetKind: 'attachment', fileName: 'a\\u0000b ü.bin', bytes: plain });
    const b = await invoke('tavlo_store_investigation_file',
      { investigationPath: record.path, targetKind: 'attachment', fileName: 'typed.bin', bytes: typed });
    const readA = await invoke('tavlo_read_investigation_file', { investigationPath: record.path, relativePath: a.relativePath });
    const readB = await invoke('tavlo_read_investigation_file', { investigationPath: record.path, relativePath: b.relativePath });
    // Larger than one slice of the host's Base64 reader, with two bytes left over for padding.
    const large = new Uint8Array(5 * 1024 * 1024 + 3);
    for (let i = 0; i < large.length; i += 1) large[i] = (i * 131 + (i >> 16)) & 255;
    const c = await invoke('tavlo_store_investigation_file',
      { investigationPath: record.path, targetKind: 'attachment', fileName: 'large.bin', bytes: large });
    const readC = await invoke('tavlo_read_investigation_file', { investigationPath: record.path, relativePath: c.relativePath });
    const same = (x, y) => x.length === y.length && x.every((v, i) => v === y[i]);
    let bad = null;
    try {
      await invoke('tavlo_store_investigation_file',
        { investigationPath: record.path, targetKind: 'attachment', fileName: 'bad.bin', bytes: [1, 256] });
    } catch (e) { bad = e; }
    return { name: a.fileName, plainBack: Array.isArray(readA) && same(readA, plain),
             typedBack: Array.isArray(readB) && same(readB, Array.from(typed)),
             largeBack: Array.isArray(readC) && same(readC, large), bad };`);
  assert.equal(result.name, 'a-b ü.bin');
  assert.equal(result.plainBack, true);
  assert.equal(result.typedBack, true);
  assert.equal(result.largeBack, true);
  assert.match(result.bad, /tavlo_store_investigation_file.*"bytes"/);
  assert.equal(fs.readFileSync(path.join(folder, 'assets', 'attachments', 'typed.bin')).length, 70000);
  const largeOnDisk = fs.readFileSync(path.join(folder, 'assets', 'attachments', 'large.bin'));
  assert.equal(largeOnDisk.length, 5 * 1024 * 1024 + 3);
  assert.ok(largeOnDisk.every((v, i) => v === ((i * 131 + (i >> 16)) & 255)));

  // The journal answers the snapshot it keeps. Each answer must equal the text the host stored,
  // which a later call of a lower revision answers from disk.
  const journal = await desktop.eval(`
    const invoke = window.__TAVLO_INTERNALS__.invoke;
    const target = window.__bridgeRecord.path;
    const envelope = (filler) => JSON.stringify({ appVersion: 4, activeWorkspaceId: 1, nextWorkspaceId: 2,
      shared: { labels: { big: filler }, csvLabels: {} },
      workspaces: [{ id: 1, title: 'Workspace 1', snapshot: '{"projectName":"p"}' }] });
    const big = 'ü€𝄞 plain '.repeat(300000);
    const cases = [
      ['multi-MiB text with non-ASCII', envelope(big)],
      ['a lone surrogate inside', envelope(big + '\\ud800 tail \\udfff')],
      ['surrounding whitespace the host trims', '  \\n' + envelope(big) + '\\n  '],
    ];
    const out = [];
    let revision = 10;
    for (const [name, sent] of cases) {
      revision += 1;
      const answer = await invoke('tavlo_write_investigation_recovery', { path: target, snapshot: sent, dirtyRevision: revision });
      const kept = await invoke('tavlo_write_investigation_recovery', { path: target, snapshot: envelope('x'), dirtyRevision: 1 });
      out.push({ name, sentLength: sent.length, sameAsKept: answer.snapshot === kept.snapshot,
                 sameAsSent: answer.snapshot === sent, keys: Object.keys(answer).sort().join(),
                 revision: answer.dirtyRevision === revision && kept.dirtyRevision === revision });
    }
    return out;`);
  for (const row of journal) {
    assert.ok(row.sentLength > 2 * 1024 * 1024, row.name);
    assert.equal(row.sameAsKept, true, row.name);
    assert.equal(row.revision, true, row.name);
    assert.equal(row.keys, 'canonicalSavedAt,dirtyRevision,investigationName,recoverySavedAt,snapshot', row.name);
  }
  assert.deepEqual(journal.map((row) => row.sameAsSent), [true, true, false]);
});
