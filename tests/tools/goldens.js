'use strict';
// Golden outputs kept beside the tests: expected records and text as JSON, frames as PNG images.
// A test compares what the code makes now with its golden; `node tests/tools/record-goldens.js`
// runs the tests with TAVLO_RECORD_GOLDENS=1, which writes the goldens from the current code instead.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { PNG } = require('pngjs');

const RECORDING = process.env.TAVLO_RECORD_GOLDENS === '1';

function readOrRecord(file, made, write) {
  if (RECORDING) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    write();
  } else if (!fs.existsSync(file)) {
    assert.fail(`no golden ${path.relative(process.cwd(), file)}: record it with node tests/tools/record-goldens.js`);
  }
  return made;
}

// `value` must equal the JSON golden at `file`, key order included (any JSON value).
function matchGolden(file, value, message) {
  const text = `${JSON.stringify(value, null, 1)}\n`;
  readOrRecord(file, value, () => fs.writeFileSync(file, text));
  assert.equal(text, fs.readFileSync(file, 'utf8'), message || path.basename(file));
}

// Numbers tagged so -0, NaN and the infinities keep apart from 0 and null.
function canonicalJson(value) {
  return JSON.stringify(value, (key, v) => (typeof v === 'number' ? `n:${Object.is(v, -0) ? '-0' : String(v)}` : v === undefined ? 'undefined' : v));
}

const digest = (value) => crypto.createHash('sha256').update(canonicalJson(value)).digest('hex').slice(0, 20);

// For outputs too large to keep whole: each `entries[label]` (an object) is kept as one digest per
// field, so a failure names the case and the fields that changed. The golden still catches any
// change of any value, order or number (-0 and NaN included).
function matchGoldenDigests(file, entries) {
  const made = {};
  for (const [label, value] of Object.entries(entries)) {
    made[label] = value && typeof value === 'object' && !Array.isArray(value)
      ? Object.fromEntries(Object.entries(value).map(([field, v]) => [field, digest(v)]))
      : digest(value);
  }
  readOrRecord(file, made, () => fs.writeFileSync(file, `${JSON.stringify(made, null, 1)}\n`));
  const golden = JSON.parse(fs.readFileSync(file, 'utf8'));
  const changed = [];
  for (const label of new Set([...Object.keys(made), ...Object.keys(golden)])) {
    const [a, b] = [made[label], golden[label]];
    if (JSON.stringify(a) === JSON.stringify(b)) continue;
    const fields = a && b && typeof a === 'object' && typeof b === 'object'
      ? [...new Set([...Object.keys(a), ...Object.keys(b)])].filter((f) => a[f] !== b[f]) : [];
    changed.push(fields.length ? `${label} (${fields.join(', ')})` : label);
  }
  assert.deepEqual(changed, [], `${path.basename(file)}: outputs differ from the golden`);
}

// Pixels that differ from the golden image in any channel by more than `channel`; at most
// `pixels` of them are allowed (anti-aliased edges may move by a shade between runs and engines).
// `image` is { width, height, data } with RGBA bytes, as a canvas's getImageData gives.
function matchGoldenImage(file, image, { channel = 8, pixels = 0 } = {}) {
  const data = Buffer.from(image.data);
  readOrRecord(file, image, () => {
    const png = new PNG({ width: image.width, height: image.height });
    data.copy(png.data);
    fs.writeFileSync(file, PNG.sync.write(png, { colorType: 6 }));
  });
  const golden = PNG.sync.read(fs.readFileSync(file));
  assert.deepEqual([image.width, image.height], [golden.width, golden.height], `${path.basename(file)}: size`);
  const differing = countDifferingPixels(data, golden.data, channel);
  assert.ok(differing <= pixels,
    `${path.basename(file)}: ${differing} pixels differ by more than ${channel} in a channel (at most ${pixels} may)`);
  return differing;
}

function countDifferingPixels(a, b, channel) {
  let count = 0;
  for (let i = 0; i < a.length; i += 4) {
    if (Math.abs(a[i] - b[i]) > channel || Math.abs(a[i + 1] - b[i + 1]) > channel
      || Math.abs(a[i + 2] - b[i + 2]) > channel || Math.abs(a[i + 3] - b[i + 3]) > channel) count += 1;
  }
  return count;
}

// A sequence of frames, each { digest, image }: `image` (a PNG data URL or bytes) for the frames
// kept as golden images, compared with `tolerance`; the others by the digest of their bytes, which
// must be exact (images of every frame would make the goldens too large). The golden `file` (.json)
// lists per frame its digest or its image's name; images sit beside it as <name>-<frame>.png.
function matchGoldenFrames(file, frames, tolerance) {
  const base = path.basename(file, '.json');
  const made = frames.map((frame, i) => (frame.image ? `image ${base}-${String(i).padStart(2, '0')}.png` : frame.digest));
  readOrRecord(file, made, () => {
    fs.writeFileSync(file, `${JSON.stringify(made, null, 1)}\n`);
    // Images of frames no longer kept as images go.
    const kept = new Set(made.filter((entry) => entry.startsWith('image ')).map((entry) => entry.slice('image '.length)));
    for (const name of fs.readdirSync(path.dirname(file))) {
      if (name.startsWith(`${base}-`) && name.endsWith('.png') && !kept.has(name)) fs.rmSync(path.join(path.dirname(file), name));
    }
  });
  const golden = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(frames.length, golden.length, `${base}: frame count`);
  const differing = [];
  frames.forEach((frame, i) => {
    if (frame.image) {
      assert.equal(golden[i], made[i], `${base}: frame ${i} is kept as an image`);
      const bytes = typeof frame.image === 'string' ? Buffer.from(frame.image.slice(frame.image.indexOf(',') + 1), 'base64') : frame.image;
      matchGoldenImage(path.join(path.dirname(file), made[i].slice('image '.length)), decodePng(bytes), tolerance);
    } else if (frame.digest !== golden[i]) {
      differing.push(i);
    }
  });
  assert.deepEqual(differing, [], `${base}: frames whose bytes differ from the golden`);
}

// Decodes a PNG (a screenshot, a canvas's toDataURL) into { width, height, data }.
function decodePng(bytes) {
  const png = PNG.sync.read(Buffer.from(bytes));
  return { width: png.width, height: png.height, data: png.data };
}

module.exports = { RECORDING, matchGolden, matchGoldenDigests, matchGoldenFrames, matchGoldenImage, digest, countDifferingPixels, decodePng };
