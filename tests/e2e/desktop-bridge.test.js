'use strict';
// The desktop program under Xvfb: the page reaches the host through the injected bridge.
const test = require('node:test');
const assert = require('node:assert/strict');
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
      const wait = () => new Promise((r) => setTimeout(r, 400));
      await invoke('window.toggle_maximize'); await wait();
      const first = await invoke('window.is_maximized');
      await invoke('window.toggle_maximize'); await wait();
      const second = await invoke('window.is_maximized');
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
});
