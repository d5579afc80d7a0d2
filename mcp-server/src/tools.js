// The helper's tools, each a plain async function returning MCP content. They read
// $HOME/.quillora only.
import fs from 'node:fs/promises';
import fsSync from 'node:fs';
import path from 'node:path';
import {
  ToolError, SAME_TICK_NS, checkName, parseRecordingId, readConfined, readJSONConfined, existsConfined, recordingDir,
} from './files.js';
import { toImageContent, MAX_BYTES } from './images.js';

// One result must stay readable by a stock SDK client (8 MiB of JSON-RPC text); images share what
// the text leaves, with room for the envelope.
export const RESULT_BUDGET = 8 * 1024 * 1024 - 256 * 1024;

const CAPTURE = /\.(png|jpe?g)$/i;

function stemOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// The captures folder's listing, newest first, kept between calls: an AI app asks for the latest
// capture again and again, and a folder of thousands of captures costs a stat of each. The listing
// is reused while the folder's own change and status times stand (a capture saved, renamed or
// removed changes them) and no file in it changed in place since (the watch below).
const listing = { dir: null, key: null, trusted: false, dirty: true, list: [], watcher: null };

// A folder changed twice within one tick of the file system's clock keeps one time; a listing
// taken within that tick (SAME_TICK_NS, with margin) of the folder's last change is not trusted.

function watchFolder(dir) {
  if (listing.watcher && listing.dir === dir) return;
  if (listing.watcher) listing.watcher.close();
  listing.watcher = null;
  try {
    listing.watcher = fsSync.watch(dir, { persistent: false }, () => { listing.dirty = true; });
    listing.watcher.on('error', () => {
      listing.dirty = true;
      if (listing.watcher) listing.watcher.close();
      listing.watcher = null;
    });
  } catch {
    listing.watcher = null;
  }
}

// Captures newest first: image files of images/ that are not a recording's poster.
export async function listCaptures(home) {
  const dir = path.join(home, 'images');
  let st;
  try {
    st = fsSync.statSync(dir, { bigint: true });
  } catch {
    return [];
  }
  const key = `${st.dev}:${st.ino}:${st.mtimeNs}:${st.ctimeNs}`;
  if (listing.dir === dir && listing.key === key && listing.trusted && !listing.dirty && listing.watcher) {
    return listing.list;
  }
  // The watch starts before the scan, so a change during the scan marks the new listing stale.
  listing.dir = dir;
  watchFolder(dir);
  listing.dirty = false;
  const startedNs = BigInt(Date.now()) * 1_000_000n;
  let names;
  try {
    names = fsSync.readdirSync(dir);
  } catch {
    listing.key = null;
    return [];
  }
  const set = new Set(names);
  const list = [];
  for (const name of names) {
    if (!CAPTURE.test(name) || name.startsWith('.') || set.has(`${stemOf(name)}.recording.json`)) continue;
    try {
      const fst = fsSync.lstatSync(path.join(dir, name));
      if (fst.isFile()) list.push({ name, mtimeMs: fst.mtimeMs });
    } catch {
      // removed while listing
    }
  }
  list.sort((a, b) => b.mtimeMs - a.mtimeMs || (a.name < b.name ? 1 : -1));
  listing.key = key;
  listing.list = list;
  listing.trusted = startedNs - st.mtimeNs > SAME_TICK_NS && startedNs - st.ctimeNs > SAME_TICK_NS;
  return list;
}

// Turns loaded images and the text items into one content list under the budget.
function imagesWithin(loaded, textLength) {
  const convert = (maxBytes) => loaded.map((l) => toImageContent(l.bytes, l.name, maxBytes, l.base64));
  let images = convert(MAX_BYTES);
  const total = images.reduce((s, i) => s + i.data.length, 0) + textLength;
  if (total > RESULT_BUDGET && images.length > 0) {
    const each = Math.floor(((RESULT_BUDGET - textLength) * 3) / 4 / images.length) - 1024;
    if (each < 1024) throw new ToolError('Result too large');
    images = convert(Math.min(MAX_BYTES, each));
  }
  return images;
}

