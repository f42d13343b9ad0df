"use strict";
// One-shot parse worker: the page starts one per file, posts {text} and terminates it on the
// final reply (or the first error). Runs from the page's own origin (worker-src 'self'); the parser is the same
// file the page loads.
importScripts("csv-parser.js");

const CSV_WORKER_SLICE_ROWS = 5000;

self.onmessage = (event) => {
  const data = event && event.data;
  const text = data && typeof data.text === "string" ? data.text : "";
  try {
    const parsed = parseCsvRecords(text);
    // The page reads each message in one task: rows go in slices so that no single message
    // holds the page up, the last one with the headers.
    const rows = parsed.rows;
    let start = 0;
    for (; rows.length - start > CSV_WORKER_SLICE_ROWS; start += CSV_WORKER_SLICE_ROWS) {
      self.postMessage({ ok: true, more: true, rows: rows.slice(start, start + CSV_WORKER_SLICE_ROWS) });
    }
    self.postMessage({ ok: true, parsed: { headers: parsed.headers, rows: start ? rows.slice(start) : rows } });
  } catch (error) {
    const message = error && typeof error.message === "string" && error.message.trim() ? error.message.trim() : "CSV parse failed.";
    self.postMessage({ ok: false, error: message });
  }
};
