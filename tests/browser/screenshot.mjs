// A part of the X screen as a PNG file: `xwd -root` (x11-apps) grabs the
// screen, and the window's rectangle is written out here with node's zlib, so
// the tests need no image program.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, body) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  const typed = Buffer.concat([Buffer.from(type, 'latin1'), body]);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(typed));
  return Buffer.concat([head, typed, tail]);
}

// An XWD dump (a true-colour ZPixmap of 24 or 32 bits a pixel, as Xvfb's
// screen is) to PNG, cut to `box` ({left, top, w, h}; clipped to the image).
export function xwdToPng(xwd, box) {
  const field = (i) => xwd.readUInt32BE(i * 4);
  const headerSize = field(0), format = field(2), width = field(4), height = field(5);
  const msbFirst = field(7) === 1, bitsPerPixel = field(11), bytesPerLine = field(12);
  const masks = [field(14), field(15), field(16)], colours = field(19);
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24))
    throw new Error(`xwd: format ${format} with ${bitsPerPixel} bits a pixel is not a true-colour dump`);
  const shifts = masks.map((m) => { let s = 0; while (m && !(m & 1)) { m >>>= 1; s++; } return s; });
  const left = Math.max(0, box?.left ?? 0), top = Math.max(0, box?.top ?? 0);
  const w = Math.min(width, (box?.left ?? 0) + (box?.w ?? width)) - left;
  const h = Math.min(height, (box?.top ?? 0) + (box?.h ?? height)) - top;
  if (w <= 0 || h <= 0) throw new Error(`xwd: ${JSON.stringify(box)} lies outside the ${width}x${height} screen`);
  const data = headerSize + colours * 12, bytes = bitsPerPixel / 8, stride = w * 3 + 1;
  const rows = Buffer.alloc(stride * h);  // filter byte 0 (none) before each row
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const at = data + (top + y) * bytesPerLine + (left + x) * bytes;
      const px = bytes === 4 ? (msbFirst ? xwd.readUInt32BE(at) : xwd.readUInt32LE(at))
                             : (msbFirst ? xwd.readUIntBE(at, 3) : xwd.readUIntLE(at, 3));
      const o = y * stride + 1 + x * 3;
      for (let c = 0; c < 3; c++) rows[o + c] = ((px & masks[c]) >>> shifts[c]) & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;  // bits a sample
  ihdr[9] = 2;  // RGB
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
                        chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// Writes the screen of `display` within `box` to `file` and answers its path.
export function screenshot(display, box, file) {
  const r = spawnSync('xwd', ['-root', '-silent'], { env: { ...process.env, DISPLAY: display }, maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(`xwd -root failed: ${r.stderr}`);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, xwdToPng(r.stdout, box));
  return file;
}
