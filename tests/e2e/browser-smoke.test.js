'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');

test('the page loads in headless Chromium without errors', async () => {
  const session = await startPageSession();
  try {
    const page = await session.page();
    await page.goto(session.url);
    assert.equal(await page.title(), 'Tavlo Viewer');
    assert.deepEqual(page.__errors, []);
  } finally {
    await session.close();
  }
});
