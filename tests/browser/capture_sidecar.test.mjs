// Capture sidecars from outside: alice is in a voice room through one Chromium page; a second
// page plays her sidecar (her token, a fake camera stream as the screen, with fake audio) and
// its offer is posted like a native program would; bob in the room subscribes to her screen;
// carol sees the room without joining it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PATIENCE, sleep, until } from './lib.mjs';
import { clientJoin, clientWatch, waitFrame, frameCount, voiceRoomSetup, publisherOffer, connectionState } from './voice_client.mjs';

let env, pages, srv, channel;

before(async () => {
  env = await voiceRoomSetup(['alice', 'bob', 'carol', 'side1', 'side2'], 'Desk');
  ({ srv, pages, channel } = env);
});

after(async () => {
  await env?.close();
});

// The sidecar: the page makes the offer, the post goes out from here (no page origin), and
// the page applies the answer.
async function sidecar(page, contentType) {
  const offer = await publisherOffer(page);
  const headers = { authorization: `Bearer ${srv.token('alice')}` };
  if (contentType) headers['content-type'] = contentType;
  const r = await fetch(`${srv.url}/api/capture/screen/${channel}`, { method: 'POST', headers, body: Buffer.from(offer) });
  const out = { status: r.status, location: r.headers.get('location'), contentType: r.headers.get('content-type'), body: await r.text() };
  if (out.status === 201) await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), out.body);
  return out;
}

const count = (page, from, pred) =>
  page.evaluate(({ from, src }) => window.frames.slice(from).filter(eval(src)).length, { from, src: `(${pred.toString()})` });

// The latest track map after `from`.
async function lastMap(page, from) {
  return page.evaluate((k) => window.frames.slice(k).filter((f) => f.op === 'VOICE_TRACK_MAP').map((f) => f.d.tracks).pop(), from);
}

async function decodes(page, streamId) {
  await page.waitForFunction(async (id) => {
    for (const v of document.querySelectorAll('video')) if (v.srcObject?.id === id && v.videoWidth > 0) return true;
    return false;
  }, streamId, { timeout: PATIENCE, polling: 250 });
}

const screenVideosOfAlice = (tracks) =>
  Object.entries(tracks || {}).filter(([, t]) => t.user_id === 'alice' && t.kind === 'video' && t.content === 'screen');

