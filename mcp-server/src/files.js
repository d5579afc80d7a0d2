// Everything the helper reads lives under $HOME/.quillora. Names that come from an AI app (recording
// ids, seconds, event ids) are checked before they become paths, and every file read inside a
// recording must be a regular file whose real path stays under that folder.
import fs from 'node:fs/promises';
import fsSync from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export class ToolError extends Error {}

export function quilloraHome() {
  const home = process.env.HOME && process.env.HOME.length > 0 ? process.env.HOME : os.homedir();
  return path.join(home, '.quillora');
}

const SAFE_NAME = /^[A-Za-z0-9_][A-Za-z0-9_. -]{0,199}$/;

// A single path component: no separators, not hidden, not "." or "..", no control characters.
export function checkName(name, what) {
  if (typeof name !== 'string' || !SAFE_NAME.test(name) || name.includes('..') || name.endsWith('.') ||
      name.trim() !== name) {
    throw new ToolError(`Invalid ${what}: ${JSON.stringify(String(name)).slice(0, 80)}`);
  }
  return name;
}

// The recording forms an AI app may send: "@quillora:rec-ID", "rec-ID" or the bare ID.
export function parseRecordingId(value) {
  if (typeof value !== 'string') throw new ToolError('Invalid recording: expected a string');
  let id = value.trim();
  if (id.startsWith('@quillora:rec-')) id = id.slice('@quillora:rec-'.length);
  else if (id.startsWith('@quillora:')) throw new ToolError('Invalid recording reference');
  else if (id.startsWith('rec-')) id = id.slice(4);
  return checkName(id, 'recording id');
}

// The helper answers one request at a time, so its file checks and reads are plain synchronous
// calls: the promise file API costs more than the small reads themselves.
function realUnder(root, p) {
  let real;
  let realRoot;
  try {
    real = fsSync.realpathSync.native(p);
    realRoot = fsSync.realpathSync.native(root);
  } catch {
    return null;
  }
  return real === realRoot || real.startsWith(realRoot + path.sep) ? real : null;
}

// Files sent lately with their base64 text, by identity (device, inode, size, change and
// modification times): an AI app asks for the same crop or frame again and again.
const sent = new Map();
export const SAME_TICK_NS = 100_000_000n;
const SENT_BUDGET = 48 * 1024 * 1024;
let sentBytes = 0;

function remember(key, entry) {
  const cost = entry.bytes.length + entry.text.length;
  if (cost > SENT_BUDGET / 4) return;
  sent.set(key, entry);
  sentBytes += cost;
  for (const [k, v] of sent) {
    if (sentBytes <= SENT_BUDGET) break;
    sent.delete(k);
    sentBytes -= v.bytes.length + v.text.length;
  }
}

// Reads a regular file inside the home folder; a link that leads out, a folder or a missing file
// is refused with a tool error naming only the relative path. Returns the bytes, the modification
// time and base64(), the bytes as base64 text (kept for the next request of the same file).
export async function readConfined(root, p, shown, maxBytes = 256 * 1024 * 1024) {
  const real = realUnder(root, p);
  if (!real) throw new ToolError(`Not found: ${shown}`);
  const openedNs = BigInt(Date.now()) * 1_000_000n;
  let fd;
  try {
    fd = fsSync.openSync(real, fsSync.constants.O_RDONLY | fsSync.constants.O_NOFOLLOW);
  } catch {
    throw new ToolError(`Not found: ${shown}`);
  }
  try {
    const st = fsSync.fstatSync(fd, { bigint: true });
    if (!st.isFile()) throw new ToolError(`Not a file: ${shown}`);
    if (st.size > BigInt(maxBytes)) throw new ToolError(`Too large: ${shown}`);
    const key = `${st.dev}:${st.ino}:${st.size}:${st.mtimeNs}:${st.ctimeNs}`;
    const mtimeMs = Number(st.mtimeNs / 1000n) / 1000;
    const cached = sent.get(key);
    if (cached !== undefined) {
      sent.delete(key); // most recently used last
      sent.set(key, cached);
      return { bytes: cached.bytes, mtimeMs, base64: () => cached.text };
    }
    const bytes = fsSync.readFileSync(fd);
    // A file changed within one tick of the file system's clock may change again without a new
    // time: only files older than that are kept.
    const settled = openedNs - st.ctimeNs > SAME_TICK_NS && openedNs - st.mtimeNs > SAME_TICK_NS;
    let text = null;
    return {
      bytes,
      mtimeMs,
      base64: () => {
        if (text === null) {
          text = bytes.toString('base64');
          if (settled) remember(key, { bytes, text });
        }
        return text;
      },
    };
  } finally {
    fsSync.closeSync(fd);
  }
}

export async function existsConfined(root, p) {
  const real = realUnder(root, p);
  if (!real) return false;
  try {
    return fsSync.statSync(real).isFile();
  } catch {
    return false;
  }
}

export async function readJSONConfined(root, p, shown) {
  const { bytes } = await readConfined(root, p, shown, 64 * 1024 * 1024);
  try {
    return JSON.parse(bytes.toString('utf8'));
  } catch {
    throw new ToolError(`Unreadable JSON: ${shown}`);
  }
}

// The folder of one recording, refused when it is a link or leaves the recordings folder.
export async function recordingDir(home, id) {
  checkName(id, 'recording id');
  const recordings = path.join(home, 'recordings');
  const dir = path.join(recordings, id);
  let st;
  try {
    st = await fs.lstat(dir);
  } catch {
    throw new ToolError(`No recording ${id}`);
  }
  if (!st.isDirectory()) throw new ToolError(`No recording ${id}`);
  const real = realUnder(home, dir);
  if (!real) throw new ToolError(`No recording ${id}`);
  return dir;
}
