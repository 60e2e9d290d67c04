// Preview only: serves dist on loopback with the window's Content-Security-Policy, and loads the stand-in
// bridge before the page script. Usage: node tools/preview/serve.mjs [port]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = join(here, '..', '..', 'dist');
const port = Number(process.argv[2] ?? 4719); // 0: any free port
const serviceOrigin = process.env.ZELNOR_SERVICE_ORIGIN || 'http://127.0.0.1:8787';
const csp = `default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https:; font-src 'self'; connect-src 'self' ${serviceOrigin}`;
const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.png': 'image/png',
};

createServer(async (req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (path === '/favicon.ico') {
    // The page has no icon of its own; a browser asks anyway.
    res.writeHead(204);
    res.end();
    return;
  }
  try {
    let body;
    let type;
    if (path === '/__preview/fake-bridge.js') {
      body = await readFile(join(here, 'fake-bridge.js'));
      type = types['.js'];
    } else {
      const file = path === '/' ? 'index.html' : normalize(path).replace(/^[/\\]+/, '');
      if (file.startsWith('..')) throw new Error('outside');
      body = await readFile(join(dist, file));
      type = types[extname(file)] || 'application/octet-stream';
      if (file === 'index.html' && !process.env.PREVIEW_NO_BRIDGE) {
        body = String(body).replace('<script type="module"', '<script src="/__preview/fake-bridge.js"></script>\n  <script type="module"');
      }
    }
    res.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': csp, 'Cache-Control': 'no-store' });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end('not found');
  }
}).listen(port, '127.0.0.1', function () {
  console.log(`preview on http://127.0.0.1:${this.address().port}/`);
});
