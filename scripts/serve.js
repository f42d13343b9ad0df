'use strict';
// Serves frontend/ on loopback for the browser runtime (and for the browser tests).
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../frontend');
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.ttf': 'font/ttf',
  '.json': 'application/json', '.ico': 'image/x-icon', '.woff2': 'font/woff2',
};

function createServer(root = ROOT) {
  return http.createServer((req, res) => {
    let rel;
    try { rel = decodeURIComponent(new URL(req.url, 'http://x').pathname); } catch { rel = '/'; }
    if (rel.endsWith('/')) rel += 'index.html';
    const file = path.resolve(root, '.' + rel);
    if (!file.startsWith(root + path.sep)) { res.writeHead(403).end(); return; }
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404, { 'content-type': 'text/plain' }).end('Not found'); return; }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(data);
    });
  });
}

// Resolves to { server, url } listening on 127.0.0.1 (port 0 picks a free one).
function listen(port = 0, root = ROOT) {
  return new Promise((resolve, reject) => {
    const server = createServer(root);
    // Node closes an idle connection after 5 s, and a client reusing it just then sees a reset. The
    // clients here (Chromium, the test's own fetches) keep theirs as long as they like: close idle
    // ones late, and give a slow request's headers as long.
    server.keepAliveTimeout = 10 * 60 * 1000;
    server.headersTimeout = server.keepAliveTimeout + 1000;
    server.requestTimeout = server.headersTimeout;
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}

module.exports = { createServer, listen };

if (require.main === module) {
  const port = Number(process.env.PORT || 8080);
  listen(port).then(({ url }) => console.log(`Tavlo Viewer (browser runtime): ${url}`));
}
