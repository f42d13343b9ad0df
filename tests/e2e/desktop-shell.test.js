'use strict';
// The page inside the desktop program: desktop runtime marked, start-up finished, fonts and icons
// loaded under the program's policy, and nothing written to the console as an error.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startDesktop } = require('./helpers/desktop');

const FACES = ['400 16px Lato', '700 16px Lato', '900 16px Lato', '500 16px "JetBrains Mono"', '600 16px "JetBrains Mono"'];

test('the desktop program starts the page cleanly in the desktop runtime', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());
  const ready = await desktop.until(
    () => desktop.eval(`return document.documentElement.getAttribute('data-app-ready');`),
    (value) => value === 'true', 15000);
  assert.equal(ready, 'true', 'init() finished');

  const page = await desktop.eval(`
    await Promise.all(${JSON.stringify(FACES)}.map((face) => document.fonts.load(face)));
    await document.fonts.ready;
    setStatus('Label saved.');
    showModal(document.getElementById('clearWorkspaceModal'));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const result = {
      desktop: document.documentElement.classList.contains('desktop-runtime'),
      booted: document.body.classList.contains('investigation-booted'),
      theme: [document.documentElement.dataset.theme, document.body.dataset.theme],
      pendingClose: window.__TAVLO_PENDING_CLOSE_REQUEST__,
      controls: getComputedStyle(document.querySelector('.window-controls')).display,
      frame: getComputedStyle(document.querySelector('.app')).visibility,
      fonts: ${JSON.stringify(FACES)}.map((face) => document.fonts.check(face)),
      errorToasts: document.querySelectorAll('#toastStack .toast-error').length,
      toasts: document.querySelectorAll('#toastStack .toast').length,
      dialogOnTop: getComputedStyle(document.getElementById('clearWorkspaceModal')).zIndex,
    };
    hideModal(document.getElementById('clearWorkspaceModal'));
    return result;`);
  assert.deepEqual(page, {
    desktop: true,
    booted: true,
    theme: ['light', 'light'],
    pendingClose: false,
    controls: 'flex',
    frame: 'visible',
    fonts: [true, true, true, true, true],
    errorToasts: 0,
    toasts: 1,
    dialogOnTop: '70',
  });
  // Refused loads (policy violations) and uncaught errors both reach the console as errors.
  const problems = desktop.consoleLines.filter((line) => /error|refused|violat/i.test(line));
  assert.deepEqual(problems, [], desktop.consoleLines.join('\n'));
});
