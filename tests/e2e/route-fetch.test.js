'use strict';
// A page whose requests a test answers from its own fetches loads through a reset connection, and
// sees a failure, never a hang, when the server keeps failing.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { launchBrowser, routeThroughFetch } = require('./helpers/browser');
const { listen } = require('../../scripts/serve');

// Resets the connection of the first `resets[path]` requests for each path, then answers.
function resettingServer(resets) {
  const seen = {};
  const server = http.createServer((req, res) => {
    seen[req.url] = (seen[req.url] || 0) + 1;
    if (seen[req.url] <= (resets[req.url] || 0)) { req.socket.destroy(); return; }
    res.writeHead(200, { 'content-type': 'text/html' }).end('<title>answered</title>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` })));
}

test('a routed fetch is tried again once, then fails the request instead of leaving it unanswered', async () => {
  const { server, seen, base } = await resettingServer({ '/once': 1, '/always': Infinity });
  const browser = await launchBrowser();
  try {
    // [path, title after loading or null when the load must fail, fetches the server saw]
    const cases = [['/once', 'answered', 2], ['/always', null, 2], ['/never', 'answered', 1]];
    for (const [path, title, fetches] of cases) {
      const page = await browser.newPage();
      await routeThroughFetch(page, '**/*', (response) => ({ ...response.headers(), 'x-routed': 'yes' }));
      // The guard only turns a hang into a failure; a sound handler answers at once.
      const loaded = await page.goto(base + path, { timeout: 30000 }).then((r) => r, (error) => error);
      if (title) {
        assert.equal(loaded.headers()['x-routed'], 'yes', path);
        assert.equal(await page.title(), title, path);
      } else {
        assert.match(String(loaded && loaded.message), /net::ERR_FAILED/, path);
      }
      assert.equal(seen[path], fetches, path);
      await page.close();
    }
  } finally {
    await browser.close();
    server.closeAllConnections();
    server.close();
  }
});

test('the page server keeps idle connections longer than Node does by default, and headers as long', async () => {
  const { server } = await listen(0);
  try {
    assert.ok(server.keepAliveTimeout >= 60000, `keepAliveTimeout ${server.keepAliveTimeout}`);
    assert.ok(server.headersTimeout > server.keepAliveTimeout);
    assert.ok(server.requestTimeout === 0 || server.requestTimeout >= server.headersTimeout);
  } finally {
    server.close();
  }
});
