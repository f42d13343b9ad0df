'use strict';
// The golden comparisons the tests rely on: an image's tolerance counts pixels over a per-channel
// threshold, and digests name the case and fields that changed, -0 and NaN included.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { matchGoldenImage, matchGoldenDigests, RECORDING } = require('../tools/goldens');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-goldens-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A 4 x 2 image of one grey, with `changes` as [pixel, channel, delta].
function image(changes = []) {
  const data = Buffer.alloc(4 * 2 * 4, 100);
  for (const [pixel, channel, delta] of changes) data[pixel * 4 + channel] += delta;
  return { width: 4, height: 2, data };
}

test('an image matches its golden within the stated tolerance, and only so', { skip: RECORDING }, () => {
  const file = path.join(dir, 'grey.png');
  const png = new PNG({ width: 4, height: 2 });
  image().data.copy(png.data);
  fs.writeFileSync(file, PNG.sync.write(png));
  // [changes, tolerance, matches]
  const cases = [
    [[], { channel: 0, pixels: 0 }, true],
    [[[0, 0, 8]], { channel: 8, pixels: 0 }, true],
    [[[0, 0, 9]], { channel: 8, pixels: 0 }, false],
    [[[0, 3, -9]], { channel: 8, pixels: 0 }, false],
    // Two channels of one pixel count once.
    [[[1, 1, 40], [1, 2, -40]], { channel: 8, pixels: 1 }, true],
    [[[1, 1, 40], [2, 2, -40]], { channel: 8, pixels: 1 }, false],
  ];
  for (const [changes, tolerance, matches] of cases) {
    const run = () => matchGoldenImage(file, image(changes), tolerance);
    if (matches) run(); else assert.throws(run, /pixels differ by more than/, JSON.stringify(changes));
  }
  assert.throws(() => matchGoldenImage(file, { width: 2, height: 4, data: image().data }), /size/);
});

test('digests name the cases and fields that changed', { skip: RECORDING }, () => {
  const file = path.join(dir, 'digests.json');
  const made = { one: { a: [1, 2], b: 0 }, two: 'x' };
  fs.writeFileSync(file, JSON.stringify({ one: { a: 'none', b: 'none' }, two: 'none' }));
  assert.throws(() => matchGoldenDigests(file, made), (error) => {
    assert.deepEqual(error.actual, ['one (a, b)', 'two']);
    return true;
  });
  // Recorded from `made`, then compared with values that differ only by -0 and NaN.
  const { matchGoldenDigests: record } = (() => {
    process.env.TAVLO_RECORD_GOLDENS = '1';
    delete require.cache[require.resolve('../tools/goldens')];
    try { return require('../tools/goldens'); } finally {
      delete process.env.TAVLO_RECORD_GOLDENS;
      delete require.cache[require.resolve('../tools/goldens')];
    }
  })();
  record(file, { one: { a: [0, null], b: 0 } });
  matchGoldenDigests(file, { one: { a: [0, null], b: 0 } });
  assert.throws(() => matchGoldenDigests(file, { one: { a: [0, null], b: -0 } }), /outputs differ/);
  assert.throws(() => matchGoldenDigests(file, { one: { a: [0, NaN], b: 0 } }), /outputs differ/);
});
