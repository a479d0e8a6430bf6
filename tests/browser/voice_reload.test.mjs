// A member reloads the page and rejoins inside the grace: both members keep hearing and seeing
// each other long after, and no track of the member who stayed is given up. The server runs in
// its default TLS mode (HTTPS and wss with its self-signed certificate); microphones and
// cameras come from Chromium's fake devices.
// The suite's run reloads once and looks 40 s later, past the run of failed writes after which
// a forwarded track used to be dropped (30 s of audio). QIROVA_VOICE_RELOADS=N adds a look at
// 70 s and then N more reloads of either page at random moments about 35 s apart (a long run
// by hand).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PATIENCE, sleep, until } from './lib.mjs';
import { clientJoin, waitFrame, voiceRoomSetup } from './voice_client.mjs';

const EXTRA_RELOADS = Number(process.env.QIROVA_VOICE_RELOADS || 0);

let env, pages, srv, channel;
const attempts = { alice: 0, bob: 0 };

before(async () => {
  env = await voiceRoomSetup(['alice', 'bob'], 'Reloads', {
    env: { TLS_AUTO: 'true', TLS_PORT: '0' },
    browserArgs: ['--ignore-certificate-errors'],
  });
  ({ srv, pages, channel } = env);
});

after(async () => {
  await env?.close();
});

// Joins with the microphone, then turns the camera on.
async function joinWithCamera(who) {
  const page = pages[who];
  const attempt = `${who}-${++attempts[who]}`;
  await clientJoin(page, srv.wsUrl(who), channel, attempt);
  // The page's frames start empty with every join.
  const joined = await waitFrame(page, (f) => f.op === 'VOICE_JOINED', PATIENCE, `VOICE_JOINED ${attempt}`);
  assert.equal(joined.d.attempt_id, attempt);
  await page.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });
  await page.evaluate(async (ch) => {
    const cam = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 } });
    window.publish('video', cam.getVideoTracks()[0], cam);
    window.sendOp('CAMERA_START', { channel_id: ch, stream_id: cam.id });
  }, channel);
}

// Inbound streams of the page: id -> kind, packets, bytes, decoded frames.
async function inbound(page) {
  return page.evaluate(async () => {
    const out = {};
    (await window.pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp')
        out[s.id] = { kind: s.kind, packets: s.packetsReceived || 0, bytes: s.bytesReceived || 0, frames: s.framesDecoded || 0 };
    });
    return out;
  });
}

// What arrived since `base`, per kind: streams renegotiated away drop out of the sum instead of
// pulling it down.
function growth(base, now) {
  const g = { audio: { packets: 0, bytes: 0 }, video: { packets: 0, bytes: 0, frames: 0 } };
  for (const [id, s] of Object.entries(now)) {
    const b = base[id] || { packets: 0, bytes: 0, frames: 0 };
    const k = g[s.kind];
    if (!k) continue;
    k.packets += Math.max(0, s.packets - b.packets);
    k.bytes += Math.max(0, s.bytes - b.bytes);
    if (s.kind === 'video') k.frames += Math.max(0, s.frames - b.frames);
  }
  return g;
}

// The page hears and sees the other member: inbound audio and video packets, bytes and
// decoded frames keep growing.
async function receivesBoth(who) {
  const page = pages[who];
  const base = await inbound(page);
  let g;
  const ok = await until(async () => {
    g = growth(base, await inbound(page));
    return g.audio.packets > 50 && g.audio.bytes > 0 && g.video.packets > 20 && g.video.bytes > 0 && g.video.frames > 5;
  });
  assert.ok(ok, `${who} hears and sees the other member: grew by ${JSON.stringify(g)}`);
}

async function bothReceiveBoth(when) {
  for (const who of ['alice', 'bob']) {
    await receivesBoth(who).catch((e) => { throw new Error(`${when}: ${e.message}`); });
  }
  const given = (await srv.logText()).split('\n').filter((l) => l.includes('write failed persistently'));
  assert.deepEqual(given, [], `${when}: a forwarded track was given up`);
}

async function reload(who) {
  await pages[who].reload();
  const at = Date.now();
  await joinWithCamera(who);
  return at;
}

async function untilTime(t) {
  const left = t - Date.now();
  if (left > 0) await sleep(left);
}

test('after a reload both members keep hearing and seeing each other', async () => {
  await joinWithCamera('alice');
  await joinWithCamera('bob');
  await bothReceiveBoth('before any reload');

  let at = await reload('alice');
  await bothReceiveBoth('right after the reload');
  await untilTime(at + 40000);
  await bothReceiveBoth('40 s after the reload');
  if (!EXTRA_RELOADS) return;
  await untilTime(at + 70000);
  await bothReceiveBoth('70 s after the reload');

  // Reloads of a random page, each 35 to 40 s after the one before, with a look just before
  // the next; the last one is watched for 70 s.
  let label = 'the first reload';
  for (let i = 1; i <= EXTRA_RELOADS; ++i) {
    if (i > 1) {
      await untilTime(at + 33000);
      await bothReceiveBoth(`33 s after ${label}`);
    }
    await sleep(2000 + Math.floor(Math.random() * 5000));
    const who = Math.random() < 0.5 ? 'alice' : 'bob';
    at = await reload(who);
    label = `reload ${i + 1} (${who})`;
  }
  await untilTime(at + 40000);
  await bothReceiveBoth(`40 s after ${label}`);
  await untilTime(at + 70000);
  await bothReceiveBoth(`70 s after ${label}`);
});
