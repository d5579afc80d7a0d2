#!/usr/bin/env node
// Quillora's local MCP server. AI apps start it over standard input and output; standard output
// carries JSON-RPC only, and the process ends when its input ends.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';
import { quilloraHome, ToolError } from './files.js';
import { SessionFile } from './session.js';
import * as tools from './tools.js';

export const VERSION = '1.2.0';

// Nothing but JSON-RPC may reach standard output.
console.log = console.info = console.debug = (...args) => console.error(...args);

const server = new McpServer({ name: 'quillora', version: VERSION });
let inFlight = 0;
let ending = false;
const session = new SessionFile(process.env, VERSION);

function shutdown(code = 0) {
  session.stop();
  process.exit(code);
}

function handler(run) {
  return async (args) => {
    inFlight += 1;
    try {
      return { content: await run(args ?? {}) };
    } catch (err) {
      const text = err instanceof ToolError ? err.message : `Failed: ${err && err.message ? err.message : err}`;
      return { isError: true, content: [{ type: 'text', text }] };
    } finally {
      inFlight -= 1;
      if (ending && inFlight === 0) setImmediate(() => shutdown(0));
    }
  };
}

const readOnly = { readOnlyHint: true, openWorldHint: false };
const recordingArg = z.string().describe('"@quillora:rec-ID", "rec-ID" or the recording id');

server.registerTool('get_latest_drawing', {
  description: 'The newest Quillora capture (screenshot or drawing) as an image, with its file name, time, size and annotations.',
  inputSchema: {},
  annotations: readOnly,
}, handler(async () => tools.getLatestDrawing(quilloraHome())));

server.registerTool('get_latest_captures', {
  description: 'The newest Quillora captures, newest first, each as an image followed by its details.',
  inputSchema: { count: z.number().optional().describe('How many captures, 1 to 10 (default 2)') },
  annotations: readOnly,
}, handler(async (a) => tools.getLatestCaptures(quilloraHome(), a.count)));

server.registerTool('list_recordings', {
  description: 'Quillora screen recordings, newest first, with title, length, start and hand-off bundle state.',
  inputSchema: { limit: z.number().optional().describe('How many recordings, 1 to 100 (default 20)') },
  annotations: readOnly,
}, handler(async (a) => [{ type: 'text', text: JSON.stringify(await tools.listRecordings(quilloraHome(), a.limit)) }]));

server.registerTool('open_recording', {
  description: 'Open a Quillora recording: its instructions, a summary with narration words and laser events, then its grid images. Without a recording, the latest one.',
  inputSchema: { recording: recordingArg.optional() },
  annotations: readOnly,
}, handler(async (a) => tools.openRecording(quilloraHome(), a.recording)));

server.registerTool('get_frame', {
  description: 'One frame of a recording at a whole second (frames/fNNNN.jpg).',
  inputSchema: { recording: recordingArg, second: z.number().describe('Whole second from the start') },
  annotations: readOnly,
}, handler(async (a) => tools.getFrame(quilloraHome(), a.recording, a.second)));

server.registerTool('get_event_crop', {
  description: 'The close-up of one laser event of a recording (crops/EVENT_ID.jpg).',
  inputSchema: { recording: recordingArg, event_id: z.string().describe('The event id, for example ev_1F2E3D4C') },
  annotations: readOnly,
}, handler(async (a) => tools.getEventCrop(quilloraHome(), a.recording, a.event_id)));

process.on('SIGTERM', () => shutdown(0));
process.on('SIGINT', () => shutdown(0));
process.on('SIGHUP', () => shutdown(0));
process.stdin.on('end', () => {
  ending = true;
  if (inFlight === 0) setImmediate(() => shutdown(0));
});
process.stdout.on('error', () => shutdown(0));

// The client waits for the first answer: connect before anything else, then announce the session.
await server.connect(new StdioServerTransport());
session.start();
