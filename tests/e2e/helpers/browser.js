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
      await new Promise((r) => server.close(r));
    },
  };
}

module.exports = { launchBrowser, startPageSession, CHROMIUM_ARGS };
