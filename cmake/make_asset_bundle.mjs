#!/usr/bin/env node
// Turns the built web interface into the executable's asset bundle.
//
//   node make_asset_bundle.mjs <built interface folder> <output folder>
//
// Writes into the output folder:
//   asset_bundle.bin     every file brotli-compressed, one after the other;
//   window_icon.rgba     the favicon's 256 x 256 image as raw RGBA rows, top
//                        row first (262,144 bytes);
//   asset_bundle.cpp     the tables src/page_context/asset_bundle.cpp reads: a
//                        perfect-hash table of the files keyed "/index.html",
//                        "/favicon.ico", "/assets/<name>", one
//                        'sha256-<base64>' expression per script file (of the
//                        uncompressed bytes), and the page-hash table whose
//                        one entry "/index.html" has no hashes.
// The blobs are pulled into the object file by the assembler's .incbin.

import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';
import { brotliCompressSync, constants as zc, inflateSync } from 'node:zlib';

const ICON_SIZE = 256;
const ICON_BYTES = ICON_SIZE * ICON_SIZE * 4;
const INDEX_PAGE = '/index.html';
const FAVICON = '/favicon.ico';
const SCRIPT_EXTENSIONS = ['.js', '.mjs'];

function fail(message) {
  console.error(`make_asset_bundle: ${message}`);
  process.exit(1);
}

// ---------------------------------------------------------------- files

function listFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listFiles(full));
    else if (entry.isFile() || (entry.isSymbolicLink() && statSync(full).isFile())) out.push(full);
  }
  return out;
}

// The URL path of a built file: the page and the favicon at the root, every
// other file under /assets/.
function urlPath(root, file) {
  const rel = relative(root, file).split(sep).join('/');
  if (rel === 'index.html' || rel === 'favicon.ico') return `/${rel}`;
  if (rel.startsWith('assets/') && !rel.slice('assets/'.length).includes('/')) return `/${rel}`;
  fail(`unexpected file in the built interface: ${rel} (expected index.html, favicon.ico or assets/<name>)`);
}

// ---------------------------------------------------------------- hashing

// FNV-1a over UTF-8 bytes, started from a seed. The C++ side has the same.
function fnv1a(seed, text) {
  let h = (0x811c9dc5 ^ seed) >>> 0;
  for (const byte of Buffer.from(text, 'utf8')) {
    h ^= byte;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

// FNV-1a followed by the MurmurHash3 finaliser (32 bits); the C++ side has the
// same. FNV-1a alone carries a seed's low bits only into the hash's low bits:
// two names differing in one character's high bits then keep one remainder
// for every seed modulo a power of two, and no table is found.
function keyHash(seed, text) {
  let h = fnv1a(seed, text);
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b) >>> 0;
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35) >>> 0;
  h ^= h >>> 16;
  return h >>> 0;
}

// Hash-and-displace: keys fall into buckets by keyHash(0); each bucket, largest
// first, gets the smallest seed that puts all its keys into free slots. A
// lookup is then one bucket read, one hash and one comparison.
function perfectHash(keys) {
  const slotCount = Math.max(keys.length, 1);
  const bucketCount = Math.max(Math.ceil(keys.length / 2), 1);
  const buckets = Array.from({ length: bucketCount }, () => []);
  for (const key of keys) buckets[keyHash(0, key) % bucketCount].push(key);
  const order = buckets.map((b, i) => i).sort((a, b) => buckets[b].length - buckets[a].length);
  const slots = new Array(slotCount).fill(null);
  const seeds = new Array(bucketCount).fill(0);
  for (const b of order) {
    const bucket = buckets[b];
    if (bucket.length === 0) continue;
    for (let seed = 1; ; seed++) {
      if (seed > 1_000_000) fail('no perfect hash found');
      const picked = bucket.map((k) => keyHash(seed, k) % slotCount);
      if (new Set(picked).size !== picked.length || picked.some((s) => slots[s] !== null)) continue;
      picked.forEach((s, i) => (slots[s] = bucket[i]));
      seeds[b] = seed;
      break;
    }
  }
  return { slots, seeds };
}

