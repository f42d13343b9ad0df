'use strict';
// Both runtimes start cleanly under the program's content-security policy; themes and fonts apply.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession, routeThroughFetch } = require('./helpers/browser');

// The policy the desktop program sends with the page (script hashes aside: every script is a file).
const CSP = [
  "default-src 'self'", "base-uri 'none'", "connect-src 'self'", "font-src 'self' data:", "form-action 'none'",
  "frame-ancestors 'none'", "frame-src 'self'", "img-src 'self' data: blob:", "object-src 'none'", "script-src 'self'",
  "style-src 'self'", "style-src-attr 'unsafe-inline'", "worker-src 'self'",
].join('; ');

let session;
test.before(async () => { session = await startPageSession(); });
test.after(async () => { await session.close(); });

// Opens the page under the policy; `initScript` runs before any page script (host injection, storage).
async function openPage({ initScript, initArg, colorScheme } = {}) {
  const page = await session.page();
  if (colorScheme) await page.emulateMedia({ colorScheme });
  await routeThroughFetch(page, '**/*', (response) => {
    const headers = { ...response.headers() };
    if ((headers['content-type'] || '').startsWith('text/html')) headers['content-security-policy'] = CSP;
    return headers;
  });
  await page.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (initScript) await page.addInitScript(initScript, initArg);
  await page.goto(session.url);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-app-ready') === 'true');
  return page;
}

const tokens = (page, names) => page.evaluate((list) => {
  const style = getComputedStyle(document.body);
  return Object.fromEntries(list.map((name) => [name, style.getPropertyValue(name).trim()]));
}, names);

test('browser runtime: no desktop chrome, launcher hidden, light tokens, fonts loaded, no error or policy violation', async () => {
  const page = await openPage();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('desktop-runtime')), false);
  assert.equal(await page.isVisible('#desktopWindowClose'), false);
  assert.equal(await page.isVisible('#investigationLaunchScreen'), false);
  assert.equal(await page.isVisible('#fileMenuBtn'), true);
  assert.equal(await page.isVisible('#graphCanvas'), true);
  const light = await tokens(page, ['--bg', '--panel', '--text', '--graph-boundary-width', '--modal-field-bg']);
  assert.deepEqual([light['--bg'], light['--panel'], light['--text']], ['#f4f7fb', '#ffffff', '#111827']);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(244, 247, 251)');
  const fonts = await page.evaluate(async () => {
    await Promise.all(['400 16px Lato', '700 16px Lato', '900 16px Lato', '500 16px "JetBrains Mono"', '600 16px "JetBrains Mono"'].map((f) => document.fonts.load(f)));
    await document.fonts.ready;
    return {
      checks: ['400 16px Lato', '700 16px Lato', '900 16px Lato', '500 16px "JetBrains Mono"', '600 16px "JetBrains Mono"'].map((f) => document.fonts.check(f)),
      loaded: Array.from(document.fonts).filter((f) => f.status === 'loaded').length,
      bodyFont: getComputedStyle(document.body).fontFamily,
    };
  });
  assert.deepEqual(fonts.checks, [true, true, true, true, true]);
  assert.equal(fonts.loaded, 5);
  assert.match(fonts.bodyFont, /^Lato/);
  // Icons are painted as masks from the icon files, not blocked by the policy.
  // A refused mask shown after the toast's icon is reported after it: its report proves the icon had its chance.
  await page.evaluate(() => setStatus('Label saved.'));
  await page.waitForSelector('.toast-status-icon');
  await page.evaluate(() => {
    const canary = document.createElement('div');
    canary.style.cssText = 'width:16px;height:16px;background:#000;mask:url("http://127.0.0.1:9/canary.svg");-webkit-mask:url("http://127.0.0.1:9/canary.svg")';
    document.body.append(canary);
  });
  await page.waitForFunction(() => window.__policyViolations.some((v) => v.includes('canary')));
  assert.deepEqual(await page.evaluate(() => window.__policyViolations.filter((v) => !v.includes('canary'))), []);
  assert.deepEqual(page.__errors.filter((e) => !String(e).includes('canary')), []);
  await page.context().close();
});

