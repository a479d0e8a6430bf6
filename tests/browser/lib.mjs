// Shared helpers of the browser tests: headless Chromium, a 127.0.0.1 page server, the
// rtc_probe child speaking JSON lines, and a small STUN client.
import { spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import http from 'node:http';
import readline from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.QIROVA_BUILD_DIR || path.join(here, '..', '..', 'build');
export const probePath = path.join(buildDir, 'tools', 'rtc_probe');

// `extraArgs`: more Chromium switches (a server with its self-signed certificate needs
// '--ignore-certificate-errors').
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: [
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--allow-loopback-in-peer-connection',
      '--no-sandbox',
      '--autoplay-policy=no-user-gesture-required',
      ...extraArgs,
    ],
  });
}

// Media devices need a secure context: the page comes from a 127.0.0.1 origin.
export async function startPageServer(html = '<!doctype html><title>t</title><body>t</body>') {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// The probe child: every stdout line is one JSON object kept in `lines`.
export class Probe {
  constructor(args) {
    this.child = spawn(probePath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((r) => this.child.on('exit', (code) => r(code)));
    readline.createInterface({ input: this.child.stdout }).on('line', (l) => {
      let o;
      try { o = JSON.parse(l); } catch { return; }
      this.lines.push(o);
      for (const w of [...this.waiters]) w();
    });
  }
  send(obj) { this.child.stdin.write(JSON.stringify(obj) + '\n'); }
  // Resolves with the first line (from index `from`) the predicate accepts.
  waitFor(pred, timeoutMs = PATIENCE, what = 'probe line', from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = this.lines.slice(from).find(pred);
        if (hit) { done(); resolve(hit); }
      };
      const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${what}; got ${JSON.stringify(this.lines.slice(-5))}`)); }, timeoutMs);
      const done = () => { clearTimeout(timer); this.waiters = this.waiters.filter((w) => w !== check); };
      this.waiters.push(check);
      check();
    });
  }
  lastRtp() { return [...this.lines].reverse().find((l) => l.event === 'rtp'); }
  async close() {
    this.child.stdin.end();
    const t = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(t);
  }
}

export function sdpAttr(sdp, name) {
  const m = sdp.match(new RegExp(`^a=${name}:(.*)$`, 'm'));
  return m ? m[1].trim() : null;
}

// ---- STUN ----
const COOKIE = 0x2112a442;
let crcTable;
function crc32(buf) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function attr(type, value) {
  const pad = (4 - (value.length % 4)) % 4;
  const b = Buffer.alloc(4 + value.length + pad);
  b.writeUInt16BE(type, 0);
  b.writeUInt16BE(value.length, 2);
  value.copy(b, 4);
  return b;
}

export function bindingRequest({ username, key, useCandidate = false }) {
  const tx = randomBytes(12);
  let body = Buffer.alloc(0);
  if (username) body = Buffer.concat([body, attr(0x0006, Buffer.from(username))]);
  body = Buffer.concat([body, attr(0x802a, randomBytes(8))]);
  if (useCandidate) body = Buffer.concat([body, attr(0x0025, Buffer.alloc(0))]);
  const header = (len) => {
    const h = Buffer.alloc(20);
    h.writeUInt16BE(0x0001, 0);
    h.writeUInt16BE(len, 2);
    h.writeUInt32BE(COOKIE, 4);
    tx.copy(h, 8);
    return h;
  };
  if (key) {
    const mac = createHmac('sha1', key).update(Buffer.concat([header(body.length + 24), body])).digest();
    body = Buffer.concat([body, attr(0x0008, mac)]);
  }
  const fpInput = Buffer.concat([header(body.length + 8), body]);
  const fp = Buffer.alloc(4);
  fp.writeUInt32BE((crc32(fpInput) ^ 0x5354554e) >>> 0);
  body = Buffer.concat([body, attr(0x8028, fp)]);
  return { tx, bytes: Buffer.concat([header(body.length), body]) };
}

// Parses a STUN message; `key` checks MESSAGE-INTEGRITY.
export function parseStun(buf, key) {
  const out = { type: buf.readUInt16BE(0), tx: buf.subarray(8, 20), attrs: {}, integrity: null, fingerprint: null };
  let off = 20;
  while (off + 4 <= buf.length) {
    const t = buf.readUInt16BE(off);
    const len = buf.readUInt16BE(off + 2);
    const v = buf.subarray(off + 4, off + 4 + len);
    if (t === 0x0008 && key) {
      const h = Buffer.from(buf.subarray(0, off));
      h.writeUInt16BE(off + 24 - 20, 2);
      out.integrity = createHmac('sha1', key).update(h).digest().equals(v);
    }
    if (t === 0x8028) {
      const h = Buffer.from(buf.subarray(0, off));
      h.writeUInt16BE(off + 8 - 20, 2);
      out.fingerprint = ((crc32(h) ^ 0x5354554e) >>> 0) === v.readUInt32BE(0);
    }
    out.attrs[t] = v;
    off += 4 + len + ((4 - (len % 4)) % 4);
  }
  if (out.attrs[0x0009]) out.errorCode = (out.attrs[0x0009][2] & 7) * 100 + out.attrs[0x0009][3];
  const x = out.attrs[0x0020];
  if (x && x[1] === 1) {
    out.xorPort = x.readUInt16BE(2) ^ (COOKIE >>> 16);
    const ip = (x.readUInt32BE(4) ^ COOKIE) >>> 0;
    out.xorAddress = [ip >>> 24, (ip >>> 16) & 255, (ip >>> 8) & 255, ip & 255].join('.');
  }
  return out;
}

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// How long a test waits for something that must happen: a limit that only catches a hang,
// since the machine running the tests may be busy. Never a measure of speed.
export const PATIENCE = 60000;

// Polls check() every 250 ms until it holds; false when `ms` passed first.
export async function until(check, ms = PATIENCE) {
  for (const end = Date.now() + ms; ; await sleep(250)) {
    if (await check()) return true;
    if (Date.now() >= end) return false;
  }
}

// ---- the server binary ----
// Starts build/qirova on port 0 in a fresh folder with a known signing secret; users are
// written into its database with the sqlite3 client; tokens are signed here. Plain HTTP unless
// extraEnv sets TLS_AUTO=true (the default mode: HTTPS and wss on TLS_PORT with the server's
// self-signed certificate, which the test's own requests accept).
export async function startQirova(extraEnv = {}) {
  const { mkdtempSync, rmSync } = await import('node:fs');
  const os = await import('node:os');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qirova-browser-'));
  const secret = 'browser-test-secret-' + randomBytes(12).toString('hex');
  const env = {
    PATH: process.env.PATH, HOME: process.env.HOME, TMPDIR: os.tmpdir(), TLS_AUTO: 'false', PORT: '0',
    JWT_SECRET: secret, EMAIL_ENABLED: 'false',
    // A lock taken out of order ends the server under test.
    QIROVA_LOCK_ORDER: process.env.QIROVA_LOCK_ORDER || 'abort', ...extraEnv,
  };
  const bin = process.env.QIROVA_BIN || path.join(buildDir, 'qirova');
  const child = spawn(bin, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const port = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('server did not start: ' + out.slice(-2000))), 20000);
    const on = (d) => {
      out += d.toString();
      const line = out.split('\n').find((l) => l.includes('"msg":"server listening"'));
      const m = line && line.match(/"addr":"[^"]*:(\d+)"/);
      if (m) { clearTimeout(t); resolve(Number(m[1])); }
    };
    child.stdout.on('data', on);
    child.stderr.on('data', on);
  });
  // QIROVA_TEST_LOG=<file> keeps the server's output for a failing test's reader.
  if (process.env.QIROVA_TEST_LOG) {
    const fs = await import('node:fs');
    const f = fs.createWriteStream(process.env.QIROVA_TEST_LOG);
    child.stdout.pipe(f);
    child.stderr.pipe(f);
  }
  child.stdout.on('data', () => {});
  child.stderr.on('data', () => {});
  const db = path.join(dir, 'data', 'qiro.db');
  const sql = async (text) => {
    const c = spawn('sqlite3', ['-cmd', '.timeout 5000', db, text], { stdio: ['ignore', 'pipe', 'inherit'] });
    const code = await new Promise((r) => c.on('exit', r));
    if (code !== 0) throw new Error('sqlite3 failed: ' + text);
  };
  const b64 = (s) => Buffer.from(s).toString('base64url');
  const token = (uid) => {
    const now = Date.now();
    const head = b64(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
    const body = b64(JSON.stringify({ sub: uid, exp: Math.floor(now / 1000) + 3600, iat: Math.floor(now / 1000), iat_ms: now }));
    const sig = createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url');
    return `${head}.${body}.${sig}`;
  };
  const tls = env.TLS_AUTO === 'true';
  const url = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  const request = tls ? httpsRequest : (method, u, headers, body) => fetch(u, { method, headers, body })
    .then(async (r) => ({ status: r.status, text: await r.text() }));
  return {
    port, url, dir, token, sql,
    wsUrl: (uid) => `${tls ? 'wss' : 'ws'}://127.0.0.1:${port}/ws?token=${token(uid)}&p=B3`,
    // Every line of the server's log files so far (the live file and its backups).
    async logText() {
      const fs = await import('node:fs');
      const data = path.join(dir, 'data');
      return fs.readdirSync(data).filter((f) => f.startsWith('qiro.log')).sort().reverse()
        .map((f) => fs.readFileSync(path.join(data, f), 'utf8')).join('');
    },
    async user(id, role = 'member') {
      const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
      await sql(`INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, ` +
        `signed_privacy_version, created_at) VALUES ('${id}', 'name-${id}', 'x', 'nick-${id}', '${role}', 'offline', ` +
        `'2026-10-16', '2026-10-16', '${now}')`);
    },
    async call(method, p, uid, body) {
      const r = await request(method, url + p, { authorization: `Bearer ${token(uid)}`, 'content-type': 'application/json' },
        body === undefined ? undefined : JSON.stringify(body));
      let json = null;
      try { json = JSON.parse(r.text); } catch {}
      return { status: r.status, body: json, raw: r.text };
    },
    async stop() {
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 8000);
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      clearTimeout(t);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One HTTPS request to the test's own server on loopback, whose certificate is self-signed.
async function httpsRequest(method, u, headers, body) {
  const https = await import('node:https');
  return new Promise((resolve, reject) => {
    const req = https.request(u, { method, headers, rejectUnauthorized: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A free UDP port on loopback (closed again before it is returned).
export async function freeUdpPort() {
  const dgram = await import('node:dgram');
  const s = dgram.createSocket('udp4');
  await new Promise((r) => s.bind(0, '0.0.0.0', r));
  const p = s.address().port;
  await new Promise((r) => s.close(r));
  return p;
}
