// Media sessions from outside: rtc_probe forwards one Chromium page's microphone and camera
// to another page (with feedback both ways), and answers a Chromium offer.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startPageServer, Probe, PATIENCE, sleep, until } from './lib.mjs';

let browser, server;
const probes = [];

async function page() {
  if (!browser) {
    browser = await launchBrowser();
    server = await startPageServer();
  }
  const p = await browser.newPage();
  await p.goto(server.url);
  return p;
}

after(async () => {
  for (const p of probes) await p.close();
  await browser?.close();
  server?.close();
});

function mediaSection(sdp, kind) {
  const parts = sdp.split(/\r\n(?=m=)/);
  return parts.find((p) => p.startsWith(`m=${kind} `));
}

async function statsOf(p) {
  return p.evaluate(async () => {
    const out = { state: window.pc.connectionState, types: [] };
    (await window.pc.getStats()).forEach((s) => {
      out.types.push(`${s.type}:${s.kind || ''}`);
      if (s.type === 'inbound-rtp') out[s.kind] = { packets: s.packetsReceived, frames: s.framesDecoded, nack: s.nackCount };
    });
    return out;
  });
}

// Publisher page A answers the probe's offer with its fake microphone and camera; page B
// answers the forwarded offer. Returns what the test needs.
async function forwardSession(args) {
  const probe = new Probe(['forward', ...args]);
  probes.push(probe);
  const a = await page();
  const b = await page();
  const offerA = (await probe.waitFor((l) => l.to === 'A', PATIENCE, 'offer to A')).offer;
  const answerA = await a.evaluate(async (sdp) => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 320, height: 240 } });
    window.streamId = stream.id;
    for (const tr of pc.getTransceivers()) {
      await tr.sender.replaceTrack(stream.getTracks().find((x) => x.kind === tr.receiver.track.kind));
      tr.sender.setStreams(stream);
      tr.direction = 'sendonly';
    }
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  }, offerA);
  probe.send({ from: 'A', answer: answerA });
  const offerB = (await probe.waitFor((l) => l.to === 'B', PATIENCE, 'offer to B')).offer;
  const answerB = await b.evaluate(async (sdp) => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.streams = [];
    pc.ontrack = (e) => window.streams.push({ kind: e.track.kind, streams: e.streams.map((s) => s.id) });
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  }, offerB);
  probe.send({ from: 'B', answer: answerB });
  return { probe, a, b, offerA, offerB, streamId: await a.evaluate(() => window.streamId) };
}

