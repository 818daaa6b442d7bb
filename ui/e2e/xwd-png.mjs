// The one PNG writer of the end-to-end scripts, and the X server's window dump (xwd of a TrueColor screen, 24 or 32
// bits per pixel) turned into a PNG with it.
import { deflateSync } from 'node:zlib';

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

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An 8-bit RGB picture; `rgb` holds the rows one after another, three bytes a pixel.
export function encodePng(width, height, rgb) {
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    rgb.copy(rows, y * (1 + width * 3) + 1, y * width * 3, (y + 1) * width * 3);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The dump's pixels, three bytes a pixel row after row, and the colour of one of them.
export function readXwd(xwd) {
  const field = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, ncolors] = [
    field(0), field(4), field(5), field(7), field(11), field(12), field(19),
  ];
  const [redMask, greenMask, blueMask] = [field(14), field(15), field(16)];
  const bytes = bitsPerPixel / 8;
  if (bytes !== 3 && bytes !== 4) throw new Error(`unsupported window dump: ${bitsPerPixel} bits per pixel`);
  const shift = (mask) => 31 - Math.clz32(mask & -mask);
  const pixels = headerSize + ncolors * 12;
  const data = Buffer.alloc(height * width * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = pixels + y * bytesPerLine + x * bytes;
      const p = byteOrder === 0 ? xwd.readUIntLE(at, bytes) : xwd.readUIntBE(at, bytes);
      const out = (y * width + x) * 3;
      data[out] = (p & redMask) >>> shift(redMask);
      data[out + 1] = (p & greenMask) >>> shift(greenMask);
      data[out + 2] = (p & blueMask) >>> shift(blueMask);
    }
  }
  const rgb = (x, y) => {
    const at = (y * width + x) * 3;
    return [data[at], data[at + 1], data[at + 2]];
  };
  return { width, height, data, rgb };
}

export function xwdToPng(xwd) {
  const { width, height, data } = readXwd(xwd);
  return encodePng(width, height, data);
}