test('a sidecar shares a member\'s screen: announced once, watched, stopped, replaced, ended by the leave', async () => {
  const { alice, bob, carol, side1, side2 } = pages;
  await clientJoin(alice, srv.wsUrl('alice'), channel, 'a');
  await waitFrame(alice, (f) => f.op === 'VOICE_JOINED');
  await clientJoin(bob, srv.wsUrl('bob'), channel, 'b');
  await waitFrame(bob, (f) => f.op === 'VOICE_JOINED');
  for (const p of [alice, bob]) await p.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });
  await clientWatch(carol, srv.wsUrl('carol'));

  // Start.
  let aMark = await frameCount(alice);
  let cMark = await frameCount(carol);
  const first = await sidecar(side1, 'application/sdp');
  assert.equal(first.status, 201, first.body);
  assert.equal(first.contentType, 'application/sdp');
  assert.match(first.location, new RegExp(`^/api/capture/screen/${channel}/[0-9a-f-]{36}$`));
  await side1.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });

  // Announced once, although the sidecar sends video and audio.
  const started = await waitFrame(alice, (f) => f.op === 'SCREEN_STARTED', PATIENCE, 'SCREEN_STARTED', aMark);
  assert.deepEqual(started.d, { channel_id: channel, user_id: 'alice', source: 'sidecar' });
  await waitFrame(carol, (f) => f.op === 'SCREEN_STATE' && f.d.action === 'start', PATIENCE, 'SCREEN_STATE start', cMark);
  await sleep(2000);
  assert.equal(await count(alice, aMark, (f) => f.op === 'SCREEN_STARTED'), 1);
  assert.equal(await count(carol, cMark, (f) => f.op === 'SCREEN_STATE' && f.d.user_id === 'alice' && f.d.action === 'start'), 1);

  // Watching.
  const screen1 = await side1.evaluate(() => window.streamId);
  let bMark = await frameCount(bob);
  await bob.evaluate((ch) => window.sendOp('SCREEN_SUBSCRIBE', { channel_id: ch, target_user_id: 'alice' }), channel);
  await bob.waitForFunction(({ k, id }) => window.frames.slice(k).some((f) => f.op === 'VOICE_TRACK_MAP' && f.d.tracks[id]), { k: bMark, id: screen1 }, { timeout: PATIENCE });
  const map1 = await lastMap(bob, bMark);
  assert.deepEqual({ user_id: map1[screen1].user_id, kind: map1[screen1].kind, content: map1[screen1].content }, { user_id: 'alice', kind: 'video', content: 'screen' });
  await decodes(bob, screen1);

  // Stop by DELETE with made-up ids.
  aMark = await frameCount(alice);
  cMark = await frameCount(carol);
  bMark = await frameCount(bob);
  const del = await fetch(`${srv.url}/api/capture/screen/x/y`, { method: 'DELETE', headers: { authorization: `Bearer ${srv.token('alice')}` } });
  assert.equal(del.status, 204);
  const stopped = await waitFrame(alice, (f) => f.op === 'SCREEN_STOPPED', PATIENCE, 'SCREEN_STOPPED', aMark);
  assert.deepEqual(stopped.d, { channel_id: channel, user_id: 'alice', source: 'sidecar' });
  await waitFrame(carol, (f) => f.op === 'SCREEN_STATE' && f.d.action === 'stop', PATIENCE, 'SCREEN_STATE stop', cMark);
  const offer = await waitFrame(bob, (f) => f.op === 'VOICE_OFFER', PATIENCE, 'offer after the stop', bMark);
  assert.ok(!offer.d.sdp.sdp.includes(`msid:${screen1} `), 'the screen left bob\'s offer');
  await side1.waitForFunction(() => window.pc.connectionState !== 'connected', null, { timeout: PATIENCE });
  await sleep(1500);
  assert.equal(await count(alice, aMark, (f) => f.op === 'SCREEN_STOPPED'), 1);
  assert.equal(await count(carol, cMark, (f) => f.op === 'SCREEN_STATE' && f.d.action === 'stop'), 1);

  // Replace: a sidecar runs, a second offer without Content-Type takes its place.
  await side1.evaluate(() => window.pc.close());
  const again = await sidecar(side1, 'application/sdp');
  assert.equal(again.status, 201, again.body);
  await side1.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });
  const screenA = await side1.evaluate(() => window.streamId);
  const repl = await sidecar(side2, null);
  assert.equal(repl.status, 201, repl.body);
  await side2.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });
  await side1.waitForFunction(() => window.pc.connectionState !== 'connected', null, { timeout: PATIENCE });
  const screenB = await side2.evaluate(() => window.streamId);
  bMark = await frameCount(bob);
  await bob.evaluate((ch) => window.sendOp('SCREEN_SUBSCRIBE', { channel_id: ch, target_user_id: 'alice' }), channel);
  await decodes(bob, screenB);
  // The maps settle on the replacement alone (the first's removal may come in a later map).
  let map2;
  await until(async () => {
    map2 = await lastMap(bob, bMark);
    const v = screenVideosOfAlice(map2);
    return v.length === 1 && v[0][0] === screenB && !map2[screenA];
  });
  const videos = screenVideosOfAlice(map2);
  assert.deepEqual(videos.map(([sid]) => sid), [screenB], JSON.stringify(map2));
  assert.ok(!map2[screenA]);

  // Leave: the sidecar closes and carol hears of the stop.
  cMark = await frameCount(carol);
  await alice.evaluate((ch) => window.sendOp('VOICE_LEAVE', { channel_id: ch }), channel);
  await waitFrame(carol, (f) => f.op === 'SCREEN_STATE' && f.d.user_id === 'alice' && f.d.action === 'stop', PATIENCE, 'SCREEN_STATE stop on leave', cMark);
  await side2.waitForFunction(() => window.pc.connectionState !== 'connected', null, { timeout: PATIENCE });
  assert.notEqual(await connectionState(side2), 'connected');
});
