'use strict';
// The storage peer of the save benchmarks: the same bytes written to a file in the same folder and
// flushed, in milliseconds.
const fs = require('node:fs');
const path = require('node:path');

function writeWithFsync(dir, bytes) {
  const target = path.join(dir, 'peer.bin');
  const started = process.hrtime.bigint();
  const fd = fs.openSync(target, 'w');
  fs.writeSync(fd, bytes);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  fs.rmSync(target);
  return ms;
}

module.exports = { writeWithFsync };
