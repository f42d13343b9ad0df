'use strict';
// The title bar against a real window manager, the link gate against the recording opener, and
// the updater against a loopback release service with a test signing key.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startDesktop } = require('./helpers/desktop');

// A signing key and signatures in the minisign text forms the program reads.
function makeSigner() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const id = Buffer.from([9, 8, 7, 6, 5, 4, 3, 2]);
  const keyText = `untrusted comment: minisign public key 0908070605040302\n${Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64')}\n`;
  return {
    publicKey: Buffer.from(keyText).toString('base64'),
    // `file`: the released file's name, which release signing puts in the trusted comment.
    sign(data, file = 'Tavlo_Viewer_1.2.0_amd64.AppImage') {
      const hash = crypto.createHash('blake2b512').update(data).digest();
      const sig = crypto.sign(null, hash, privateKey);
      const trusted = `timestamp:1765500000\tfile:${file}`;
      const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
      const text = `untrusted comment: signature\n${Buffer.concat([Buffer.from('ED'), id, sig]).toString('base64')}\n`
        + `trusted comment: ${trusted}\n${global.toString('base64')}\n`;
      return Buffer.from(text).toString('base64');
    },
  };
}

function startReleaseService() {
  // `routes`: answers of their own for chosen paths (hostile or broken services).
  const service = { answer: null, payload: Buffer.alloc(0), signedPayload: null, asked: [], routes: {} };
  const server = http.createServer((req, res) => {
    service.asked.push(req.url);
    if (service.routes[req.url]) { service.routes[req.url](req, res); return; }
    if (req.url.startsWith('/v1/desktop/viewer/update/')) {
      if (!service.answer) { res.writeHead(204); res.end(); return; }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(service.answer));
      return;
    }
    if (req.url.startsWith('/download/')) {
      res.writeHead(200, { 'content-length': service.payload.length });
      res.end(service.payload);
      return;
    }
    res.writeHead(404); res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    service.base = `http://127.0.0.1:${server.address().port}`;
    service.close = () => new Promise((r) => server.close(r));
    resolve(service);
  }));
}

const attr = (desktop, name) => desktop.eval(`return document.documentElement.getAttribute(${JSON.stringify(name)})`);

