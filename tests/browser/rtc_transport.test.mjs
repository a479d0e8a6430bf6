// The media transport from outside: headless Chromium sends its fake microphone to
// rtc_probe (ICE-lite, DTLS-SRTP), and a UDP client probes the STUN side on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { randomBytes } from 'node:crypto';
import { launchBrowser, startPageServer, Probe, PATIENCE, sdpAttr, bindingRequest, parseStun, sleep, until } from './lib.mjs';

let browser, server, page, probe, offer, answer;

before(async () => {
  browser = await launchBrowser();
  server = await startPageServer();
  page = await browser.newPage();
  await page.goto(server.url);
  probe = new Probe(['recv-audio']);
  offer = (await probe.waitFor((l) => l.offer, PATIENCE, 'offer')).offer;
});

after(async () => {
  await probe?.close();
  await browser?.close();
  server?.close();
});

function stunExchange(sock, port, bytes, timeoutMs = 2000) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => { sock.off('message', on); reject(new Error('no STUN answer')); }, timeoutMs);
    const on = (msg) => { clearTimeout(t); sock.off('message', on); resolve(msg); };
    sock.on('message', on);
    sock.send(bytes, port, '127.0.0.1');
  });
}

test('Chromium connects and its microphone arrives as decrypted Opus', async () => {
  answer = await page.evaluate(async (offerSdp) => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const tr = pc.getTransceivers()[0];
    await tr.sender.replaceTrack(stream.getAudioTracks()[0]);
    tr.direction = 'sendonly';
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  }, offer);
  probe.send({ answer });
  await probe.waitFor((l) => l.event === 'ice' && l.state === 'connected', PATIENCE, 'ICE connected');
  const dtls = await probe.waitFor((l) => l.event === 'dtls' && l.state === 'connected', PATIENCE, 'DTLS connected');
  assert.match(dtls.srtp, /^SRTP_(AEAD_AES_128_GCM|AES128_CM_SHA1_80)$/);
  await probe.waitFor((l) => l.event === 'rtp' && l.pt === 111 && l.packets >= 50, PATIENCE, '50 RTP packets');
  await page.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });
});

test('STUN: 400 without credentials, 401 for an unknown ufrag, success for a valid check', async () => {
  const port = Number(offer.match(/a=candidate:\S+ 1 udp \d+ 127\.0\.0\.1 (\d+) typ host/)[1]);
  const probeUfrag = sdpAttr(offer, 'ice-ufrag');
  const probePwd = sdpAttr(offer, 'ice-pwd');
  const browserUfrag = sdpAttr(answer, 'ice-ufrag');
  const sock = dgram.createSocket('udp4');
  await new Promise((r) => sock.bind(0, '127.0.0.1', r));
  try {
    let r = parseStun(await stunExchange(sock, port, bindingRequest({}).bytes));
    assert.equal(r.type, 0x0111);
    assert.equal(r.errorCode, 400);
    r = parseStun(await stunExchange(sock, port, bindingRequest({ username: `nobody:${browserUfrag}`, key: 'x'.repeat(24) }).bytes));
    assert.equal(r.type, 0x0111);
    assert.equal(r.errorCode, 401);
    const before = probe.lastRtp().packets;
    const req = bindingRequest({ username: `${probeUfrag}:${browserUfrag}`, key: probePwd });
    r = parseStun(await stunExchange(sock, port, req.bytes), probePwd);
    assert.equal(r.type, 0x0101);
    assert.ok(r.tx.equals(req.tx));
    assert.equal(r.xorAddress, '127.0.0.1');
    assert.equal(r.xorPort, sock.address().port);
    assert.equal(r.integrity, true);
    assert.equal(r.fingerprint, true);
    assert.ok(await until(() => probe.lastRtp().packets > before), 'audio keeps flowing');
  } finally {
    sock.close();
  }
});

test('2,000 random datagrams do not stop the session', async () => {
  const port = Number(offer.match(/127\.0\.0\.1 (\d+) typ host/)[1]);
  const sock = dgram.createSocket('udp4');
  await new Promise((r) => sock.bind(0, '127.0.0.1', r));
  const firsts = [0, 1, 2, 3, 20, 22, 23, 63, 128, 144, 191, 200, 255];
  const before = probe.lastRtp().packets;
  for (let i = 0; i < 2000; i++) {
    const b = randomBytes(1 + Math.floor(Math.random() * 600));
    if (i % 2 === 0) b[0] = firsts[i % firsts.length];
    sock.send(b, port, '127.0.0.1');
    if (i % 100 === 99) await sleep(5);
  }
  sock.close();
  assert.ok(await until(() => probe.lastRtp().packets > before), 'RTP count keeps rising');
  assert.equal(probe.child.exitCode, null, 'probe still running');
});

test('closing the page connection is noticed within 7 s', async () => {
  const from = probe.lines.length;
  await page.evaluate(() => window.pc.close());
  await probe.waitFor((l) => l.event === 'connection' && (l.state === 'closed' || l.state === 'disconnected'),
    7000, 'closed or disconnected', from);
});