// ---------------------------------------------------------------- favicon

function decodePng(png) {
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  if (!png.subarray(0, 8).equals(signature)) fail('favicon image is not a PNG');
  let pos = 8;
  let header = null;
  const idat = [];
  while (pos < png.length) {
    const length = png.readUInt32BE(pos);
    const type = png.toString('latin1', pos + 4, pos + 8);
    const data = png.subarray(pos + 8, pos + 8 + length);
    if (type === 'IHDR') {
      header = {
        width: data.readUInt32BE(0),
        height: data.readUInt32BE(4),
        depth: data[8],
        colour: data[9],
        interlace: data[12],
      };
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + length;
  }
  if (!header) fail('favicon PNG has no header');
  const channels = { 2: 3, 6: 4 }[header.colour];
  if (header.depth !== 8 || !channels || header.interlace !== 0) {
    fail('favicon PNG must be 8-bit RGB or RGBA, not interlaced');
  }
  const { width, height } = header;
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let predictor;
      switch (filter) {
        case 0: predictor = 0; break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) >> 1; break;
        case 4: {
          const p = a + b - c;
          const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: fail(`favicon PNG uses unknown filter ${filter}`);
      }
      pixels[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    pixels.copy(rgba, i * 4, i * channels, i * channels + 3);
    rgba[i * 4 + 3] = channels === 4 ? pixels[i * channels + 3] : 255;
  }
  return { width, height, rgba };
}

// A 32-bit BMP image inside an ICO: bottom-up BGRA rows, height doubled for
// the (ignored) AND mask.
function decodeIcoBitmap(dib) {
  const headerSize = dib.readUInt32LE(0);
  const width = dib.readInt32LE(4);
  const height = dib.readInt32LE(8) / 2;
  const bits = dib.readUInt16LE(14);
  if (bits !== 32) fail('favicon bitmap must be 32 bits a pixel');
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const src = headerSize + ((height - 1 - y) * width + x) * 4;
      const dst = (y * width + x) * 4;
      rgba[dst] = dib[src + 2];
      rgba[dst + 1] = dib[src + 1];
      rgba[dst + 2] = dib[src];
      rgba[dst + 3] = dib[src + 3];
    }
  }
  return { width, height, rgba };
}

function decodeFaviconImage(ico) {
  if (ico.readUInt16LE(0) !== 0 || ico.readUInt16LE(2) !== 1) fail('favicon.ico is not an icon file');
  const count = ico.readUInt16LE(4);
  for (let i = 0; i < count; i++) {
    const entry = 6 + i * 16;
    const width = ico[entry] || ICON_SIZE;
    const height = ico[entry + 1] || ICON_SIZE;
    if (width !== ICON_SIZE || height !== ICON_SIZE) continue;
    const size = ico.readUInt32LE(entry + 8);
    const offset = ico.readUInt32LE(entry + 12);
    const data = ico.subarray(offset, offset + size);
    const image = data[0] === 0x89 ? decodePng(data) : decodeIcoBitmap(data);
    if (image.width !== ICON_SIZE || image.height !== ICON_SIZE) fail('favicon image is not 256 x 256');
    return image.rgba;
  }
  fail('favicon.ico holds no 256 x 256 image');
}

// ---------------------------------------------------------------- output

function cString(text) {
  return JSON.stringify(text); // ASCII paths and hashes: a JSON string is a valid C++ literal
}

