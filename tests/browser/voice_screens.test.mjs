// Screens and cameras in a voice room from outside: two headless Chromium pages with fake
// devices. A camera reaches everybody; a screen (video and audio on one stream) only the
// members who subscribe, and a subscription asks the sharer for a keyframe.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PATIENCE, sleep, until } from './lib.mjs';
import { clientJoin, waitFrame, frameCount, voiceRoomSetup } from './voice_client.mjs';

let env, pages, srv, channel;

before(async () => {
  env = await voiceRoomSetup(['alice', 'bob', 'carol'], 'Stage');
  ({ srv, pages, channel } = env);
});

after(async () => {
  await env?.close();
});

// The latest VOICE_TRACK_MAP after frame index `from` that passes `check` (polled).
async function untilMap(page, from, check, what) {
  for (const end = Date.now() + PATIENCE; Date.now() < end;) {
    const maps = await page.evaluate((k) => window.frames.slice(k).filter((f) => f.op === 'VOICE_TRACK_MAP').map((f) => f.d.tracks), from);
    const hit = maps.reverse().find(check);
    if (hit) return hit;
    await sleep(250);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function pliCount(page) {
  return page.evaluate(async () => {
    let n = 0;
    (await window.pc.getStats()).forEach((s) => { if (s.type === 'outbound-rtp' && s.kind === 'video') n += s.pliCount || 0; });
    return n;
  });
}

test('cameras reach everybody, screens only subscribers, with keyframes on demand', async () => {
  const { alice, bob } = pages;
  await clientJoin(alice, srv.wsUrl('alice'), channel, 'a');
  await waitFrame(alice, (f) => f.op === 'VOICE_JOINED');
  await clientJoin(bob, srv.wsUrl('bob'), channel, 'b');
  await waitFrame(bob, (f) => f.op === 'VOICE_JOINED');
  for (const p of [alice, bob]) await p.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });

  // Camera: bob receives it without subscribing.
  let mark = await frameCount(bob);
  const camId = await alice.evaluate(async (ch) => {
    const cam = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 } });
    window.publish('video', cam.getVideoTracks()[0], cam);
    window.sendOp('CAMERA_START', { channel_id: ch, stream_id: cam.id });
    return cam.id;
  }, channel);
  let tracks = await untilMap(bob, mark, (t) => t[camId], 'track map with the camera');
  assert.equal(tracks[camId]?.content, 'camera', JSON.stringify(tracks));
  assert.equal(tracks[camId].user_id, 'alice');
  assert.equal(tracks[camId].kind, 'video');
  await bob.waitForFunction(async (id) => {
    for (const v of document.querySelectorAll('video')) if (v.srcObject?.id === id && v.videoWidth > 0) return true;
    return false;
  }, camId, { timeout: PATIENCE, polling: 250 });

  // Camera stop: bob (no subscription) loses it with his next offer.
  mark = await frameCount(bob);
  await alice.evaluate((ch) => window.sendOp('CAMERA_STOP', { channel_id: ch }), channel);
  const afterStop = await waitFrame(bob, (f) => f.op === 'VOICE_OFFER', PATIENCE, 'offer after camera stop', mark);
  assert.ok(!afterStop.d.sdp.sdp.includes(`msid:${camId} `), 'the camera is gone from bob\'s offer');

  // Screen: nothing reaches bob until he subscribes.
  mark = await frameCount(alice);
  const screenId = await alice.evaluate(async (ch) => {
    const s = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 640, height: 360 } });
    window.publish('video', s.getVideoTracks()[0], s);
    window.publish('audio', s.getAudioTracks()[0], s);
    window.sendOp('SCREEN_START', { channel_id: ch });
    return s.id;
  }, channel);
  await waitFrame(alice, (f) => f.op === 'SCREEN_STARTED', PATIENCE, 'SCREEN_STARTED', mark);
  await sleep(2500);
  const early = await bob.evaluate((id) => window.received.filter((r) => r.streams.includes(id)).length, screenId);
  assert.equal(early, 0, 'no screen track before the subscription');

  const plisBefore = await pliCount(alice);
  mark = await frameCount(bob);
  await bob.evaluate((ch) => window.sendOp('SCREEN_SUBSCRIBE', { channel_id: ch, target_user_id: 'alice' }), channel);
  tracks = await untilMap(bob, mark, (t) => t[screenId], 'track map with the screen');
  const entry = tracks[screenId];
  assert.ok(entry, JSON.stringify(tracks));
  assert.equal(entry.user_id, 'alice');
  assert.equal(entry.kind, 'video');
  assert.equal(entry.content, 'screen');
  assert.match(entry.codec, /^video\//);
  assert.equal(entry.has_audio, true);
  await bob.waitForFunction(async (id) => {
    for (const v of document.querySelectorAll('video')) if (v.srcObject?.id === id && v.videoWidth > 0) return true;
    return false;
  }, screenId, { timeout: PATIENCE, polling: 250 });
  assert.ok(await until(async () => (await pliCount(alice)) > plisBefore), 'the subscription asked alice for a keyframe');

  // Unsubscribe: the screen leaves bob's next offer.
  mark = await frameCount(bob);
  await bob.evaluate((ch) => window.sendOp('SCREEN_UNSUBSCRIBE', { channel_id: ch, target_user_id: 'alice' }), channel);
  const offer = await waitFrame(bob, (f) => f.op === 'VOICE_OFFER', PATIENCE, 'offer after unsubscribe', mark);
  assert.ok(!offer.d.sdp.sdp.includes(`msid:${screenId} `), 'the screen is gone from bob\'s offer');

  // Subscribed again, then the share stops: bob's map loses the screen for good.
  mark = await frameCount(bob);
  await bob.evaluate((ch) => window.sendOp('SCREEN_SUBSCRIBE', { channel_id: ch, target_user_id: 'alice' }), channel);
  await untilMap(bob, mark, (t) => t[screenId], 'screen again');
  mark = await frameCount(bob);
  const aliceMark = await frameCount(alice);
  await alice.evaluate((ch) => window.sendOp('SCREEN_STOP', { channel_id: ch }), channel);
  await waitFrame(alice, (f) => f.op === 'SCREEN_STOPPED', PATIENCE, 'SCREEN_STOPPED', aliceMark);
  tracks = await untilMap(bob, mark, (t) => !t[screenId], 'map after the stop');
  assert.ok(!tracks[screenId], JSON.stringify(tracks));
});

