// Image content for AI apps: the file's own bytes when they fit the limits, otherwise a PNG scaled
// down with its shape kept.
import { createRequire } from 'node:module';

// The codecs load only when an image has to be scaled: most images go out as they are, and the
// helper starts for every AI session.
const require = createRequire(import.meta.url);
const codecs = {
  get jpeg() { return require('jpeg-js'); },
  get PNG() { return require('pngjs').PNG; },
};

export const MAX_BYTES = 3_750_000;
export const MAX_SIDE = 8000;

export function mimeFor(name) {
  return /\.png$/i.test(name) ? 'image/png' : 'image/jpeg';
}

// Width and height from the header alone (PNG IHDR, JPEG start-of-frame), or null.
export function dimensions(bytes) {
  if (bytes.length >= 24 && bytes.readUInt32BE(0) === 0x89504e47 && bytes.toString('latin1', 12, 16) === 'IHDR') {
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
  }
  if (bytes.length >= 4 && bytes[0] === 0xff && bytes[1] === 0xd8) {
    let i = 2;
    while (i + 9 < bytes.length) {
      if (bytes[i] !== 0xff) { i += 1; continue; }
      const marker = bytes[i + 1];
      if (marker === 0xff) { i += 1; continue; }
      if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) { i += 2; continue; }
      const length = bytes.readUInt16BE(i + 2);
      const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
      if (isFrame) return { width: bytes.readUInt16BE(i + 7), height: bytes.readUInt16BE(i + 5) };
      if (length < 2) return null;
      i += 2 + length;
    }
  }
  return null;
}

function decode(bytes) {
  const dims = dimensions(bytes);
  if (!dims) throw new Error('unknown image format');
  if (bytes[0] === 0x89) {
    const png = codecs.PNG.sync.read(bytes);
    return { width: png.width, height: png.height, data: png.data };
  }
  const img = codecs.jpeg.decode(bytes, { useTArray: true, formatAsRGBA: true, maxResolutionInMP: 400, maxMemoryUsageInMB: 2048 });
  return { width: img.width, height: img.height, data: img.data };
}

// Area-average reduction: every output pixel is the mean of the source pixels it covers.
function shrink(src, width, height) {
  const out = new Uint8Array(width * height * 4);
  const sx = src.width / width;
  const sy = src.height / height;
  const acc = new Float64Array(width * 4);
  const weight = new Float64Array(width);
  for (let y = 0; y < height; y++) {
    acc.fill(0);
    weight.fill(0);
    const y0 = Math.floor(y * sy);
    const y1 = Math.max(y0 + 1, Math.min(src.height, Math.floor((y + 1) * sy)));
    for (let yy = y0; yy < y1; yy++) {
      const row = yy * src.width * 4;
      for (let x = 0; x < width; x++) {
        const x0 = Math.floor(x * sx);
        const x1 = Math.max(x0 + 1, Math.min(src.width, Math.floor((x + 1) * sx)));
        let r = 0, g = 0, b = 0, a = 0;
        for (let xx = x0; xx < x1; xx++) {
          const o = row + xx * 4;
          r += src.data[o]; g += src.data[o + 1]; b += src.data[o + 2]; a += src.data[o + 3];
        }
        acc[x * 4] += r; acc[x * 4 + 1] += g; acc[x * 4 + 2] += b; acc[x * 4 + 3] += a;
        weight[x] += x1 - x0;
      }
    }
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      for (let c = 0; c < 4; c++) out[o + c] = Math.round(acc[x * 4 + c] / weight[x]);
    }
  }
  return out;
}

function encodePNG(width, height, data) {
  const png = new codecs.PNG({ width, height });
  png.data = Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  return codecs.PNG.sync.write(png, { colorType: 6 });
}

// Returns {data (base64), mimeType, width, height, scaled}. maxBytes lets a caller that sends
// several images ask each for less, so the whole result stays readable by a stock client;
// base64, when given, returns the bytes' base64 text (the reader may have it already).
export function toImageContent(bytes, name, maxBytes = MAX_BYTES, base64 = () => bytes.toString('base64')) {
  const dims = dimensions(bytes);
  const width = dims ? dims.width : 0;
  const height = dims ? dims.height : 0;
  if (dims && bytes.length <= maxBytes && width <= MAX_SIDE && height <= MAX_SIDE) {
    return { data: base64(), mimeType: mimeFor(name), width, height, scaled: false };
  }
  const src = decode(bytes);
  let factor = Math.min(1, MAX_SIDE / src.width, MAX_SIDE / src.height);
  const rawGuess = src.width * src.height * 4 * factor * factor;
  if (rawGuess > maxBytes) factor *= Math.sqrt(maxBytes / rawGuess) * 1.4;
  factor = Math.min(factor, 1);
  for (let attempt = 0; attempt < 12; attempt++) {
    const w = Math.max(1, Math.floor(src.width * factor));
    const h = Math.max(1, Math.floor(src.height * factor));
    const png = encodePNG(w, h, shrink(src, w, h));
    if (png.length <= maxBytes || (w === 1 && h === 1)) {
      return { data: png.toString('base64'), mimeType: 'image/png', width: src.width, height: src.height, scaled: true };
    }
    factor *= Math.max(0.5, Math.sqrt(maxBytes / png.length) * 0.95);
  }
  throw new Error('image could not be reduced');
}
