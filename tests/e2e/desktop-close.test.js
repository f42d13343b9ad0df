'use strict';
// Close interception: every close of the main window goes to the page until it finishes the close,
// and a close never becomes impossible when the page cannot answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startDesktop } = require('./helpers/desktop');

// Counts close requests and keeps them from the page's own close handler (which would finish the
// close at once with no investigation open): at the target, capturing listeners run first.
const LISTEN = `
  window.__closeRequests = 0;
  window.addEventListener('tavlo-close-requested', (event) => {
    event.stopImmediatePropagation();
    window.__closeRequests += 1;
  }, true);
  return true;`;

test('close requests are cancelled and reach the page; tavlo_finish_close exits 0', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());
  await desktop.eval(LISTEN);

  await desktop.request('close');
  let count = await desktop.until(() => desktop.eval('return window.__closeRequests'), (n) => n === 1);
  assert.equal(count, 1);
  assert.equal((await desktop.geometry()).visible, true);

  // A second request while the page is "saving" is cancelled and dispatched again.
  await desktop.request('close');
  count = await desktop.until(() => desktop.eval('return window.__closeRequests'), (n) => n === 2);
  assert.equal(count, 2);
  assert.equal(desktop.events.some((e) => e.event === 'question'), false);

  // The title bar's close button asks the host to close: the same road, cancelled and dispatched.
  assert.equal(await desktop.eval("return await window.__TAVLO_INTERNALS__.invoke('window.close')"), null);
  count = await desktop.until(() => desktop.eval('return window.__closeRequests'), (n) => n === 3);
  assert.equal(count, 3);
  assert.equal((await desktop.geometry()).visible, true);

  // The answer may race the exit, so the page only records it.
  desktop.eval(`window.__TAVLO_INTERNALS__.invoke('tavlo_finish_close').then((v) => console.log('finish', v));
                return true;`).catch(() => {});
  const { code } = await desktop.exited;
  assert.equal(code, 0);
});

test('a page silent past the grace period makes the next close ask natively', async (t) => {
  // No grace at all: the page's silence since the first request is already too long, so the test
  // needs no waiting; a close within the grace period is the first test's second request.
  const desktop = await startDesktop({ env: { TAVLO_TEST_CLOSE_GRACE_MS: '0', TAVLO_TEST_NATIVE_ANSWER: 'reject' } });
  t.after(() => desktop.close());
  await desktop.eval(LISTEN);

  const closes = () => desktop.eval('return window.__closeRequests');
  await desktop.request('close');
  await desktop.until(closes, (n) => n === 1);
  // The page's own start-up calls (window shape, title bar, updates) may still arrive after the
  // first request and show it alive, which sends the next close to the page again; so close again
  // until the host asks, each time waiting for one outcome or the other.
  const asked = () => desktop.events.find((e) => e.event === 'question');
  let before = 1;
  for (let attempt = 0; attempt < 10 && !asked(); attempt += 1) {
    before = await closes();
    await desktop.request('close');
    await desktop.until(async () => Boolean(asked()) || (await closes()) > before, Boolean, 5000);
  }
  const question = asked();
  assert.ok(question, 'the host asked natively');
  assert.match(question.title, /without saving/i);
  assert.equal(await closes(), before, 'the asking close is not sent to the page');
  assert.equal((await desktop.geometry()).visible, true, 'keeping the window open was chosen');

  // Any call from the page shows it is alive again: the next close goes to the page.
  await desktop.eval("return await window.__TAVLO_INTERNALS__.invoke('tavlo_enter_investigation_launcher_window')");
  await desktop.request('close');
  await desktop.until(closes, (n) => n === before + 1);
  assert.equal(await closes(), before + 1);
  assert.equal(desktop.events.filter((e) => e.event === 'question').length, 1);
});

test('after the web process dies a close asks natively and can end the program', async (t) => {
  const desktop = await startDesktop({ env: { TAVLO_TEST_NATIVE_ANSWER: 'accept' } });
  t.after(() => desktop.close());
  await desktop.request('crash-web-process');
  await desktop.waitForEvent('web-process-terminated', 10000);
  await desktop.request('close');
  const question = await desktop.waitForEvent('question', 5000);
  assert.match(question.message, /stopped working/);
  const { code } = await desktop.exited;
  assert.equal(code, 0);
});
