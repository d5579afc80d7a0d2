// Costs of the AI helper beside plain baselines measured in the same run: wall and CPU time.
// Usage: node helper_bench.mjs HELPER_DIR WORK_DIR
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';

const [helper, work] = process.argv.slice(2);
const mod = (p) => import(pathToFileURL(path.join(helper, 'node_modules', p)).href);
const { Client } = await mod('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StdioClientTransport } = await mod('@modelcontextprotocol/sdk/dist/esm/client/stdio.js');
const { PNG } = (await mod('pngjs/lib/png.js')).default;
const jpeg = (await mod('jpeg-js/index.js')).default;

const home = path.join(work, 'home');
const q = path.join(home, '.quillora');
fs.mkdirSync(path.join(q, 'images'), { recursive: true });
const img = new PNG({ width: 800, height: 500 });
crypto.randomFillSync(img.data.subarray(0, img.data.length / 4));
const png = PNG.sync.write(img);
for (let i = 0; i < 5000; i++) {
  const p = path.join(q, 'images', `Capture ${String(i).padStart(5, '0')}.png`);
  fs.writeFileSync(p, png);
  fs.utimesSync(p, 1_700_000_000 + i, 1_700_000_000 + i);
}
const rec = path.join(q, 'recordings', 'REC');
fs.mkdirSync(path.join(rec, 'crops'), { recursive: true });
fs.writeFileSync(path.join(rec, 'manifest.json'), '{"duration":1,"startedAt":"2026-01-01T00:00:00Z"}');
// A crop of about 200 kB: a JPEG of noise.
const cropPixels = { width: 480, height: 360, data: crypto.randomBytes(480 * 360 * 4) };
fs.writeFileSync(path.join(rec, 'crops', 'ev_1.jpg'), jpeg.encode(cropPixels, 75).data);

// CPU seconds of a process from /proc (user + system), in clock ticks of 100 Hz.
function cpuOf(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
}
function selfCpu() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
}
function report(name, ours, base, goal) {
  const f = (x) => x.toFixed(4);
  console.log(`${name}: ours ${f(ours.wall)} s wall / ${f(ours.cpu)} s CPU; baseline ${f(base.wall)} s wall / ${f(base.cpu)} s CPU; ` +
    `ratio wall ${(ours.wall / base.wall).toFixed(2)}, CPU ${(ours.cpu / base.cpu).toFixed(2)} (goal <= ${goal})`);
}

async function connect(command, args) {
  const transport = new StdioClientTransport({ command, args, env: { HOME: home, PATH: process.env.PATH }, stderr: 'ignore' });
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(transport);
  return { client, transport };
}

const rounds = 20;
const { client, transport } = await connect(path.join(helper, 'bin/node'), [path.join(helper, 'dist/index.js')]);
await client.callTool({ name: 'get_latest_drawing', arguments: {} });
let t0 = performance.now(), c0 = cpuOf(transport.pid) + selfCpu();
for (let i = 0; i < rounds; i++) await client.callTool({ name: 'get_latest_drawing', arguments: {} });
const oursDrawing = { wall: (performance.now() - t0) / 1000 / rounds, cpu: (cpuOf(transport.pid) + selfCpu() - c0) / rounds };
t0 = performance.now(); c0 = selfCpu();
for (let i = 0; i < rounds; i++) {
  const dir = path.join(q, 'images');
  const names = fs.readdirSync(dir);
  let best = null;
  for (const n of names) { const st = fs.statSync(path.join(dir, n)); if (!best || st.mtimeMs > best.m) best = { n, m: st.mtimeMs }; }
  fs.readFileSync(path.join(dir, best.n)).toString('base64');
}
const baseDrawing = { wall: (performance.now() - t0) / 1000 / rounds, cpu: (selfCpu() - c0) / rounds };
report('get_latest_drawing on 5,000 captures', oursDrawing, baseDrawing, 0.5);

// The first call after each new capture lists the folder again (no goal; shown beside the same
// baseline).
t0 = performance.now(); c0 = cpuOf(transport.pid) + selfCpu();
const fresh = 5;
for (let i = 0; i < fresh; i++) {
  const p = path.join(q, 'images', `New ${i}.png`);
  fs.writeFileSync(p, png);
  const r = await client.callTool({ name: 'get_latest_drawing', arguments: {} });
  if (JSON.parse(r.content[1].text).file !== `New ${i}.png`) throw new Error('the new capture was not the latest');
}
const oursFresh = { wall: (performance.now() - t0) / 1000 / fresh, cpu: (cpuOf(transport.pid) + selfCpu() - c0) / fresh };
console.log(`get_latest_drawing right after a new capture: ours ${oursFresh.wall.toFixed(4)} s wall / ${oursFresh.cpu.toFixed(4)} s CPU ` +
  `(ratio wall ${(oursFresh.wall / baseDrawing.wall).toFixed(2)}, CPU ${(oursFresh.cpu / baseDrawing.cpu).toFixed(2)} of the same baseline)`);

t0 = performance.now(); c0 = cpuOf(transport.pid) + selfCpu();
for (let i = 0; i < 200; i++) {
  const r = await client.callTool({ name: 'get_event_crop', arguments: { recording: 'REC', event_id: 'ev_1' } });
  if (r.isError) throw new Error(`get_event_crop failed: ${r.content[0].text}`);
}
const oursCrop = { wall: (performance.now() - t0) / 1000 / 200, cpu: (cpuOf(transport.pid) + selfCpu() - c0) / 200 };
t0 = performance.now(); c0 = selfCpu();
for (let i = 0; i < 200; i++) fs.readFileSync(path.join(rec, 'crops', 'ev_1.jpg')).toString('base64');
const baseCrop = { wall: (performance.now() - t0) / 1000 / 200, cpu: (selfCpu() - c0) / 200 };
report('get_event_crop', oursCrop, baseCrop, 2);
await client.close();

// Cold start to tools/list beside the SDK's minimal stdio server with one tool.
fs.symlinkSync(path.join(helper, 'node_modules'), path.join(work, 'node_modules'));
const minimal = path.join(work, 'minimal-server.mjs');
fs.writeFileSync(minimal, `import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
const s = new McpServer({ name: 'minimal', version: '1' });
s.registerTool('echo', { description: 'echo', inputSchema: {} }, async () => ({ content: [{ type: 'text', text: 'x' }] }));
await s.connect(new StdioServerTransport());
`);
async function coldStart(script) {
  const starts = 5;
  let wall = 0, cpu = 0;
  for (let i = 0; i < starts; i++) {
    const t = performance.now();
    const c = selfCpu();
    const { client: cl, transport: tr } = await connect(path.join(helper, 'bin/node'), [script]);
    await cl.listTools();
    const childCpu = cpuOf(tr.pid);
    wall += performance.now() - t;
    cpu += childCpu + selfCpu() - c;
    await cl.close();
  }
  return { wall: wall / 1000 / starts, cpu: cpu / starts };
}
try {
  report('cold start to tools/list', await coldStart(path.join(helper, 'dist/index.js')), await coldStart(minimal), 1.5);
} finally {
  fs.rmSync(minimal, { force: true });
}
