// Writes a C++ source that holds every file of the built page, so that the executable
// serves the page without reading anything from disk.
// Usage: node embed-page.mjs <dist folder> <output .cpp>
import { readdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join, relative, extname, sep } from 'node:path';

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error('usage: node embed-page.mjs <dist folder> <output .cpp>');
  process.exit(2);
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.webp': 'image/webp',
  '.gif': 'image/gif',
  '.ico': 'image/x-icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
};

function walk(dir) {
  return readdirSync(dir, { withFileTypes: true })
    .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
    .flatMap((e) => (e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)]));
}

const files = walk(distDir);
if (!files.some((f) => relative(distDir, f) === 'index.html')) {
  console.error(`embed-page: ${distDir} has no index.html`);
  process.exit(1);
}

const cString = (s) => JSON.stringify(s); // the paths and types are plain ASCII
let arrays = '';
let table = '';
files.forEach((file, i) => {
  const urlPath = '/' + relative(distDir, file).split(sep).join('/');
  if (!/^[\x21-\x7e]+$/.test(urlPath)) {
    console.error(`embed-page: unexpected file name ${urlPath}`);
    process.exit(1);
  }
  const type = types[extname(file).toLowerCase()] ?? 'application/octet-stream';
  const data = readFileSync(file);
  const bytes = [];
  for (let at = 0; at < data.length; at += 32) bytes.push(Array.from(data.subarray(at, at + 32)).join(','));
  arrays += `const unsigned char f${i}[] = {\n${data.length ? bytes.join(',\n') : '0'}\n};\n`;
  table += `    {${cString(urlPath)}, ${cString(type)}, {f${i}, ${data.length}}},\n`;
});

const source = `// Generated from the built page by cmake/embed-page.mjs; do not edit.
#include "shell/page_files.h"

namespace zelnor::shell {
namespace {
${arrays}
const PageFile kFiles[] = {
${table}};
}  // namespace

std::span<const PageFile> pageFiles() { return kFiles; }

}  // namespace zelnor::shell
`;

if (!existsSync(outFile) || readFileSync(outFile, 'utf8') !== source) writeFileSync(outFile, source);