// Centre of an element in screen coordinates (the window has no decorations).
async function screenPoint(desktop, selector, dx = 0, dy = 0) {
  const g = await desktop.geometry();
  const box = await desktop.eval(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
  return { x: Math.round(g.x + box.x + dx), y: Math.round(g.y + box.y + dy) };
}

test('title bar, links and updates in the desktop program', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-update-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const appImage = path.join(dir, 'Tavlo_Viewer.AppImage');
  fs.writeFileSync(appImage, 'installed program 1.0.1', { mode: 0o755 });
  const openerLog = path.join(dir, 'opened.txt');
  const signer = makeSigner();
  const service = await startReleaseService();
  t.after(() => service.close());

  // A partial download left by a program killed mid-download, whose process is gone.
  const gonePid = spawnSync('true').pid;
  const staleDownload = path.join(dir, `.Tavlo_Viewer.AppImage.${gonePid}.1765500000123456789.update`);
  fs.writeFileSync(staleDownload, 'part of a release');

  const desktop = await startDesktop({
    env: {
      // A short download deadline: 1.5 s plus the announced size at 1 MB/s.
      TAVLO_TEST_UPDATER_DEADLINE_FLOOR_MS: '1500',
      TAVLO_TEST_UPDATER_DEADLINE_BYTES_PER_SECOND: '1000000',
      APPIMAGE: appImage,
      TAVLO_TEST_OPENER_LOG: openerLog,
      TAVLO_TEST_UPDATER_ENDPOINT: `${service.base}/v1/desktop/viewer/update/{{target}}/{{arch}}/{{current_version}}`,
      TAVLO_TEST_UPDATER_PUBLIC_KEY: signer.publicKey,
    },
  });
  t.after(() => desktop.close());

  await t.test('the chrome binds and marks the window', async () => {
    assert.equal(await desktop.until(() => attr(desktop, 'data-window-chrome-state'), (v) => v === 'ready'), 'ready');
    // Start-up shapes the window for the launcher; let that request land before the chrome is used.
    await desktop.until(() => attr(desktop, 'data-app-ready'), (v) => v === 'true');
    await desktop.eval('if (typeof investigationWindowModeChain !== "undefined") await investigationWindowModeChain; return true');
    assert.equal(await attr(desktop, 'data-window-maximized'), 'false');
    assert.equal(await desktop.eval('return document.getElementById("desktopWindowResizeHandles").hidden'), false);
    assert.equal(fs.existsSync(staleDownload), false, 'the partial download of a gone program is removed at start');
  });

  await t.test('a double click on the empty bar toggles maximised once; on the search field nothing', async () => {
    await desktop.until(() => desktop.geometry(), (g) => g.visible && g.width === 1024);
    const spacer = await screenPoint(desktop, '.titlebar-spacer');
    await desktop.run('xdotool', ['mousemove', String(spacer.x), String(spacer.y), 'click', '--repeat', '2', '--delay', '80', '1']);
    let g = await desktop.until(() => desktop.geometry(), (v) => v.maximized);
    assert.equal(g.maximized, true);
    assert.equal(await desktop.until(() => attr(desktop, 'data-window-maximized'), (v) => v === 'true'), 'true');
    const label = await desktop.eval('return document.getElementById("desktopWindowMaximize").getAttribute("aria-label")');
    assert.equal(label, 'Restore');

    // The launcher shown at start-up hides the title-bar search; show it as in the workspace frame.
    await desktop.eval("document.body.classList.remove('has-investigation-launch'); return true");
    const search = await screenPoint(desktop, '#topSearchInput');
    await desktop.run('xdotool', ['mousemove', String(search.x), String(search.y), 'click', '--repeat', '2', '--delay', '80', '1']);
    // The search field took the clicks (focus proves the page handled them) and the window stayed.
    await desktop.until(() => desktop.eval('return document.activeElement && document.activeElement.id'), (v) => v === 'topSearchInput');
    g = await desktop.geometry();
    assert.equal(g.maximized, true);

    const again = await screenPoint(desktop, '.titlebar-spacer');
    await desktop.run('xdotool', ['mousemove', String(again.x), String(again.y), 'click', '--repeat', '2', '--delay', '80', '1']);
    g = await desktop.until(() => desktop.geometry(), (v) => !v.maximized);
    assert.equal(g.maximized, false);
  });

  await t.test('a resize-edge drag resizes the window', async () => {
    const before = await desktop.until(() => desktop.geometry(), (v) => !v.maximized && v.width > 0);
    const corner = await screenPoint(desktop, '[data-window-resize="SouthEast"]');
    await desktop.run('xdotool', ['mousemove', String(corner.x), String(corner.y), 'mousedown', '1']);
    await desktop.run('xdotool', ['mousemove', String(corner.x + 60), String(corner.y + 40)]);
    await desktop.run('xdotool', ['mousemove', String(corner.x + 120), String(corner.y + 80)]);
    await desktop.run('xdotool', ['mouseup', '1']);
    const after = await desktop.until(() => desktop.geometry(), (v) => v.width > before.width && v.height > before.height);
    assert.ok(after.width > before.width, `width ${before.width} -> ${after.width}`);
    assert.ok(after.height > before.height, `height ${before.height} -> ${after.height}`);
  });

  await t.test('links: https reaches the opener, http and modified clicks on http do not', async () => {
    await desktop.eval(`
      for (const [id, href] of [['safeLink', 'https://etherscan.io/tx/0xabc'], ['plainLink', 'http://etherscan.io/tx/0xdef']]) {
        const a = document.createElement('a');
        a.id = id; a.href = href; a.target = '_blank'; a.textContent = id;
        document.body.appendChild(a);
      }
      document.getElementById('plainLink').click();
      document.getElementById('plainLink').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
      document.getElementById('safeLink').click();
      return true;`);
    const opened = await desktop.until(() => (fs.existsSync(openerLog) ? fs.readFileSync(openerLog, 'utf8') : ''), (v) => v.includes('etherscan'));
    assert.deepEqual(opened.trim().split('\n'), ['https://etherscan.io/tx/0xabc']);
    assert.equal(await desktop.eval('return location.href.startsWith("tavlo")'), true, 'the page never navigated');
  });

  const updateStatus = () => desktop.eval('return document.getElementById("settingsApplicationUpdates").getAttribute("data-update-status")');
  const clickCheck = () => desktop.eval('document.getElementById("settingsCheckForUpdatesBtn").click(); return true');

  await t.test('no update: the service answers 204', async () => {
    await desktop.until(() => desktop.eval('return !document.getElementById("settingsCheckForUpdatesBtn").disabled'), (v) => v);
    await clickCheck();
    assert.equal(await desktop.until(updateStatus, (v) => v === 'no_update'), 'no_update');
    const message = await desktop.eval('return document.getElementById("settingsUpdateMessage").textContent');
    assert.equal(message, 'Tavlo Viewer 1.0.1 is the latest signed release.');
    assert.match(service.asked[0], /^\/v1\/desktop\/viewer\/update\/linux\/x86_64\/1\.0\.1$/);
  });

  const offer = (payloadForSignature) => ({
    version: '1.2.0',
    notes: 'Faster graph rebuild.',
    pub_date: '2026-12-01T10:00:00Z',
    platforms: { 'linux-x86_64': { url: `${service.base}/download/Tavlo_Viewer_1.2.0_amd64.AppImage`, signature: signer.sign(payloadForSignature) } },
  });

  await t.test('a bad signature is refused and the installed file is unchanged', async () => {
    service.payload = Buffer.from('tampered program 1.2.0');
    service.answer = offer(Buffer.from('the real program 1.2.0'));
    await clickCheck();
    assert.equal(await desktop.until(updateStatus, (v) => v === 'update_available'), 'update_available');
    assert.equal(await desktop.eval('return document.getElementById("settingsInstallUpdateBtn").hidden'), false);
    await desktop.eval('document.getElementById("settingsInstallUpdateBtn").click(); return true');
    assert.equal(await desktop.until(updateStatus, (v) => v === 'error'), 'error');
    assert.equal(await desktop.eval('return document.getElementById("settingsUpdateMessage").textContent'),
      'The release could not be downloaded or installed. No changes were made to this installation.');
    assert.equal(fs.readFileSync(appImage, 'utf8'), 'installed program 1.0.1');
    assert.deepEqual(fs.readdirSync(dir).sort(), ['Tavlo_Viewer.AppImage', 'opened.txt']);
  });

  // Refuses an install the page asked for: the error message, the AppImage as it was, no partial file.
  const installIsRefused = async () => {
    await clickCheck();
    await desktop.until(updateStatus, (v) => v === 'update_available');
    await desktop.eval('document.getElementById("settingsInstallUpdateBtn").click(); return true');
    assert.equal(await desktop.until(updateStatus, (v) => v === 'error', 15000), 'error');
    assert.equal(await desktop.eval('return document.getElementById("settingsUpdateMessage").textContent'),
      'The release could not be downloaded or installed. No changes were made to this installation.');
    assert.equal(fs.readFileSync(appImage, 'utf8'), 'installed program 1.0.1');
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n !== 'opened.txt'), ['Tavlo_Viewer.AppImage']);
  };

  await t.test('an older signed release offered as a newer version is not even downloaded', async () => {
    service.payload = Buffer.from('the real program 0.9.0');
    service.answer = {
      version: '99.0.0',
      platforms: { 'linux-x86_64': { url: `${service.base}/download/tavlo-0.9.0.AppImage`, signature: signer.sign(service.payload, 'tavlo-0.9.0.AppImage') } },
    };
    service.asked.length = 0;
    await installIsRefused();
    assert.deepEqual(service.asked.filter((u) => u.startsWith('/download/')), []);
  });

  // The release the service offers, fetched from `route` under the signed file name.
  const offerFrom = (route, signedPayload) => ({
    version: '1.2.0',
    platforms: { 'linux-x86_64': { url: `${service.base}${route}/Tavlo_Viewer_1.2.0_amd64.AppImage`, signature: signer.sign(signedPayload) } },
  });
  const progressEvents = () => desktop.eval('return window.__updateEventsSeen.slice()');
  const watchProgress = () => desktop.eval(`window.__updateEventsSeen = [];
    if (!window.__updateEventsWatched) {
      window.__updateEventsWatched = true;
      window.addEventListener('tavlo-update-progress', (e) => window.__updateEventsSeen.push(e.detail.event));
    }
    return true;`);

  await t.test('a download announced larger than any release is refused before a byte is written', async () => {
    const release = Buffer.from('the real program 1.2.0');
    let sent = 0;
    service.routes['/download/huge/Tavlo_Viewer_1.2.0_amd64.AppImage'] = (req, res) => {
      res.writeHead(200, { 'content-length': 2 * 1024 * 1024 * 1024 });
      const block = Buffer.alloc(64 * 1024, 0x68);
      const more = () => { while (sent < 16 * 1024 * 1024 && !res.destroyed) { sent += block.length; if (!res.write(block)) return res.once('drain', more); } return res.destroy(); };
      res.on('close', () => { sent = Infinity; });
      more();
    };
    service.answer = offerFrom('/download/huge', release);
    await watchProgress();
    await installIsRefused();
    assert.deepEqual((await progressEvents()).filter((e) => e === 'Progress'), []);
  });

  await t.test('a download trickling past its deadline is refused and its partial file removed', async () => {
    const release = Buffer.from(`the real program 1.2.0 ${'s'.repeat(1000)}`);
    let timer = null;
    service.routes['/download/slow/Tavlo_Viewer_1.2.0_amd64.AppImage'] = (req, res) => {
      res.writeHead(200, { 'content-length': release.length });
      let at = 0;
      // Two bytes twice a second; gives up after 20 seconds so a hung updater fails the test.
      timer = setInterval(() => {
        if (res.destroyed || at >= 80) { clearInterval(timer); res.destroy(); return; }
        res.write(release.subarray(at, at + 2)); at += 2;
      }, 500);
      res.on('close', () => clearInterval(timer));
    };
    t.after(() => clearInterval(timer));
    service.answer = offerFrom('/download/slow', release);
    await watchProgress();
    await installIsRefused();
    assert.ok((await progressEvents()).includes('Progress'), 'the trickle did arrive');
  });

  await t.test('a redirect to plain http on another host is not followed', async () => {
    const release = Buffer.from('the real program 1.2.0');
    service.routes['/download/away/Tavlo_Viewer_1.2.0_amd64.AppImage'] = (req, res) => {
      res.writeHead(302, { location: `http://localhost:${new URL(service.base).port}/download/followed/Tavlo_Viewer_1.2.0_amd64.AppImage`, 'content-length': 0 });
      res.end();
    };
    service.payload = release;
    service.answer = offerFrom('/download/away', release);
    service.asked.length = 0;
    await installIsRefused();
    assert.deepEqual(service.asked.filter((u) => u.startsWith('/download/followed/')), []);
  });

  await t.test('a good download is verified and installed over the AppImage', async () => {
    service.payload = Buffer.from(`the real program 1.2.0 ${'x'.repeat(200000)}`);
    service.answer = offer(service.payload);
    await clickCheck();
    await desktop.until(updateStatus, (v) => v === 'update_available');
    await desktop.eval('document.getElementById("settingsInstallUpdateBtn").click(); return true');
    const installed = await desktop.until(
      () => desktop.eval('return document.getElementById("settingsApplicationUpdates").getAttribute("data-update-installed")'),
      (v) => v === 'true', 15000);
    assert.equal(installed, 'true');
    assert.equal(await desktop.eval('return document.getElementById("settingsUpdateMessage").textContent'),
      'Restart Tavlo Viewer to finish applying the update.');
    assert.ok(fs.readFileSync(appImage).equals(service.payload));
    assert.equal(fs.statSync(appImage).mode & 0o777, 0o755);
  });

  await t.test('minimise iconifies, and close raises the page\'s close request', async () => {
    // With no investigation open the page would finish the close at once; keep the window here.
    await desktop.eval('window.__TAVLO_PENDING_CLOSE_REQUEST__ = false; window.handleDesktopCloseRequest = async () => false; return true');
    const close = await screenPoint(desktop, '#desktopWindowClose');
    await desktop.run('xdotool', ['mousemove', String(close.x), String(close.y), 'click', '1']);
    const flag = () => desktop.eval('return window.__TAVLO_PENDING_CLOSE_REQUEST__ === true ? "requested" : "not yet"');
    assert.equal(await desktop.until(flag, (v) => v === 'requested'), 'requested');
    const min = await screenPoint(desktop, '#desktopWindowMinimize');
    await desktop.run('xdotool', ['mousemove', String(min.x), String(min.y), 'click', '1']);
    const g = await desktop.until(() => desktop.geometry(), (v) => v.minimized);
    assert.equal(g.minimized, true);
  });
});
