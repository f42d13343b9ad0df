"use strict";
// One-shot parse worker: the page starts one per file, posts {text} and terminates it on the
// first reply. Runs from the page's own origin (worker-src 'self'); the parser is the same
// file the page loads.
importScripts("csv-parser.js");

self.onmessage = (event) => {
  const data = event && event.data;
  const text = data && typeof data.text === "string" ? data.text : "";
  try {
    self.postMessage({ ok: true, parsed: parseCsvRecords(text) });
  } catch (error) {
    const message = error && typeof error.message === "string" && error.message.trim() ? error.message.trim() : "CSV parse failed.";
    self.postMessage({ ok: false, error: message });
  }
};
