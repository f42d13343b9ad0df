'use strict';
// The https-only link gate and the update page's decisions (what each state shows).
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts');

test('the link gate admits plain https addresses only', () => {
  const page = loadScripts(['utils/amount-time', 'platform/external-links'], { dom: true });
  const gate = page.fn('normalizeExternalHttpsUrl');
  const cases = [
    ['https://etherscan.io/address/0xabc', 'https://etherscan.io/address/0xabc'],
    ['  https://mempool.space/tx/ab  ', 'https://mempool.space/tx/ab'],
    ['https://example.org/a b', 'https://example.org/a%20b'],
    ['HTTPS://Example.ORG', 'https://example.org/'],
    ['http://etherscan.io/', ''],
    ['https://user@etherscan.io/', ''],
    ['https://user:pw@etherscan.io/', ''],
    ['javascript:alert(1)', ''],
    ['data:text/html,hi', ''],
    ['/relative/path', ''],
    ['https://exa\tmple.org/', ''],
    ['https://example.org/\u0000', ''],
    ['https://example.org/\u007f', ''],
    [`https://example.org/${'a'.repeat(4097 - 'https://example.org/'.length)}`, ''],
    ['', ''],
    [null, ''],
  ];
  for (const [input, expected] of cases) assert.equal(gate(input), expected, String(input));
  const longest = `https://example.org/${'a'.repeat(4096 - 'https://example.org/'.length)}`;
  assert.equal(gate(longest), longest);
});

test('a new-window link never navigates: unsafe ones open nothing, safe ones go to the opener', async () => {
  const page = loadScripts(['utils/amount-time', 'platform/external-links'], {
    dom: true,
    html: '<a id="bad" href="http://x.org" target="_blank">x</a><a id="good" href="https://x.org/p" target="_blank">y</a>'
      + '<a id="same" href="https://x.org/q">z</a>',
  });
  const opened = [];
  page.window.__TAVLO_INTERNALS__ = { invoke: async (command, args) => { opened.push([command, args.url]); } };
  // What the gate decided, read after it ran; then the click is stopped so jsdom never navigates.
  let decided = null;
  page.window.addEventListener('click', (event) => { decided = event.defaultPrevented; event.preventDefault(); });
  const click = (id, init = {}) => {
    const event = new page.window.MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    page.window.document.getElementById(id).dispatchEvent(event);
    return decided;
  };
  assert.equal(click('bad'), true);
  assert.equal(click('good'), true);
  assert.equal(click('good', { altKey: true }), false, 'modified clicks are left alone');
  assert.equal(click('same'), false, 'links in the same window are not ours');
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(opened, [['opener.open_url', 'https://x.org/p']]);
});

test('without the desktop opener a safe link goes to a new browser tab, an unsafe one nowhere', async () => {
  const page = loadScripts(['platform/external-links'], {
    dom: true,
    html: '<a id="bad" href="javascript:alert(1)" target="_blank">x</a><a id="good" href=" https://x.org/p?q=1 " target="_blank">y</a>',
  });
  const opened = [];
  page.window.open = (...args) => { opened.push(args); return null; };
  page.window.addEventListener('click', (event) => event.preventDefault());
  for (const id of ['bad', 'good']) {
    page.window.document.getElementById(id).dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));
  }
  assert.equal(await page.fn('openTavloDocumentation')(), true);
  assert.deepEqual(opened, [['https://x.org/p?q=1', '_blank', 'noopener'], ['https://docs.tavlo.app/', '_blank', 'noopener']]);
});

test('the update page shows what each state and installation allows', () => {
  const page = loadScripts(['platform/desktop-updates'], { dom: true });
  const describe = page.fn('describeDesktopUpdatePage');
  const base = {
    status: 'idle', ready: true, installed: false, currentVersion: '1.0.1', bundleType: 'deb', isLinux: true,
    availableVersion: '', date: '', notes: '', downloadedBytes: 0, contentLength: 0, message: '', errorTitle: '',
  };
  const found = { ...base, status: 'update_available', availableVersion: '1.2.0', notes: 'Tavlo desktop release.' };
  const cases = [
    { name: 'idle', state: base, expect: { summary: '', resultShown: false, checkLabel: 'Check now', checkDisabled: false } },
    { name: 'checking', state: { ...base, status: 'checking' }, expect: { summary: 'Checking', checkLabel: 'Checking…', checkDisabled: true } },
    { name: 'deb update', state: found, hasHandle: true, expect: { installShown: false, title: 'Tavlo Viewer 1.2.0 is available', notesShown: false, checkLabel: 'Check again' } },
    { name: 'AppImage update', state: { ...found, bundleType: 'AppImage' }, hasHandle: true, expect: { installShown: true } },
    { name: 'not Linux', state: { ...found, isLinux: false }, hasHandle: true, expect: { installShown: true } },
    { name: 'no handle', state: { ...found, bundleType: 'appimage' }, hasHandle: false, expect: { installShown: false } },
    { name: 'download of unknown size', state: { ...found, status: 'downloading', downloadedBytes: 500 }, expect: { progressShown: true, progressValue: null, progressText: 'Downloading…', checkDisabled: true } },
    { name: 'download at 1/3', state: { ...found, status: 'downloading', downloadedBytes: 1, contentLength: 3 }, expect: { progressValue: 33, progressText: '33%' } },
    { name: 'installing', state: { ...found, status: 'installing' }, expect: { progressShown: true, progressText: 'Installing…', summary: 'Installing' } },
    { name: 'installed', state: { ...found, status: 'installing', installed: true }, expect: { progressShown: false, summary: 'Installed', title: 'Update installed', checkDisabled: true } },
    { name: 'error, ready', state: { ...base, status: 'error', errorTitle: 'Couldn’t check for updates' }, expect: { checkLabel: 'Try again', title: 'Couldn’t check for updates', summary: 'Check failed' } },
    { name: 'error, not ready', state: { ...base, status: 'error', ready: false }, expect: { checkLabel: 'Unavailable', checkDisabled: true, title: 'Update unavailable' } },
    { name: 'no version', state: { ...base, currentVersion: '' }, expect: { currentVersionLine: 'Installed version unavailable' } },
  ];
  for (const c of cases) {
    const view = describe(c.state, Boolean(c.hasHandle));
    for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(view[key], value, `${c.name}: ${key}`);
  }
  assert.equal(page.fn('foundDesktopUpdateMessage')(found), 'Signed release found. This Linux package must be updated outside Tavlo Viewer.');
  assert.equal(page.fn('foundDesktopUpdateMessage')({ ...found, bundleType: 'AppImage' }),
    'Signed AppImage update found. Tavlo Viewer can download and install it here.');
});
