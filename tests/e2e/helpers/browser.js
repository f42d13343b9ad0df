'use strict';
// Headless Debian Chromium through playwright-core, against frontend/ served on loopback.
const { chromium } = require('playwright-core');
const { listen } = require('../../../scripts/serve');

const CHROMIUM_ARGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

async function launchBrowser() {
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
}

// Starts a server and a browser; returns { browser, url, page(), close() } and collects
// console errors and page errors per page in page.__errors.
async function startPageSession() {
  const { server, url } = await listen(0);
  const browser = await launchBrowser();
  return {
    browser,
    url,
    async page(options = {}) {
      const context = await browser.newContext({ viewport: options.viewport || { width: 1280, height: 860 } });
      // A loaded machine can take far longer than the default half minute to start 57 scripts.
      context.setDefaultTimeout(120000);
      const page = await context.newPage();
      page.__errors = [];
      page.on('console', (msg) => { if (msg.type() === 'error') page.__errors.push(msg.text()); });
      page.on('pageerror', (err) => page.__errors.push(String(err && err.stack || err)));
      return page;
    },
    async close() {
      await browser.close();
      // Route fetches keep their connections open in this process; Node 18's close() would wait
      // for them to time out.
      const closed = new Promise((r) => server.close(r));
      server.closeAllConnections();
      await closed;
    },
  };
}

// Answers every request matching `pattern` with a fetch of its own whose response headers
// `editHeaders(response)` may change. A kept-alive connection can be reset just as the fetch reuses
// it, so a failed fetch is tried once more; a request is never left unanswered (the page would wait
// for it until its load timed out): on a second failure the page sees a failed request.
async function routeThroughFetch(page, pattern, editHeaders = (response) => response.headers()) {
  await page.route(pattern, async (route) => {
    let response = null;
    for (let attempt = 0; attempt < 2 && !response; attempt += 1) {
      try {
        response = await route.fetch();
      } catch {
        // A picture still loading when a test closes its page has nowhere to go.
        if (page.isClosed()) return;
      }
    }
    try {
      if (response) await route.fulfill({ response, headers: editHeaders(response) });
      else await route.abort('failed');
    } catch {
      if (!page.isClosed()) await route.abort('failed').catch(() => {});
    }
  });
}

module.exports = { launchBrowser, startPageSession, routeThroughFetch, CHROMIUM_ARGS };
