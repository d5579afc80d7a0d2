// Starts the built helper with the SDK's own client on a fixture home and checks every tool
// against the files, the refusals, and the session file's life.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const helper = path.resolve(process.env.QUILLORA_AI_HELPER ?? path.join(here, '../../build/AIHelper'));
const mod = (p) => import(pathToFileURL(path.join(helper, 'node_modules', p)).href);
const { Client } = await mod('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StdioClientTransport } = await mod('@modelcontextprotocol/sdk/dist/esm/client/stdio.js');
const { PNG } = (await mod('pngjs/lib/png.js')).default;
const jpeg = (await mod('jpeg-js/index.js')).default;

const INSTRUCTIONS = 'Quillora recording. Read these instructions before anything else.\n\n1. Read script.json first — test text';
let root;
let home;
let q;

function png(width, height, noise = false) {
  const img = new PNG({ width, height });
  if (noise) crypto.randomFillSync(img.data);
  else img.data.fill(200);
  return PNG.sync.write(img);
}
function jpg(width, height, shade) {
  const data = Buffer.alloc(width * height * 4, shade);
  return jpeg.encode({ data, width, height }, 80).data;
}
function write(rel, bytes, mtimeS) {
  const p = path.join(q, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  if (mtimeS !== undefined) fs.utimesSync(p, mtimeS, mtimeS);
  return p;
}
function writeJSON(rel, value) {
  return write(rel, JSON.stringify(value));
}

function snapshot(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const st = fs.lstatSync(p);
      out.push(`${path.relative(dir, p)} ${st.size} ${st.mtimeMs}`);
      if (e.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out.sort();
}

before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-helper-'));
  home = path.join(root, 'home');
  q = path.join(home, '.quillora');
  const t0 = 1_700_000_000;
  // "Latest" is by time: the newest file has the earliest name.
  write('images/A newest.png', png(40, 30), t0 + 300);
  writeJSON('images/A newest.png.annotations.json', { v: 1, notes: [{ text: 'look/here' }] });
  write('images/B middle.jpg', jpg(64, 48, 90), t0 + 200);
  write('images/C oldest.png', png(20, 10), t0 + 100);
  write('images/Z poster.png', png(8, 8), t0 + 900);
  write('images/Z poster.recording.json', '{}', t0 + 900);
  write('images/notes.txt', 'not an image', t0 + 950);
  // Recordings: one finished, one extracting, one without a bundle.
  writeJSON('recordings/REC1/manifest.json', { schema: 1, id: 'REC1', title: 'First', duration: 12.9, startedAt: '2026-01-02T10:00:00Z', trim: { startOffset: 1, endOffset: 2 } });
  writeJSON('recordings/REC1/qshow.json', { v: 1, id: 'REC1', duration_s: 12.9, frame_count: 12, has_audio: false, instructions: INSTRUCTIONS, grids: [{ file: 'grids/grid_001.jpg', seconds_start: 0, seconds_end: 12 }] });
  writeJSON('recordings/REC1/script.json', { words: [{ start: 0.5, end: 0.9, text: 'hello' }] });
  writeJSON('recordings/REC1/events.json', { events: [{ id: 'ev_1F2E3D4C', type: 'laser', t_ms: 500, bbox_pct: [1, 2, 3, 4], crop_file: 'crops/ev_1F2E3D4C.jpg' }] });
  write('recordings/REC1/frames/f0000.jpg', jpg(32, 18, 10));
  write('recordings/REC1/frames/f0012.jpg', jpg(32, 18, 120));
  write('recordings/REC1/crops/ev_1F2E3D4C.jpg', jpg(24, 24, 60));
  write('recordings/REC1/grids/grid_001.jpg', jpg(640, 360, 30));
  writeJSON('recordings/REC2/manifest.json', { schema: 1, id: 'REC2', title: null, duration: 3, startedAt: '2026-01-03T10:00:00Z', trim: null });
  writeJSON('recordings/REC2/qshow.json', { v: 1, id: 'REC2', duration_s: 3, frame_count: 3, has_audio: true, instructions: INSTRUCTIONS, grids: [] });
  writeJSON('recordings/REC3/manifest.json', { schema: 1, id: 'REC3', title: 'Old', duration: 1.5, startedAt: '2025-12-31T10:00:00Z' });
  write('latest_recording', 'REC1\n');
  // Things outside the home that links try to reach.
  const outside = path.join(root, 'outside');
  fs.mkdirSync(path.join(outside, 'frames'), { recursive: true });
  fs.writeFileSync(path.join(outside, 'frames/f0000.jpg'), jpg(8, 8, 1));
  fs.writeFileSync(path.join(outside, 'manifest.json'), JSON.stringify({ duration: 1, startedAt: '2026-02-01T00:00:00Z' }));
  fs.writeFileSync(path.join(outside, 'qshow.json'), JSON.stringify({ instructions: 'x', grids: [] }));
  fs.symlinkSync(outside, path.join(q, 'recordings/LINKED'));
  fs.symlinkSync(path.join(outside, 'frames/f0000.jpg'), path.join(q, 'recordings/REC1/frames/f0001.jpg'));
  fs.mkdirSync(path.join(q, 'recordings/.hidden'));
});

after(() => fs.rmSync(root, { recursive: true, force: true }));

async function connect(env = {}) {
  const transport = new StdioClientTransport({
    command: path.join(helper, 'bin/node'),
    args: [path.join(helper, 'dist/index.js')],
    env: { HOME: home, PATH: process.env.PATH, ...env },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'quillora-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

async function withClient(fn, env) {
  const { client } = await connect(env);
  try {
    return await fn(client);
  } finally {
    await client.close();
  }
}

const call = (client, name, args = {}) => client.callTool({ name, arguments: args });
const textOf = (content, i) => content[i].text;
const bytesOf = (rel) => fs.readFileSync(path.join(q, rel)).toString('base64');

test('tools/list names the six tools', () => withClient(async (client) => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(),
    ['get_event_crop', 'get_frame', 'get_latest_captures', 'get_latest_drawing', 'list_recordings', 'open_recording']);
}));

test('get_latest_drawing sends the newest capture byte for byte with its sidecar', () => withClient(async (client) => {
  const r = await call(client, 'get_latest_drawing');
  assert.equal(r.isError, undefined);
  assert.equal(r.content[0].type, 'image');
  assert.equal(r.content[0].mimeType, 'image/png');
  assert.equal(r.content[0].data, bytesOf('images/A newest.png'));
  const info = JSON.parse(textOf(r.content, 1));
  assert.deepEqual(info, {
    file: 'A newest.png', modified: '2023-11-14T22:18:20Z', width: 40, height: 30, scaled: false,
    annotations: { v: 1, notes: [{ text: 'look/here' }] },
  });
}));

test('get_latest_captures: newest first, count clamped, no poster', () => withClient(async (client) => {
  const two = await call(client, 'get_latest_captures');
  assert.equal(two.content.length, 4);
  assert.equal(JSON.parse(textOf(two.content, 3)).file, 'B middle.jpg');
  assert.equal(two.content[2].mimeType, 'image/jpeg');
  assert.equal(two.content[2].data, bytesOf('images/B middle.jpg'));
  assert.equal(JSON.parse(textOf(two.content, 3)).annotations, null);
  const all = await call(client, 'get_latest_captures', { count: 99 });
  assert.deepEqual(all.content.filter((c) => c.type === 'text').map((c) => JSON.parse(c.text).file),
    ['A newest.png', 'B middle.jpg', 'C oldest.png']);
  const one = await call(client, 'get_latest_captures', { count: -3 });
  assert.equal(one.content.length, 2);
}));

test('list_recordings: newest by start, bundle states, links and hidden folders left out', () => withClient(async (client) => {
  const r = await call(client, 'list_recordings');
  assert.deepEqual(JSON.parse(textOf(r.content, 0)), [
    { id: 'REC2', title: null, duration_s: 3, started_at: '2026-01-03T10:00:00Z', bundle: 'extracting' },
    { id: 'REC1', title: 'First', duration_s: 12.9, started_at: '2026-01-02T10:00:00Z', bundle: 'ready' },
    { id: 'REC3', title: 'Old', duration_s: 1.5, started_at: '2025-12-31T10:00:00Z', bundle: 'none' },
  ]);
  const limited = await call(client, 'list_recordings', { limit: 0 });
  assert.equal(JSON.parse(textOf(limited.content, 0)).length, 1);
}));

test('open_recording: instructions, summary, grids, in every recording form and latest', () => withClient(async (client) => {
  for (const form of ['@quillora:rec-REC1', 'rec-REC1', 'REC1', undefined]) {
    const r = await call(client, 'open_recording', form === undefined ? {} : { recording: form });
    assert.equal(r.isError, undefined, String(form));
    assert.equal(textOf(r.content, 0), INSTRUCTIONS);
    assert.deepEqual(JSON.parse(textOf(r.content, 1)), {
      id: 'REC1', duration_s: 12.9, frame_count: 12, has_audio: false, trim: { startOffset: 1, endOffset: 2 },
      words: [{ start: 0.5, end: 0.9, text: 'hello' }],
      events: [{ id: 'ev_1F2E3D4C', type: 'laser', t_ms: 500, bbox_pct: [1, 2, 3, 4], crop_file: 'crops/ev_1F2E3D4C.jpg' }],
    });
    assert.equal(r.content.length, 3);
    assert.equal(r.content[2].data, bytesOf('recordings/REC1/grids/grid_001.jpg'));
  }
  const extracting = await call(client, 'open_recording', { recording: 'REC2' });
  assert.equal(extracting.content.length, 3);
  assert.equal(JSON.parse(textOf(extracting.content, 1)).trim, null);
  assert.match(textOf(extracting.content, 2), /get_frame/);
}));

// A stop that never finished leaves the newest recording's bundle without grids and with only some
// frames, and no "latest_recording" (the app writes it only when a recording is copied): the call
// without a recording opens that newest recording with what exists instead of failing.
test('open_recording without a recording opens the newest unfinished bundle with what exists', async () => {
  const fresh = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-helper-fresh-'));
  const fq = path.join(fresh, '.quillora');
  const put = (rel, bytes) => {
    fs.mkdirSync(path.dirname(path.join(fq, rel)), { recursive: true });
    fs.writeFileSync(path.join(fq, rel), bytes);
  };
  try {
    put('recordings/OLD/manifest.json', JSON.stringify({ schema: 1, id: 'OLD', duration: 2, startedAt: '2026-01-01T10:00:00Z' }));
    put('recordings/OLD/qshow.json', JSON.stringify({ v: 1, id: 'OLD', duration_s: 2, frame_count: 2, has_audio: false, instructions: INSTRUCTIONS, grids: [] }));
    put('recordings/NEW/manifest.json', JSON.stringify({ schema: 1, id: 'NEW', duration: 9.5, startedAt: '2026-01-05T10:00:00Z' }));
    put('recordings/NEW/qshow.json', JSON.stringify({ v: 1, id: 'NEW', duration_s: 9.5, frame_count: 9, has_audio: true, instructions: INSTRUCTIONS, grids: [] }));
    put('recordings/NEW/script.json', JSON.stringify({ words: [{ start: 1, end: 1.4, text: 'hello' }] }));
    put('recordings/NEW/events.json', JSON.stringify({ events: [] }));
    for (const s of [0, 1, 2, 3]) put(`recordings/NEW/frames/f000${s}.jpg`, jpg(16, 9, 40 + s));
    // A recording without any bundle is newer still: it has nothing to open.
    put('recordings/BARE/manifest.json', JSON.stringify({ schema: 1, id: 'BARE', duration: 1, startedAt: '2026-01-06T10:00:00Z' }));
    await withClient(async (client) => {
      const r = await call(client, 'open_recording');
      assert.equal(r.isError, undefined, JSON.stringify(r.content));
      assert.equal(textOf(r.content, 0), INSTRUCTIONS);
      const summary = JSON.parse(textOf(r.content, 1));
      assert.equal(summary.id, 'NEW');
      assert.deepEqual(summary.words, [{ start: 1, end: 1.4, text: 'hello' }]);
      assert.match(textOf(r.content, 2), /get_frame with recording "NEW" and a second from 0 to 3/);
      const frame = await call(client, 'get_frame', { recording: 'NEW', second: 3 });
      assert.equal(frame.isError, undefined);
    }, { HOME: fresh });
    // A "latest_recording" naming a recording that is gone falls back the same way.
    put('latest_recording', 'GONE');
    await withClient(async (client) => {
      const r = await call(client, 'open_recording');
      assert.equal(JSON.parse(textOf(r.content, 1)).id, 'NEW');
    }, { HOME: fresh });
  } finally {
    fs.rmSync(fresh, { recursive: true, force: true });
  }
});

test('get_frame and get_event_crop send the files', () => withClient(async (client) => {
  const f0 = await call(client, 'get_frame', { recording: 'REC1', second: 0 });
  assert.equal(f0.content[0].data, bytesOf('recordings/REC1/frames/f0000.jpg'));
  const f12 = await call(client, 'get_frame', { recording: '@quillora:rec-REC1', second: 12 });
  assert.equal(f12.content[0].data, bytesOf('recordings/REC1/frames/f0012.jpg'));
  const crop = await call(client, 'get_event_crop', { recording: 'rec-REC1', event_id: 'ev_1F2E3D4C' });
  assert.equal(crop.content[0].data, bytesOf('recordings/REC1/crops/ev_1F2E3D4C.jpg'));
}));

const refused = [
  ['a parent path', 'get_frame', { recording: '../REC1', second: 0 }],
  ['an absolute path', 'get_frame', { recording: '/etc', second: 0 }],
  ['a hidden folder', 'open_recording', { recording: '.hidden' }],
  ['a nested path in the reference', 'get_frame', { recording: '@quillora:rec-REC1/frames', second: 0 }],
  ['a linked-out recording', 'open_recording', { recording: 'LINKED' }],
  ['a linked-out recording frame', 'get_frame', { recording: 'LINKED', second: 0 }],
  ['a frame linked out of the home', 'get_frame', { recording: 'REC1', second: 1 }],
  ['a fractional second', 'get_frame', { recording: 'REC1', second: 1.5 }],
  ['a negative second', 'get_frame', { recording: 'REC1', second: -1 }],
  ['a missing frame', 'get_frame', { recording: 'REC1', second: 5 }],
  ['an unknown recording', 'open_recording', { recording: 'NOPE' }],
  ['a recording without a bundle', 'open_recording', { recording: 'REC3' }],
  ['an event id with a path', 'get_event_crop', { recording: 'REC1', event_id: '../../frames/f0000' }],
  ['a missing crop', 'get_event_crop', { recording: 'REC1', event_id: 'ev_00000000' }],
];

test('bad ids, seconds and files are refused', () => withClient(async (client) => {
  for (const [what, name, args] of refused) {
    let r;
    try {
      r = await call(client, name, args);
    } catch (err) {
      continue; // refused by the argument schema
    }
    assert.equal(r.isError, true, what);
    assert.ok(!r.content.some((c) => c.type === 'image'), what);
  }
}));

test('large and wide images go out as scaled PNGs within the limits, shape kept', async () => {
  const extra = path.join(root, 'big');
  const bigHome = path.join(extra, 'home');
  fs.mkdirSync(path.join(bigHome, '.quillora/images'), { recursive: true });
  const big = png(1100, 1000, true); // noise does not compress: above 3,750,000 bytes
  assert.ok(big.length > 3_750_000);
  fs.writeFileSync(path.join(bigHome, '.quillora/images/big.png'), big);
  fs.utimesSync(path.join(bigHome, '.quillora/images/big.png'), 1_800_000_000, 1_800_000_000);
  fs.writeFileSync(path.join(bigHome, '.quillora/images/wide.png'), png(9000, 20));
  const transport = new StdioClientTransport({
    command: path.join(helper, 'bin/node'), args: [path.join(helper, 'dist/index.js')],
    env: { HOME: bigHome, PATH: process.env.PATH }, stderr: 'pipe',
  });
  const client = new Client({ name: 'quillora-test', version: '1.0.0' });
  await client.connect(transport);
  try {
    const r = await call(client, 'get_latest_captures', { count: 2 });
    const [bigImg, bigInfo, wideImg, wideInfo] = [r.content[0], JSON.parse(r.content[1].text), r.content[2], JSON.parse(r.content[3].text)];
    assert.deepEqual([bigInfo.file, bigInfo.width, bigInfo.height, bigInfo.scaled], ['big.png', 1100, 1000, true]);
    assert.equal(bigImg.mimeType, 'image/png');
    const bigBytes = Buffer.from(bigImg.data, 'base64');
    assert.ok(bigBytes.length <= 3_750_000);
    const bigOut = PNG.sync.read(bigBytes);
    assert.ok(Math.abs(bigOut.width / bigOut.height - 1.1) < 0.02);
    assert.deepEqual([wideInfo.width, wideInfo.height, wideInfo.scaled], [9000, 20, true]);
    const wideOut = PNG.sync.read(Buffer.from(wideImg.data, 'base64'));
    assert.ok(wideOut.width <= 8000 && wideOut.height >= 17 && wideOut.height <= 18, `${wideOut.width}x${wideOut.height}`);
    // Three images near the limit would pass 8 MiB together: each is reduced further.
    for (const n of ['b2', 'b3']) fs.writeFileSync(path.join(bigHome, `.quillora/images/${n}.png`), png(900, 1000, true));
    const three = await call(client, 'get_latest_captures', { count: 3 });
    const total = three.content.filter((c) => c.type === 'image').reduce((s, c) => s + c.data.length, 0);
    assert.ok(total < 8 * 1024 * 1024, String(total));
  } finally {
    await client.close();
  }
});

function sessionFiles(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir) : [];
}

test('session file: written 0700/0600 with the started pid, refreshed, removed at exit; never without both variables', async () => {
  const sessions = path.join(root, 'support', 'sessions');
  const before = snapshot(q);
  const { client, transport } = await connect({ QUILLORA_CLIENT: 'cursor', QUILLORA_SESSION_DIR: sessions });
  await client.listTools();
  const files = sessionFiles(sessions);
  assert.equal(files.length, 1);
  assert.equal(fs.statSync(sessions).mode & 0o777, 0o700);
  const file = path.join(sessions, files[0]);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const s = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(s.schema, 1);
  assert.equal(s.client, 'cursor');
  assert.equal(s.pid, transport.pid);
  assert.equal(typeof s.version, 'string');
  assert.ok(Math.abs(Date.now() / 1000 - s.updatedAt) < 30);
  await call(client, 'get_latest_drawing');
  await client.close();
  const deadline = Date.now() + 20_000;
  while (sessionFiles(sessions).length > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(sessionFiles(sessions), []);
  assert.deepEqual(snapshot(q), before, 'the helper wrote nothing into the home');

  for (const env of [{ QUILLORA_CLIENT: 'cursor' }, { QUILLORA_SESSION_DIR: sessions }, { QUILLORA_CLIENT: 'someone', QUILLORA_SESSION_DIR: sessions }]) {
    await withClient(async (c) => {
      await c.listTools();
      assert.deepEqual(sessionFiles(sessions), [], JSON.stringify(env));
    }, env);
  }
});

test('the helper exits when its input ends', async () => {
  const { spawn } = await import('node:child_process');
  const child = spawn(path.join(helper, 'bin/node'), [path.join(helper, 'dist/index.js')], { env: { HOME: home }, stdio: ['pipe', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stdin.end('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}\n');
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0);
  for (const line of out.trim().split('\n')) assert.equal(JSON.parse(line).jsonrpc, '2.0');
});

// The MCP inspector's command line mode, as a developer checks a server by hand: it starts the
// helper itself and prints the answer as JSON.
const inspector = path.resolve(process.env.QUILLORA_MCP_INSPECTOR ??
  path.join(here, '../../build/mcp-server/npm-dev/node_modules/.bin/mcp-inspector'));

async function inspect(...methodArgs) {
  const { execFile } = await import('node:child_process');
  const argv = ['--cli', path.join(helper, 'bin/node'), path.join(helper, 'dist/index.js'), ...methodArgs];
  const stdout = await new Promise((resolve, reject) => {
    execFile(inspector, argv, { env: { HOME: home, PATH: process.env.PATH }, timeout: 120_000, maxBuffer: 16 << 20 },
      (err, out, errText) => (err ? reject(new Error(`${err.message}\n${errText}`)) : resolve(out)));
  });
  return JSON.parse(stdout);
}

test('the MCP inspector command line lists the six tools and calls one', async () => {
  const { tools } = await inspect('--method', 'tools/list');
  assert.deepEqual(tools.map((t) => t.name).sort(),
    ['get_event_crop', 'get_frame', 'get_latest_captures', 'get_latest_drawing', 'list_recordings', 'open_recording']);
  for (const t of tools) assert.equal(t.annotations.readOnlyHint, true, t.name);
  const crop = await inspect('--method', 'tools/call', '--tool-name', 'get_event_crop',
    '--tool-arg', 'recording=REC1', '--tool-arg', 'event_id=ev_1F2E3D4C');
  assert.equal(crop.content[0].data, bytesOf('recordings/REC1/crops/ev_1F2E3D4C.jpg'));
  const refusedCall = await inspect('--method', 'tools/call', '--tool-name', 'get_event_crop',
    '--tool-arg', 'recording=REC1', '--tool-arg', 'event_id=../../frames/f0000');
  assert.equal(refusedCall.isError, true);
});

async function until(what, probe) {
  const deadline = Date.now() + 20_000;
  for (;;) {
    const value = await probe();
    if (value.ok) return value;
    if (Date.now() > deadline) assert.fail(`${what}: last seen ${JSON.stringify(value.seen)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('the latest capture follows the folder between calls: new, touched in place, removed', async () => {
  const h = path.join(root, 'fresh-home');
  const images = path.join(h, '.quillora/images');
  fs.mkdirSync(images, { recursive: true });
  const t0 = 1_750_000_000;
  const put = (name, bytes, t) => {
    fs.writeFileSync(path.join(images, name), bytes);
    fs.utimesSync(path.join(images, name), t, t);
  };
  put('one.png', png(10, 10), t0);
  put('two.png', png(12, 10), t0 + 10);
  await withClient(async (client) => {
    const latest = async () => {
      const r = await call(client, 'get_latest_drawing');
      return { name: JSON.parse(r.content[1].text).file, data: r.content[0].data };
    };
    assert.equal((await latest()).name, 'two.png');
    assert.equal((await latest()).name, 'two.png');
    put('three.png', png(14, 10), t0 + 20);
    assert.equal((await latest()).name, 'three.png', 'a new capture is seen by the next call');
    // Once the folder is clearly older than the file system clock's tick, the listing is kept
    // between calls; the clock is read, not slept on.
    const folderChanged = fs.statSync(images).mtimeMs;
    await until('the folder to settle', async () => ({ ok: Date.now() > folderChanged + 500, seen: Date.now() }));
    assert.equal((await latest()).name, 'three.png');
    // A file changed in place leaves the folder's times alone; it is seen once its change is
    // reported, with its new bytes.
    const newer = png(16, 10);
    put('one.png', newer, t0 + 30);
    const seen = await until('a capture rewritten in place', async () => {
      const l = await latest();
      return { ok: l.name === 'one.png', seen: l.name, data: l.data };
    });
    assert.equal(seen.data, newer.toString('base64'));
    fs.unlinkSync(path.join(images, 'one.png'));
    assert.equal((await latest()).name, 'three.png', 'a removed capture is gone at the next call');
  }, { HOME: h });
});

test('a frame rewritten under the same name goes out with its new bytes', async () => {
  const rel = 'recordings/REC1/frames/f0003.jpg';
  write(rel, jpg(32, 18, 40));
  await withClient(async (client) => {
    for (const shade of [40, 41, 200]) {
      const bytes = jpg(32, 18, shade);
      write(rel, bytes);
      const r = await call(client, 'get_frame', { recording: 'REC1', second: 3 });
      assert.equal(r.content[0].data, bytes.toString('base64'), `shade ${shade}`);
      await call(client, 'get_frame', { recording: 'REC1', second: 3 }); // read again, now settled
    }
  });
});