async function captureResults(home, count) {
  const captures = (await listCaptures(home)).slice(0, count);
  if (captures.length === 0) throw new ToolError('No captures yet in ~/.quillora/images');
  const dir = path.join(home, 'images');
  const loaded = [];
  for (const c of captures) {
    const { bytes, mtimeMs, base64 } = await readConfined(home, path.join(dir, c.name), `images/${c.name}`);
    let annotations = null;
    const sidecar = path.join(dir, `${c.name}.annotations.json`);
    if (await existsConfined(home, sidecar)) {
      try {
        annotations = await readJSONConfined(home, sidecar, 'sidecar');
      } catch {
        annotations = null;
      }
    }
    loaded.push({ name: c.name, bytes, mtimeMs, annotations, base64 });
  }
  const describe = (l, img) => JSON.stringify({
    file: l.name,
    modified: new Date(l.mtimeMs).toISOString().replace(/\.\d{3}Z$/, 'Z'),
    width: img.width,
    height: img.height,
    scaled: img.scaled,
    annotations: l.annotations,
  });
  const textGuess = loaded.reduce((s, l) => s + JSON.stringify(l.annotations).length + 300, 0);
  const images = imagesWithin(loaded, textGuess);
  const content = [];
  loaded.forEach((l, i) => {
    content.push({ type: 'image', data: images[i].data, mimeType: images[i].mimeType });
    content.push({ type: 'text', text: describe(l, images[i]) });
  });
  return content;
}

export async function getLatestDrawing(home) {
  return captureResults(home, 1);
}

export async function getLatestCaptures(home, count) {
  return captureResults(home, clamp(count, 1, 10, 2));
}

function clamp(value, lo, hi, fallback) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback;
  return Math.min(hi, Math.max(lo, Math.floor(value)));
}

async function readManifest(home, dir, id) {
  const m = await readJSONConfined(home, path.join(dir, 'manifest.json'), `recordings/${id}/manifest.json`);
  if (m === null || typeof m !== 'object' || Array.isArray(m)) throw new ToolError(`Unreadable manifest of ${id}`);
  return m;
}

function gridFiles(qshow) {
  const grids = Array.isArray(qshow.grids) ? qshow.grids : [];
  return grids.map((g) => {
    const file = g && typeof g.file === 'string' ? g.file : '';
    if (!file.startsWith('grids/')) throw new ToolError('Invalid grid entry');
    return { rel: `grids/${checkName(file.slice(6), 'grid file')}`, start: g.seconds_start, end: g.seconds_end };
  });
}

async function bundleState(home, dir) {
  const qpath = path.join(dir, 'qshow.json');
  if (!(await existsConfined(home, qpath))) return 'none';
  try {
    const qshow = await readJSONConfined(home, qpath, 'qshow.json');
    const grids = gridFiles(qshow);
    if (grids.length === 0) return 'extracting';
    for (const g of grids) {
      if (!(await existsConfined(home, path.join(dir, g.rel)))) return 'extracting';
    }
    return 'ready';
  } catch {
    return 'extracting';
  }
}

export async function listRecordings(home, limit) {
  const n = clamp(limit, 1, 100, 20);
  const root = path.join(home, 'recordings');
  let names;
  try {
    names = await fs.readdir(root, { withFileTypes: true });
  } catch {
    return [];
  }
  const rows = [];
  for (const entry of names) {
    if (!entry.isDirectory()) continue;
    let id;
    try {
      id = checkName(entry.name, 'recording id');
    } catch {
      continue;
    }
    const dir = path.join(root, id);
    let m;
    try {
      m = await readManifest(home, dir, id);
    } catch {
      continue;
    }
    const started = typeof m.startedAt === 'string' ? m.startedAt : null;
    rows.push({
      id,
      title: typeof m.title === 'string' ? m.title : null,
      duration_s: typeof m.duration === 'number' ? m.duration : null,
      started_at: started,
      bundle: await bundleState(home, dir),
      sortKey: started ? Date.parse(started) || 0 : 0,
    });
  }
  rows.sort((a, b) => b.sortKey - a.sortKey || (a.id < b.id ? 1 : -1));
  return rows.slice(0, n).map(({ sortKey, ...row }) => row);
}

// Without a recording: the one last copied ("latest_recording") while it still exists, else the
// newest recording that has a hand-off bundle, finished or not. The app writes "latest_recording"
// only when a recording is copied, so a fresh recording is often not named there.
async function latestRecording(home) {
  try {
    const { bytes } = await readConfined(home, path.join(home, 'latest_recording'), 'latest_recording', 4096);
    const id = parseRecordingId(bytes.toString('utf8').trim());
    return { id, dir: await recordingDir(home, id) };
  } catch {
    // Missing, unreadable or naming a recording that is gone: the newest one below.
  }
  const newest = (await listRecordings(home, 100)).find((row) => row.bundle !== 'none');
  if (!newest) throw new ToolError('No recording given and no recording with a hand-off bundle yet');
  return { id: newest.id, dir: await recordingDir(home, newest.id) };
}

