"use strict";
// One-shot worker: stores the app-state text in IndexedDB the way the page's own writer does
// (the replaced text to "backup", the new one to "latest", in one transaction). Copying a large
// text into IndexedDB takes the page's thread for a long moment; here it does not. The page sends
// the text as pieces, each in short tasks, then asks for the write. The worker may be kept for
// later writes: it holds the pieces it last stored, and a later write names the unchanged ones
// by their place ("keep") instead of sending them again.
// The pieces of the text being sent, and the parts of the piece not yet closed.
let pieces = [];
const parts = [];
// The pieces of the text last stored.
let stored = [];

function closePiece() {
  if (!parts.length) return;
  pieces.push(parts.join(""));
  parts.length = 0;
}

function storedText(record) {
  if (typeof record === "string") return record;
  if (record && typeof record === "object" && typeof record.snapshot === "string") return record.snapshot;
  return "";
}

function openStore(request) {
  return new Promise((resolve, reject) => {
    const opening = indexedDB.open(request.dbName, 1);
    opening.onupgradeneeded = () => {
      const db = opening.result;
      if (!db.objectStoreNames.contains(request.storeName)) db.createObjectStore(request.storeName);
    };
    opening.onsuccess = () => resolve(opening.result);
    opening.onerror = () => reject(opening.error || new Error("Could not open app storage."));
    opening.onblocked = () => reject(new Error("Could not open app storage."));
  });
}

async function write(request) {
  closePiece();
  const sent = pieces;
  pieces = [];
  // Until this write lands, what the store holds is not known here.
  stored = [];
  const text = sent.join("");
  if (text.length !== request.length) throw new Error("The app state arrived incomplete.");
  const db = await openStore(request);
  try {
    await new Promise((resolve, reject) => {
      const tx = db.transaction(request.storeName, "readwrite");
      const store = tx.objectStore(request.storeName);
      const envelope = (snapshot) => ({ version: request.version, persistedAt: request.persistedAt, snapshot });
      const latest = store.get(request.latestKey);
      latest.onsuccess = () => {
        const previous = storedText(latest.result);
        if (previous) store.put(envelope(previous), request.backupKey);
        store.put(envelope(text), request.latestKey);
      };
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error || new Error("Could not save app snapshot."));
      tx.onabort = () => reject(tx.error || new Error("Could not save app snapshot."));
    });
  } finally {
    db.close();
  }
  stored = sent;
}

self.onmessage = (event) => {
  const message = (event && event.data) || {};
  if (message.type === "part") {
    parts.push(String(message.text));
    return;
  }
  if (message.type === "piece") {
    closePiece();
    return;
  }
  if (message.type === "pieces") {
    closePiece();
    for (const text of message.texts) pieces.push(String(text));
    return;
  }
  if (message.type === "keep") {
    closePiece();
    const from = Number(message.from);
    const count = Number(message.count);
    // A place it does not hold leaves the text short, and the write refuses it.
    for (let index = from; index < from + count; index += 1) if (index >= 0 && index < stored.length) pieces.push(stored[index]);
    return;
  }
  if (message.type !== "write") return;
  write(message).then(
    () => self.postMessage({ ok: true }),
    (error) => self.postMessage({ ok: false, error: String((error && error.message) || error) }),
  );
};
