// The client side of a voice room, run inside a Chromium page: it answers every VOICE_OFFER,
// puts what it publishes on the m-lines the server offers to receive (the microphone first,
// then screens and cameras in the order their starts were sent), plays what arrives, and keeps
// every frame in window.frames. window.sendOp(op, d) sends, window.publish(kind, tracks, stream)
// queues tracks for the next receive m-lines; while window.answerGate (a promise) is pending,
// offers wait unanswered.

import { PATIENCE } from './lib.mjs';

// `rtcConfig` is the page's RTCPeerConnection configuration (ICE servers, transport policy).
export async function clientJoin(page, wsUrl, room, attempt, rtcConfig = {}) {
  await page.evaluate(async ({ wsUrl, room, attempt, rtcConfig }) => {
    window.frames = [];
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
    window.streamId = mic.id;
    const pools = { audio: [{ track: mic.getAudioTracks()[0], stream: mic }], video: [] };
    window.publish = (kind, track, stream) => pools[kind].push({ track, stream });
    const assigned = new Set();
    const pc = new RTCPeerConnection(rtcConfig);
    window.pc = pc;
    window.received = [];
    pc.ontrack = (e) => {
      window.received.push({ kind: e.track.kind, streams: e.streams.map((s) => s.id) });
      const el = document.createElement(e.track.kind === 'video' ? 'video' : 'audio');
      el.autoplay = true;
      el.muted = e.track.kind === 'video';
      el.srcObject = e.streams[0] || new MediaStream([e.track]);
      el.play().catch(() => {});
      document.body.appendChild(el);
    };
    const ws = new WebSocket(wsUrl);
    const send = (op, d) => ws.send(JSON.stringify({ v: 1, op, d }));
    window.sendOp = send;
    // mid -> the server's direction for that m-line
    const directions = (sdp) => {
      const out = {};
      for (const sec of sdp.split(/\r\n(?=m=)/).slice(1)) {
        const mid = (sec.match(/^a=mid:(.*)$/m) || [])[1];
        const dir = (sec.match(/^a=(sendrecv|sendonly|recvonly|inactive)$/m) || [])[1];
        if (mid !== undefined) out[mid.trim()] = dir;
      }
      return out;
    };
    let chain = Promise.resolve();
    const onOffer = async (f) => {
      // A test may hold answers back (window.answerGate) to keep an offer outstanding.
      if (window.answerGate) await window.answerGate;
      await pc.setRemoteDescription(f.d.sdp);
      const dirs = directions(f.d.sdp.sdp);
      for (const t of pc.getTransceivers()) {
        const serverReceives = dirs[t.mid] === 'recvonly' || dirs[t.mid] === 'sendrecv';
        if (!serverReceives || assigned.has(t.mid)) continue;
        const next = pools[t.receiver.track.kind].shift();
        if (!next) continue;
        assigned.add(t.mid);
        await t.sender.replaceTrack(next.track);
        t.sender.setStreams(next.stream);
        t.direction = dirs[t.mid] === 'sendrecv' ? 'sendrecv' : 'sendonly';
      }
      for (const t of pc.getTransceivers())
        if (assigned.has(t.mid) && dirs[t.mid] === 'sendrecv') t.direction = 'sendrecv';
      await pc.setLocalDescription(await pc.createAnswer());
      send('VOICE_ANSWER', { channel_id: f.d.channel_id, sdp: { type: 'answer', sdp: pc.localDescription.sdp } });
    };
    await new Promise((resolve) => {
      ws.onmessage = (ev) => {
        for (const line of ev.data.split('\n')) {
          if (!line) continue;
          const f = JSON.parse(line);
          window.frames.push(f);
          if (f.op === 'READY') resolve();
          if (f.op === 'VOICE_OFFER') chain = chain.then(() => onOffer(f)).catch((e) => window.frames.push({ op: 'CLIENT_ERROR', d: String(e) }));
          if (f.op === 'VOICE_ICE') chain = chain.then(() => pc.addIceCandidate(f.d.candidate).catch(() => {}));
        }
      };
    });
    send('VOICE_JOIN', { channel_id: room, attempt_id: attempt });
  }, { wsUrl, room, attempt, rtcConfig });
}

