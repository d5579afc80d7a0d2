// The session file through which a running helper tells Quillora which AI app started it. Written
// only when both QUILLORA_CLIENT (a known client) and QUILLORA_SESSION_DIR are set.
import fs from 'node:fs';
import path from 'node:path';

export const KNOWN_CLIENTS = ['corvelCode', 'corvelDesktop', 'codex', 'cursor', 'other'];
const REFRESH_MS = 15_000;

export class SessionFile {
  constructor(env, version) {
    this.client = env.QUILLORA_CLIENT;
    this.dir = env.QUILLORA_SESSION_DIR;
    this.version = version;
    this.file = null;
    this.timer = null;
  }

  get enabled() {
    return KNOWN_CLIENTS.includes(this.client) && typeof this.dir === 'string' && path.isAbsolute(this.dir);
  }

  start() {
    if (!this.enabled) return;
    try {
      fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    } catch {
      return;
    }
    this.file = path.join(this.dir, `${this.client}-${process.pid}.json`);
    this.write();
    this.timer = setInterval(() => this.write(), REFRESH_MS);
    this.timer.unref();
  }

  // Temporary file in the same folder, flushed, then renamed over the old one.
  write() {
    if (!this.file) return;
    const body = JSON.stringify({
      schema: 1,
      client: this.client,
      version: this.version,
      pid: process.pid,
      updatedAt: Date.now() / 1000,
    });
    const tmp = `${this.file}.${process.pid}.tmp`;
    let fd = -1;
    try {
      fd = fs.openSync(tmp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_TRUNC | fs.constants.O_NOFOLLOW, 0o600);
      fs.writeSync(fd, body);
      fs.fsyncSync(fd);
      fs.closeSync(fd);
      fd = -1;
      fs.renameSync(tmp, this.file);
    } catch {
      if (fd >= 0) fs.closeSync(fd);
      try { fs.unlinkSync(tmp); } catch { /* already gone */ }
    }
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    if (this.file) {
      try { fs.unlinkSync(this.file); } catch { /* already gone */ }
    }
    this.file = null;
  }
}
