"use strict";
// One-shot worker: the JSON text of one workspace entry {id, title, snapshot}. Escaping a large
// snapshot into the stored envelope takes the page's thread for a long moment; here it does not.
self.onmessage = (event) => {
  const entry = event && event.data;
  try {
    self.postMessage({ ok: true, text: JSON.stringify({ id: entry.id, title: entry.title, snapshot: entry.snapshot }) });
  } catch (error) {
    self.postMessage({ ok: false, error: String(error && error.message) });
  }
};