async function resolveRecording(home, recording) {
  if (recording === undefined || recording === null || recording === '') return latestRecording(home);
  const id = parseRecordingId(recording);
  return { id, dir: await recordingDir(home, id) };
}

// The whole seconds whose frame file exists, ascending (an unfinished bundle may have only some).
async function frameSeconds(home, dir) {
  const frames = path.join(dir, 'frames');
  let names;
  try {
    names = await fs.readdir(frames);
  } catch {
    return [];
  }
  const seconds = [];
  for (const name of names) {
    const m = /^f(\d{4,})\.jpg$/.exec(name);
    if (m && (await existsConfined(home, path.join(frames, name)))) seconds.push(Number(m[1]));
  }
  return seconds.sort((a, b) => a - b);
}

export async function openRecording(home, recording) {
  const { id, dir } = await resolveRecording(home, recording);
  const qpath = path.join(dir, 'qshow.json');
  if (!(await existsConfined(home, qpath))) throw new ToolError(`Recording ${id} has no hand-off bundle yet`);
  const qshow = await readJSONConfined(home, qpath, `recordings/${id}/qshow.json`);
  if (typeof qshow.instructions !== 'string') throw new ToolError(`Unreadable hand-off bundle of ${id}`);
  let trim = null;
  try {
    const m = await readManifest(home, dir, id);
    trim = m.trim && typeof m.trim === 'object' ? m.trim : null;
  } catch {
    trim = null;
  }
  const optional = async (name, key) => {
    const p = path.join(dir, name);
    if (!(await existsConfined(home, p))) return [];
    const v = await readJSONConfined(home, p, `recordings/${id}/${name}`);
    return Array.isArray(v?.[key]) ? v[key] : [];
  };
  const summary = JSON.stringify({
    id,
    duration_s: qshow.duration_s,
    frame_count: qshow.frame_count,
    has_audio: qshow.has_audio,
    trim,
    words: await optional('script.json', 'words'),
    events: await optional('events.json', 'events'),
  });
  const content = [{ type: 'text', text: qshow.instructions }, { type: 'text', text: summary }];
  const grids = gridFiles(qshow);
  const loaded = [];
  for (const g of grids) {
    const { bytes, base64 } = await readConfined(home, path.join(dir, g.rel), `recordings/${id}/${g.rel}`);
    loaded.push({ name: g.rel, bytes, base64 });
  }
  if (loaded.length === 0) {
    // An unfinished bundle (still extracting, or left so by a stop that did not complete): what
    // exists of it, and only the frames that are there.
    const seconds = await frameSeconds(home, dir);
    let text;
    if (seconds.length === 0) {
      text = `The grids and frames of this recording are not ready yet. Its narration words and events are above; get_frame with recording "${id}" answers for a second once its frame is written.`;
    } else {
      const first = seconds[0];
      const last = seconds[seconds.length - 1];
      const whole = last - first + 1 === seconds.length;
      text = `The grids of this recording are not ready yet. Use get_frame with recording "${id}" and a second ` +
        (whole ? `from ${first} to ${last}` : `among ${seconds.join(', ')}`) + ' to look at single frames.';
    }
    content.push({ type: 'text', text });
    return content;
  }
  const images = imagesWithin(loaded, qshow.instructions.length + summary.length + 1024);
  for (const img of images) content.push({ type: 'image', data: img.data, mimeType: img.mimeType });
  return content;
}

async function recordingImage(home, recording, rel) {
  const { id, dir } = await resolveRecording(home, recording);
  const { bytes, base64 } = await readConfined(home, path.join(dir, rel), `recordings/${id}/${rel}`);
  const img = toImageContent(bytes, rel, undefined, base64);
  return [{ type: 'image', data: img.data, mimeType: img.mimeType }];
}

export async function getFrame(home, recording, second) {
  if (typeof second !== 'number' || !Number.isInteger(second) || second < 0 || second > 9_999_999) {
    throw new ToolError('second must be a whole number of seconds, 0 or more');
  }
  return recordingImage(home, recording, `frames/f${String(second).padStart(4, '0')}.jpg`);
}

export async function getEventCrop(home, recording, eventId) {
  return recordingImage(home, recording, `crops/${checkName(eventId, 'event id')}.jpg`);
}