// The first frame (in arrival order) the predicate accepts; `from` skips earlier frames.
export async function waitFrame(page, pred, timeout = PATIENCE, what = 'frame', from = 0) {
  const h = await page.waitForFunction(({ src, from }) => window.frames.slice(from).find(eval(src)),
    { src: `(${pred.toString()})`, from }, { timeout, polling: 100 })
    .catch(() => { throw new Error(`timed out waiting for ${what}`); });
  return h.jsonValue();
}

export async function frameCount(page) {
  return page.evaluate(() => window.frames.length);
}

export async function inboundStats(page) {
  return page.evaluate(async () => {
    const out = { audio: { packets: 0, energy: 0 }, video: { packets: 0, frames: 0 } };
    (await window.pc.getStats()).forEach((s) => {
      if (s.type !== 'inbound-rtp') return;
      if (s.kind === 'audio') {
        out.audio.packets += s.packetsReceived || 0;
        out.audio.energy += s.totalAudioEnergy || 0;
      } else {
        out.video.packets += s.packetsReceived || 0;
        out.video.frames += s.framesDecoded || 0;
      }
    });
    return out;
  });
}

// A server with a media port, an owner "alice" and members, one voice channel, a browser and
// one page per user. `close()` ends them all. `opts.env` adds server settings, `opts.browserArgs`
// Chromium switches.
export async function voiceRoomSetup(users, channelName, opts = {}) {
  const { launchBrowser, startPageServer, startQirova, freeUdpPort } = await import('./lib.mjs');
  const srv = await startQirova({ VOICE_UDP_PORT: String(await freeUdpPort()), STUN_SERVER: '127.0.0.1', ...opts.env });
  await srv.user(users[0], 'owner');
  for (const u of users.slice(1)) await srv.user(u);
  const r = await srv.call('POST', '/api/channels', users[0], { name: channelName, type: 'voice' });
  if (r.status !== 201) throw new Error(`channel not created: ${r.raw}`);
  const browser = await launchBrowser(opts.browserArgs);
  const server = await startPageServer();
  const pages = {};
  for (const who of users) {
    pages[who] = await browser.newPage();
    await pages[who].goto(server.url);
  }
  return {
    srv, browser, pages, channel: r.body.channel.id,
    async close() {
      await browser.close();
      server.close();
      await srv.stop();
    },
  };
}

// A gateway session that only listens (frames in window.frames): a user who sees rooms
// without joining them.
export async function clientWatch(page, wsUrl) {
  await page.evaluate(async (wsUrl) => {
    window.frames = [];
    const ws = new WebSocket(wsUrl);
    window.sendOp = (op, d) => ws.send(JSON.stringify({ v: 1, op, d }));
    await new Promise((resolve) => {
      ws.onmessage = (ev) => {
        for (const line of ev.data.split('\n')) {
          if (!line) continue;
          const f = JSON.parse(line);
          window.frames.push(f);
          if (f.op === 'READY') resolve();
        }
      };
    });
  }, wsUrl);
}

// A publishing page: fake camera and microphone sent on send-only transceivers, a data
// channel besides, and a non-trickle offer (gathering finished). Returns the offer.
export async function publisherOffer(page) {
  return page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.createDataChannel('meta');
    const s = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 640, height: 360 } });
    window.streamId = s.id;
    for (const t of s.getTracks()) pc.addTransceiver(t, { direction: 'sendonly', streams: [s] });
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((r) => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
      setTimeout(r, 5000);
    });
    return pc.localDescription.sdp;
  });
}

// The WHIP client: the page's own fetch posts its offer and applies the answer on 201.
export async function whipPush(page, url, token) {
  await publisherOffer(page);
  return page.evaluate(async ({ url, token }) => {
    const r = await fetch(url, {
      method: 'POST', body: window.pc.localDescription.sdp,
      headers: { 'Content-Type': 'application/sdp', Authorization: `Bearer ${token}` },
    });
    const body = await r.text();
    const out = { status: r.status, location: r.headers.get('location'), contentType: r.headers.get('content-type'), body };
    if (r.status === 201) await window.pc.setRemoteDescription({ type: 'answer', sdp: body });
    return out;
  }, { url, token });
}

export async function connectionState(page) {
  return page.evaluate(() => window.pc.connectionState);
}