test('forwarding A to B: offer shape, stream ids, decoding, reports', async () => {
  const { probe, a, b, offerA, offerB, streamId } = await forwardSession([]);
  // 1. The offer to A.
  assert.match(offerA, /^a=ice-lite$/m);
  assert.match(offerA, /^a=extmap:\d+ http:\/\/www\.ietf\.org\/id\/draft-holmer-rmcat-transport-wide-cc-extensions-01$/m);
  const audio = mediaSection(offerA, 'audio');
  assert.match(audio, /^m=audio \d+ UDP\/TLS\/RTP\/SAVPF 111\r?$/m);
  assert.match(audio, /^a=fmtp:111 minptime=10;useinbandfec=1;maxaveragebitrate=128000$/m);
  assert.match(audio, /^a=rtcp-fb:111 transport-cc$/m);
  const video = mediaSection(offerA, 'video');
  assert.match(video, /^m=video \d+ UDP\/TLS\/RTP\/SAVPF 108 102 127 98 100 96 45\r?$/m);
  for (const pt of [108, 102, 127, 98, 100, 96, 45]) {
    const fb = [...video.matchAll(new RegExp(`^a=rtcp-fb:${pt} (.*)$`, 'gm'))].map((m) => m[1].trim());
    assert.deepEqual(fb, ['goog-remb', 'ccm fir', 'nack', 'nack pli', 'transport-cc'], `feedback of ${pt}`);
  }
  assert.match(video, /^a=rtpmap:108 H264\/90000$/m);
  assert.match(video, /^a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f$/m);
  assert.match(video, /^a=fmtp:100 profile-id=2$/m);
  await a.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });

  // 2. B gets A's stream id, decodes video, receives audio; B's video m-line lists only the
  //    variants of the codec A sends.
  const track = await probe.waitFor((l) => l.event === 'track' && l.kind === 'video', PATIENCE, 'video track');
  const sentName = track.codec.split('/')[1];
  const bVideo = mediaSection(offerB, 'video');
  const names = [...bVideo.matchAll(/^a=rtpmap:\d+ ([^/]+)\//gm)].map((m) => m[1]);
  assert.ok(names.length >= 1 && names.every((n) => n === sentName), `only ${sentName}: ${names}`);
  assert.match(bVideo, new RegExp(`^a=msid:${streamId} `, 'm'));
  assert.match(bVideo, /^a=ssrc:\d+ cname:/m);
  await b.waitForFunction(async () => {
    let ok = false;
    (await window.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video' && s.framesDecoded > 0) ok = true; });
    return ok;
  }, null, { timeout: PATIENCE, polling: 250 });
  // Chromium can leave the inbound audio entry out of a report for a moment.
  assert.ok(await until(async () => (await statsOf(b)).audio?.packets > 0), 'B receives audio');
  const streams = await b.evaluate(() => window.streams);
  assert.equal(streams.length, 2);
  for (const s of streams) assert.deepEqual(s.streams, [streamId]);

  // 4. Our receiver reports reach A, our sender reports reach B, transport-cc goes out.
  const shows = (p, type) => until(async () => (await statsOf(p)).types.includes(type));
  assert.ok(await shows(a, 'remote-inbound-rtp:video'), 'A sees our RRs');
  assert.ok(await shows(b, 'remote-outbound-rtp:video'), 'B sees our SRs');
  await probe.waitFor((l) => l.event === 'stats' && l.twcc_sent > 0 && l.rr_sent > 0 && l.sr_sent > 0, PATIENCE, 'reports sent');
  await a.close();
  await b.close();
});

test('5 % loss on the way to B is repaired by NACK', async () => {
  const { probe, a, b } = await forwardSession(['--drop', '5']);
  await b.waitForFunction(async () => {
    let ok = false;
    (await window.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video' && s.nackCount > 0 && s.framesDecoded > 0) ok = true; });
    return ok;
  }, null, { timeout: PATIENCE, polling: 250 });
  // Chromium can leave the inbound video entry out of a report for a moment: read until
  // one is there, then wait until its decoded frames rise past it.
  const frames = async () => (await statsOf(b)).video?.frames;
  let f1, f2;
  assert.ok(await until(async () => (f1 = await frames()) !== undefined), 'B reports its video');
  assert.ok(await until(async () => (f2 = await frames()) > f1), `frames keep rising (${f1} -> ${f2})`);
  await probe.waitFor((l) => l.event === 'stats' && l.retransmitted > 0, PATIENCE, 'retransmissions');
  await a.close();
  await b.close();
});

test('answering a Chromium offer: data channel refused, audio and video arrive', async () => {
  const probe = new Probe(['answer']);
  probes.push(probe);
  const p = await page();
  const offer = await p.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.createDataChannel('chat');
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 320, height: 240 } });
    for (const t of stream.getTracks()) pc.addTransceiver(t, { direction: 'sendonly', streams: [stream] });
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r(); setTimeout(r, 3000); });
    return pc.localDescription.sdp;
  });
  probe.send({ offer });
  const { answer } = await probe.waitFor((l) => l.answer, PATIENCE, 'answer');
  assert.match(answer, /^m=application 0 /m);
  assert.match(answer, /^m=audio 9 /m);
  assert.match(answer, /^m=video 9 /m);
  assert.match(answer, /^a=candidate:/m);
  await p.evaluate(async (sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
  await p.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });
  const first = await probe.waitFor((l) => l.event === 'track' && l.kind === 'video' && l.packets > 0, PATIENCE, 'video track');
  const audio = await probe.waitFor((l) => l.event === 'track' && l.kind === 'audio' && l.packets > 0, PATIENCE, 'audio track');
  assert.equal(audio.codec, 'audio/opus');
  assert.match(first.codec, /^video\//);
  const from = probe.lines.length;
  const later = await probe.waitFor((l) => l.event === 'track' && l.kind === 'video' && l.packets > first.packets, PATIENCE, 'rising', from);
  assert.ok(later.packets > first.packets);
  await p.close();
});
