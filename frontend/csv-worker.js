"use strict";
// One-shot parse worker: the page starts one per file, posts {file} (or {text}) and terminates
// it on the final reply (or the first error). Runs from the page's own origin (worker-src
// 'self'); the parser is the same file the page loads. Reading the file here keeps the decoding
// of a large file, and its copy into this worker, off the page's thread.
importScripts("csv-parser.js");

const CSV_WORKER_SLICE_ROWS = 5000;

function replyCsvParseError(error) {
  const message = error && typeof error.message === "string" && error.message.trim() ? error.message.trim() : "CSV parse failed.";
  self.postMessage({ ok: false, error: message });
}

function parseCsvAndReply(text) {
  try {
    const parsed = parseCsvRecords(text);
    // The page reads each message in one task: rows go in slices so that no single message
    // holds the page up, the last one with the headers and the delimiter used.
    const rows = parsed.rows;
    let start = 0;
    for (; rows.length - start > CSV_WORKER_SLICE_ROWS; start += CSV_WORKER_SLICE_ROWS) {
      self.postMessage({ ok: true, more: true, rows: rows.slice(start, start + CSV_WORKER_SLICE_ROWS) });
    }
    const last = start ? rows.slice(start) : rows;
    self.postMessage({ ok: true, parsed: { headers: parsed.headers, rows: last }, delimiter: csvTextDelimiter(text) });
  } catch (error) {
    replyCsvParseError(error);
  }
}

self.onmessage = (event) => {
  const data = event && event.data;
  const file = data && data.file;
  if (file && typeof file.text === "function") {
    file.text().then(parseCsvAndReply, replyCsvParseError);
    return;
  }
  parseCsvAndReply(data && typeof data.text === "string" ? data.text : "");
};
