// Everything the helper reads lives under $HOME/.quillora. Names that come from an AI app (recording
// ids, seconds, event ids) are checked before they become paths, and every file read inside a
// recording must be a regular file whose real path stays under that folder.
import fs from 'node:fs/promises';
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

async function realUnder(root, p) {
  let real;
  try {
    real = await fs.realpath(p);
  } catch {
    return null;
  }
  let realRoot;
  try {
    realRoot = await fs.realpath(root);
  } catch {
    return null;
  }
  return real === realRoot || real.startsWith(realRoot + path.sep) ? real : null;
}

// Reads a regular file inside the home folder; a link that leads out, a folder or a missing file
// is refused with a tool error naming only the relative path.
export async function readConfined(root, p, shown, maxBytes = 256 * 1024 * 1024) {
  const real = await realUnder(root, p);
  if (!real) throw new ToolError(`Not found: ${shown}`);
  const handle = await fs.open(real, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW).catch(() => null);
  if (!handle) throw new ToolError(`Not found: ${shown}`);
  try {
    const st = await handle.stat();
    if (!st.isFile()) throw new ToolError(`Not a file: ${shown}`);
    if (st.size > maxBytes) throw new ToolError(`Too large: ${shown}`);
    return { bytes: await handle.readFile(), mtimeMs: st.mtimeMs };
  } finally {
    await handle.close();
  }
}

export async function existsConfined(root, p) {
  const real = await realUnder(root, p);
  if (!real) return false;
  try {
    return (await fs.stat(real)).isFile();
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
  const real = await realUnder(home, dir);
  if (!real) throw new ToolError(`No recording ${id}`);
  return dir;
}