// Carol's first offer is still unanswered when she starts a screen share and then a camera:
// both starts wait for the answer, and each gets its own receive m-line then, so alice (who
// subscribes to the screen) decodes both.
test('a camera started while a screen start is deferred gets its own m-line', async () => {
  const { alice, carol } = pages;
  await carol.evaluate(() => { window.answerGate = new Promise((r) => { window.openGate = r; }); });
  await clientJoin(carol, srv.wsUrl('carol'), channel, 'c');
  await waitFrame(carol, (f) => f.op === 'VOICE_OFFER', PATIENCE, 'carol\'s first offer');
  let mark = await frameCount(alice);
  const ids = await carol.evaluate(async (ch) => {
    const screen = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 640, height: 360 } });
    const cam = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 } });
    window.publish('video', screen.getVideoTracks()[0], screen);
    window.publish('audio', screen.getAudioTracks()[0], screen);
    window.publish('video', cam.getVideoTracks()[0], cam);
    window.sendOp('SCREEN_START', { channel_id: ch });
    window.sendOp('CAMERA_START', { channel_id: ch, stream_id: cam.id });
    return { screen: screen.id, cam: cam.id };
  }, channel);
  await waitFrame(carol, (f) => f.op === 'SCREEN_STARTED', PATIENCE, 'SCREEN_STARTED');
  await waitFrame(alice, (f) => f.op === 'CAMERA_STATE' && f.d.user_id === 'carol', PATIENCE, 'CAMERA_STATE', mark);
  const offersBefore = await carol.evaluate(() => window.frames.filter((f) => f.op === 'VOICE_OFFER').length);
  assert.equal(offersBefore, 1, 'the starts were deferred behind the first offer');
  await carol.evaluate(() => { window.answerGate = null; window.openGate(); });

  // The renegotiation offers carol one receive video m-line per deferred start.
  await carol.waitForFunction(() => window.frames.filter((f) => f.op === 'VOICE_OFFER').length >= 2, null, { timeout: PATIENCE });
  const next = await carol.evaluate(() => window.frames.filter((f) => f.op === 'VOICE_OFFER')[1].d.sdp.sdp);
  const recvVideo = next.split(/\r\n(?=m=)/).filter((sec) => sec.startsWith('m=video') && /^a=recvonly$/m.test(sec));
  assert.ok(recvVideo.length >= 2, `screen and camera each have a receive m-line:\n${next}`);
  await carol.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });

  mark = await frameCount(alice);
  await alice.evaluate((ch) => window.sendOp('SCREEN_SUBSCRIBE', { channel_id: ch, target_user_id: 'carol' }), channel);
  const tracks = await untilMap(alice, mark, (t) => t[ids.screen] && t[ids.cam], 'track map with carol\'s screen and camera');
  assert.equal(tracks[ids.cam].content, 'camera', JSON.stringify(tracks));
  assert.equal(tracks[ids.screen].content, 'screen', JSON.stringify(tracks));
  for (const [what, id] of [['camera', ids.cam], ['screen', ids.screen]]) {
    await alice.waitForFunction(async (id) => {
      for (const v of document.querySelectorAll('video')) if (v.srcObject?.id === id && v.videoWidth > 0) return true;
      return false;
    }, id, { timeout: PATIENCE, polling: 250 }).catch(() => { throw new Error(`alice never decoded carol's ${what}`); });
  }
});
