'use strict';
// The page stays on its own embedded origin, is served with its policy, and cannot open views.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startDesktop } = require('./helpers/desktop');

test('the page cannot leave the embedded origin', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());

  await t.test('navigations off the scheme and new views are refused', async () => {
    // Loopback addresses only: the refusal happens before any request is made. (Port 9 and other
    // ports on the engine's own block list never reach the program's policy.)
    const opened = await desktop.eval(`
      const w = window.open('http://127.0.0.1:9/', '_blank');
      return w === null;`);
    assert.equal(opened, true);
    // Each refusal is reported, by the program's policy or by the engine's own console message;
    // waiting for it proves the navigation was tried.
    const refused = async (uri) => {
      const seen = () => desktop.events.some((e) => e.event === 'navigation-refused' && e.uri === uri)
        || desktop.consoleLines.some((line) => line.includes(uri));
      assert.equal(await desktop.until(async () => seen(), Boolean, 10000), true, `no refusal of ${uri}`);
    };
    await desktop.eval(`setTimeout(() => { location.href = 'http://127.0.0.1:65534/elsewhere'; }, 0); return true;`);
    await refused('http://127.0.0.1:65534/elsewhere');
    await desktop.eval(`const a = document.createElement('a'); a.href = 'file:///etc/passwd'; document.body.append(a);
                        setTimeout(() => a.click(), 0); return true;`);
    await refused('file:///etc/passwd');
    assert.equal(await desktop.request('uri'), 'tavlo://localhost/index.html');
    assert.equal(await desktop.eval('return location.href'), 'tavlo://localhost/index.html');
    assert.equal(await desktop.eval('return typeof window.__TAVLO_INTERNALS__.invoke'), 'function');
  });

  await t.test('embedded files are served with fallbacks and media types', async () => {
    const served = await desktop.eval(`
      const read = async (p) => { const r = await fetch(p); return [r.status, r.headers.get('content-type'), (await r.text()).slice(0, 60)]; };
      return { missing: await read('/no/such/file'), root: await read('/'), script: await read('/core/app-core.js') };`);
    assert.equal(served.missing[0], 200);
    assert.match(served.missing[1], /^text\/html/);
    assert.match(served.missing[2], /<!doctype html>/i);
    assert.match(served.root[2], /<!doctype html>/i);
    assert.match(served.script[1], /^text\/javascript/);
  });

  await t.test('the policy refuses inline scripts but allows inline styles and data pictures', async () => {
    const result = await desktop.eval(`
      window.__inlineRan = false;
      const violations = [];
      let reported;
      const scriptRefused = new Promise((r) => { reported = r; });
      document.addEventListener('securitypolicyviolation', (e) => {
        violations.push(e.violatedDirective);
        if (e.violatedDirective.startsWith('script-src')) reported();
      });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.append(s);
      const div = document.createElement('div');
      div.setAttribute('style', 'width: 37px');
      document.body.append(div);
      const img = new Image();
      const loaded = new Promise((r) => { img.onload = () => r(true); img.onerror = () => r(false); });
      img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
      const ok = await loaded;
      await Promise.race([scriptRefused, new Promise((r) => setTimeout(r, 5000))]);
      return { inlineRan: window.__inlineRan, violations, width: getComputedStyle(div).width, dataImage: ok };`);
    assert.equal(result.inlineRan, false);
    assert.ok(result.violations.some((d) => d.startsWith('script-src')), JSON.stringify(result.violations));
    assert.equal(result.width, '37px');
    assert.equal(result.dataImage, true);
  });
});