test('a stored dark theme applies before paint, derived tokens follow the dark formulas, system follows the desktop', async () => {
  const page = await openPage({
    initScript: () => localStorage.setItem('tavlo.device-preferences.v1', JSON.stringify({ version: 1, appearance: { theme: 'Dark', accentColor: 'teal' } })),
  });
  const dark = await tokens(page, ['--bg', '--panel', '--text', '--accent', '--modal-field-bg', '--text-soft', '--graph-boundary-width']);
  assert.deepEqual([dark['--bg'], dark['--panel'], dark['--text'], dark['--accent'], dark['--text-soft']], ['#121821', '#1a2535', '#edf2fb', '#0891b2', '#c0cce0']);
  // --modal-field-bg is panel 84 % with surface 16 % in the dark theme, computed from the dark colours.
  const fieldBg = await page.evaluate(() => {
    const probe = document.createElement('div');
    probe.style.background = 'var(--modal-field-bg)';
    document.body.append(probe);
    return getComputedStyle(probe).backgroundColor;
  });
  assert.match(fieldBg, /^color\(srgb 0\.105\d* 0\.149\d* 0\.214\d*\)$/, 'not the light formula (0.108 ...)');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(18, 24, 33)');
  await page.context().close();

  const system = await openPage({
    colorScheme: 'dark',
    initScript: () => localStorage.setItem('tavlo.device-preferences.v1', JSON.stringify({ appearance: { theme: 'system' } })),
  });
  assert.deepEqual(await system.evaluate(() => [document.documentElement.dataset.themePreference, document.body.dataset.theme]), ['system', 'dark']);
  assert.equal((await tokens(system, ['--bg']))['--bg'], '#121821');
  assert.deepEqual(system.__errors, []);
  await system.context().close();
});

test('desktop runtime: the host bridge marks the page, shows the window controls and keeps early close requests', async () => {
  const page = await openPage({
    initScript: () => {
      window.__hostCalls = [];
      window.__TAVLO_INTERNALS__ = { invoke: (command, args) => { window.__hostCalls.push(command); return Promise.resolve(null); } };
      window.addEventListener('DOMContentLoaded', () => window.dispatchEvent(new Event('tavlo-close-requested')));
    },
  });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('desktop-runtime')), true);
  // The request that came before the close handler existed is kept, then answered once it is bound.
  await page.waitForFunction(() => window.__hostCalls.includes('tavlo_finish_close'));
  assert.equal(await page.evaluate(() => window.__TAVLO_PENDING_CLOSE_REQUEST__), false);
  assert.equal(await page.evaluate(() => window.__hostCalls.filter((c) => c === 'tavlo_finish_close').length), 1);
  const controls = await page.$eval('.window-controls', (el) => ({ display: getComputedStyle(el).display, width: el.getBoundingClientRect().width }));
  assert.deepEqual(controls, { display: 'flex', width: 139 });
  assert.equal(await page.$eval('#desktopTitlebar', (el) => el.getBoundingClientRect().height), 48);
  // Until start-up has decided between launcher and workspace the frame stays hidden.
  const booted = await page.evaluate(() => document.body.classList.contains('investigation-booted'));
  assert.equal(await page.$eval('.app', (el) => getComputedStyle(el).visibility), booted ? 'visible' : 'hidden');
  assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});

test('a narrow window stacks the launcher, narrows the tabs and spans the toasts; no element casts a shadow', async () => {
  const page = await openPage();
  await page.setViewportSize({ width: 700, height: 720 });
  await page.evaluate(() => {
    document.getElementById('investigationLaunchScreen').hidden = false;
    document.body.classList.add('has-investigation-launch');
    setStatus('Label saved.');
    const probe = document.createElement('div');
    probe.id = 'shadowProbe';
    probe.className = 'toast';
    probe.style.boxShadow = '0 4px 12px black';
    probe.style.textShadow = '1px 1px 2px black';
    document.body.append(probe);
  });
  const layout = await page.evaluate(() => {
    const launcher = getComputedStyle(document.getElementById('investigationLaunchScreen'));
    const stack = document.getElementById('toastStack').getBoundingClientRect();
    const probe = getComputedStyle(document.getElementById('shadowProbe'));
    return {
      launcherColumns: launcher.gridTemplateColumns.split(' ').length,
      tabs: document.querySelector('.workspace-tab-strip').getBoundingClientRect().height,
      toastMargins: [Math.round(stack.left), Math.round(innerWidth - stack.right)],
      shadows: [probe.boxShadow, probe.textShadow],
    };
  });
  assert.deepEqual(layout, { launcherColumns: 1, tabs: 41, toastMargins: [12, 12], shadows: ['none', 'none'] });
  await page.setViewportSize({ width: 1280, height: 860 });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('investigationLaunchScreen')).gridTemplateColumns.split(' ')[0]), '308px');
  assert.deepEqual(page.__errors, []);
  await page.context().close();
});