function assemblyPath(path) {
  return path.replace(/\\/g, '\\\\').replace(/"/g, '\\"');
}

function main() {
  const [distArg, outArg] = process.argv.slice(2);
  if (!distArg || !outArg) fail('usage: make_asset_bundle.mjs <interface folder> <output folder>');
  const dist = resolve(distArg);
  const out = resolve(outArg);
  mkdirSync(out, { recursive: true });

  const files = listFiles(dist).map((file) => ({ path: urlPath(dist, file), bytes: readFileSync(file) }));
  files.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  if (!files.some((f) => f.path === INDEX_PAGE)) fail(`the built interface has no ${INDEX_PAGE}`);

  // Compressed once, at the highest quality: the cost is paid at build time.
  let offset = 0;
  const blobs = [];
  const entries = new Map();
  for (const file of files) {
    const compressed = brotliCompressSync(file.bytes, {
      params: {
        [zc.BROTLI_PARAM_QUALITY]: zc.BROTLI_MAX_QUALITY,
        [zc.BROTLI_PARAM_SIZE_HINT]: file.bytes.length,
      },
    });
    entries.set(file.path, { offset, compressed: compressed.length, size: file.bytes.length });
    blobs.push(compressed);
    offset += compressed.length;
  }
  writeFileSync(join(out, 'asset_bundle.bin'), Buffer.concat(blobs));

  const scriptHashes = files
    .filter((f) => SCRIPT_EXTENSIONS.some((ext) => f.path.endsWith(ext)))
    .map((f) => `'sha256-${createHash('sha256').update(f.bytes).digest('base64')}'`);

  const favicon = files.find((f) => f.path === FAVICON);
  let icon;
  if (favicon) {
    icon = decodeFaviconImage(favicon.bytes);
  } else {
    console.warn(`make_asset_bundle: no ${FAVICON}; the default window icon is fully transparent`);
    icon = Buffer.alloc(ICON_BYTES);
  }
  if (icon.length !== ICON_BYTES) fail('decoded icon has the wrong size');
  writeFileSync(join(out, 'window_icon.rgba'), icon);

  const fileTable = perfectHash(files.map((f) => f.path));
  const pageTable = perfectHash([INDEX_PAGE]);

  const fileRows = fileTable.slots
    .map((path) => {
      const e = entries.get(path);
      return `    {${cString(path)}, ${e.offset}, ${e.compressed}, ${e.size}},`;
    })
    .join('\n');
  const source = `// Generated by cmake/make_asset_bundle.mjs from ${dist}. Do not edit.
#include "page_context/asset_bundle_data.hpp"

// Outside a function: the blobs go to a read-only data section.
__asm__(R"BVASM(
.pushsection .rodata.brimvale_assets,"a",@progbits
.balign 16
.globl brimvale_asset_blob
.hidden brimvale_asset_blob
brimvale_asset_blob:
.incbin "${assemblyPath(join(out, 'asset_bundle.bin'))}"
.byte 0
.balign 16
.globl brimvale_window_icon
.hidden brimvale_window_icon
brimvale_window_icon:
.incbin "${assemblyPath(join(out, 'window_icon.rgba'))}"
.popsection
)BVASM");

extern "C" __attribute__((visibility("hidden"))) const unsigned char brimvale_asset_blob[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char brimvale_window_icon[];

namespace brimvale::page_context::generated {
namespace {

// In slot order of the perfect hash.
const BundleFileRow kFiles[] = {
${fileRows}
};
const std::uint32_t kFileSeeds[] = {${fileTable.seeds.join(', ')}};

const std::string_view kScriptHashes[] = {
${scriptHashes.map((h) => `    ${cString(h)},`).join('\n') || '    {},'}
};
const std::size_t kScriptHashCount = ${scriptHashes.length};

const std::string_view kPages[] = {${pageTable.slots.map(cString).join(', ')}};
const std::uint32_t kPageSeeds[] = {${pageTable.seeds.join(', ')}};

}  // namespace

BundleData bundle_data() {
    return BundleData{
        .files = kFiles,
        .file_seeds = kFileSeeds,
        .blob = {brimvale_asset_blob, ${offset}},
        .script_hashes = std::span<const std::string_view>(kScriptHashes, kScriptHashCount),
        .pages = kPages,
        .page_seeds = kPageSeeds,
        .window_icon = {brimvale_window_icon, ${ICON_BYTES}},
    };
}

}  // namespace brimvale::page_context::generated
`;
  writeFileSync(join(out, 'asset_bundle.cpp'), source);
  console.log(
    `make_asset_bundle: ${files.length} files, ${scriptHashes.length} scripts, ${offset} compressed bytes`,
  );
}

main();
