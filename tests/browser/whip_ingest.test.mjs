// Stream ingest from outside: a Chromium page is the WHIP client (fake camera and
// microphone, a non-trickle offer posted with fetch), a member in the room watches the push
// through a screen subscription, a user who only sees the room follows its status, and the
// push ends by DELETE and by a token regeneration.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PATIENCE, sleep, until } from './lib.mjs';
import { clientJoin, clientWatch, waitFrame, frameCount, voiceRoomSetup, whipPush, connectionState } from './voice_client.mjs';

let env, pages, srv, channel;
const token = '3f1c2a9e-5b7d-4e21-9c4f-0a6b8d2e7f13';

before(async () => {
  env = await voiceRoomSetup(['alice', 'bob', 'carol', 'obs'], 'Broadcast');
  ({ srv, pages, channel } = env);
  await srv.sql(`INSERT INTO channel_settings (channel_id, key, value) VALUES ('${channel}', 'whip_enabled', 'true'), ` +
    `('${channel}', 'whip_token', '${token}'), ('${channel}', 'whip_display_name', 'Main cam')`);
});

after(async () => {
  await env?.close();
});

// Predicates run inside the page: no captured variables.
const whipStatus = (streaming) => (streaming
  ? (f) => f.op === 'WHIP_STATUS' && f.d.streaming === true
  : (f) => f.op === 'WHIP_STATUS' && f.d.streaming === false);

async function decodedFrames(page) {
  return page.evaluate(async () => {
    let n = 0;
    (await window.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n += s.framesDecoded || 0; });
    return n;
  });
}

test('a push is announced, watched by a subscriber, ended by DELETE and by a new token', async () => {
  const { alice, bob, carol, obs } = pages;
  const publisher = `whip-${channel}`;
  await clientJoin(bob, srv.wsUrl('bob'), channel, 'b');
  await waitFrame(bob, (f) => f.op === 'VOICE_JOINED');
  await bob.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });
  await clientWatch(carol, srv.wsUrl('carol'));

  // Push.
  let bobMark = await frameCount(bob);
  let carolMark = await frameCount(carol);
  const push = await whipPush(obs, `${srv.url}/whip/${channel}`, token);
  assert.equal(push.status, 201, push.body);
  assert.equal(push.contentType, 'application/sdp');
  assert.match(push.location, new RegExp(`^/whip/${channel}/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$`));
  assert.match(push.body, /^m=application 0 /m);
  await obs.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });
  for (const [page, mark] of [[bob, bobMark], [carol, carolMark]]) {
    const st = await waitFrame(page, whipStatus(true), PATIENCE, 'WHIP_STATUS true', mark);
    assert.deepEqual(st.d, { channel_id: channel, user_id: publisher, streaming: true, source: 'whip', display_name: 'Main cam' });
  }
  const second = await fetch(`${srv.url}/whip/${channel}`, {
    method: 'POST', body: 'v=0\r\n', headers: { 'content-type': 'application/sdp', authorization: `Bearer ${token}` },
  });
  assert.equal(second.status, 409);
  assert.equal(await second.text(), 'Another WHIP session is already active for this channel');

  // Watching: bob subscribes to the publisher id and decodes the pushed video.
  const streamId = await obs.evaluate(() => window.streamId);
  await bob.evaluate(({ ch, pub }) => window.sendOp('SCREEN_SUBSCRIBE', { channel_id: ch, target_user_id: pub }), { ch: channel, pub: publisher });
  await bob.waitForFunction(async (id) => {
    for (const v of document.querySelectorAll('video')) if (v.srcObject?.id === id && v.videoWidth > 0) return true;
    return false;
  }, streamId, { timeout: PATIENCE, polling: 250 });
  const f1 = await decodedFrames(bob);
  assert.ok(await until(async () => (await decodedFrames(bob)) > f1), 'frames keep arriving');

  // The debug snapshot lists the push's tracks under the publisher id (alice holds manage_system).
  await clientWatch(alice, srv.wsUrl('alice'));
  await alice.evaluate((ch) => window.sendOp('VOICE_DEBUG_REQ', { channel_id: ch }), channel);
  const dbg = await waitFrame(alice, (f) => f.op === 'VOICE_DEBUG', PATIENCE, 'VOICE_DEBUG');
  const tracks = dbg.d.rooms[0].tracks.filter((t) => t.owner_id === publisher);
  assert.deepEqual(tracks.map((t) => t.kind).sort(), ['audio', 'video'], JSON.stringify(dbg.d));
  assert.ok(tracks.every((t) => t.id.startsWith(`${publisher}:`) && t.packet_count > 0));

  // End by DELETE: streaming false to the room and its viewers; a new push then succeeds.
  bobMark = await frameCount(bob);
  carolMark = await frameCount(carol);
  const wrong = await fetch(srv.url + push.location, { method: 'DELETE', headers: { authorization: 'Bearer nope' } });
  assert.equal(wrong.status, 401);
  const del = await fetch(srv.url + push.location, { method: 'DELETE', headers: { authorization: `Bearer ${token}` } });
  assert.equal(del.status, 204);
  for (const page of [bob, carol]) {
    const st = await waitFrame(page, whipStatus(false), PATIENCE, 'WHIP_STATUS false', page === bob ? bobMark : carolMark);
    assert.equal(st.d.display_name, 'Main cam');
  }
  await obs.waitForFunction(() => window.pc.connectionState !== 'connected', null, { timeout: PATIENCE });

  bobMark = await frameCount(bob);
  const again = await whipPush(obs, `${srv.url}/whip/${channel}`, token);
  assert.equal(again.status, 201, again.body);
  await waitFrame(bob, whipStatus(true), PATIENCE, 'WHIP_STATUS true again', bobMark);
  // The subscription outlived the first push: the new one reaches bob without a new subscribe.
  const streamId2 = await obs.evaluate(() => window.streamId);
  await bob.waitForFunction(async (id) => {
    for (const v of document.querySelectorAll('video')) if (v.srcObject?.id === id && v.videoWidth > 0) return true;
    return false;
  }, streamId2, { timeout: PATIENCE, polling: 250 });

  // A new token ends the live push, and the old one is refused from then on.
  bobMark = await frameCount(bob);
  const regen = await srv.call('POST', `/api/channels/${channel}/whip-token`, 'alice');
  assert.equal(regen.status, 200);
  await waitFrame(bob, whipStatus(false), PATIENCE, 'WHIP_STATUS false after the new token', bobMark);
  await obs.waitForFunction(() => window.pc.connectionState !== 'connected', null, { timeout: PATIENCE });
  const old = await fetch(`${srv.url}/whip/${channel}`, {
    method: 'POST', body: 'v=0\r\n', headers: { 'content-type': 'application/sdp', authorization: `Bearer ${token}` },
  });
  assert.equal(old.status, 401);
  assert.equal(await old.text(), 'Invalid WHIP token');
  assert.notEqual(await connectionState(obs), 'connected');
  const stops = () => bob.evaluate((m) => window.frames.slice(m).filter((f) => f.op === 'WHIP_STATUS' && !f.d.streaming).length, bobMark);
  assert.ok(await until(async () => (await stops()) >= 2), 'both stops reach bob');
  await sleep(500);
  const falses = await stops();
  // One stop: bob's frame as a member and as a viewer; the closed connection's late removal
  // announces nothing more.
  assert.equal(falses, 2);
});
