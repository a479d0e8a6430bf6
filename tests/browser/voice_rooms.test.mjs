// Voice rooms from outside: two headless Chromium pages with fake microphones join a voice
// channel through the gateway, answer the server's offers, and hear each other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PATIENCE, sleep, until } from './lib.mjs';
import { clientJoin, waitFrame, inboundStats, voiceRoomSetup } from './voice_client.mjs';

let env, pages, srv, channel;

async function audioIn(page) {
  return (await inboundStats(page)).audio;
}

before(async () => {
  env = await voiceRoomSetup(['alice', 'bob'], 'Lounge');
  ({ srv, pages, channel } = env);
});

after(async () => {
  await env?.close();
});

test('two members hear each other; debug, leave and the end of the room', async () => {
  const { alice, bob } = pages;
  await clientJoin(alice, srv.wsUrl('alice'), channel, 'a1');
  const joinedA = await waitFrame(alice, (f) => f.op === 'VOICE_JOINED', PATIENCE, 'VOICE_JOINED for alice');
  assert.equal(joinedA.d.attempt_id, 'a1');
  assert.match(joinedA.d.session_started_at, /Z$/);
  const ops = await alice.evaluate(() => window.frames.map((f) => f.op));
  assert.ok(ops.indexOf('VOICE_OFFER') < ops.indexOf('VOICE_JOINED'), `offer first: ${ops}`);
  await alice.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });

  await clientJoin(bob, srv.wsUrl('bob'), channel, 'b1');
  await waitFrame(bob, (f) => f.op === 'VOICE_JOINED', PATIENCE, 'VOICE_JOINED for bob');
  const bobStream = await bob.evaluate(() => window.streamId);
  const map = await waitFrame(alice, (f) => f.op === 'VOICE_TRACK_MAP', PATIENCE, 'track map for alice');
  assert.deepEqual(map.d.tracks[bobStream], { user_id: 'bob', kind: 'audio', content: 'screen' });
  const stateJoin = await waitFrame(alice, (f) => f.op === 'VOICE_STATE' && f.d.user_id === 'bob', PATIENCE, 'VOICE_STATE bob');
  assert.deepEqual(stateJoin.d, { user_id: 'bob', channel_id: channel, is_muted: false, is_deafened: false, action: 'join' });

  // Each hears the other: packets keep rising and carry sound.
  let a1, b1;
  for (const end = Date.now() + PATIENCE; Date.now() < end;) {
    a1 = await audioIn(alice);
    b1 = await audioIn(bob);
    if (a1.packets > 50 && b1.packets > 50 && a1.energy > 0 && b1.energy > 0) break;
    await sleep(250);
  }
  assert.ok(a1.packets > 50 && a1.energy > 0, `alice hears bob: ${JSON.stringify(a1)}`);
  assert.ok(b1.packets > 50 && b1.energy > 0, `bob hears alice: ${JSON.stringify(b1)}`);
  assert.ok(await until(async () => (await audioIn(alice)).packets > a1.packets), 'still rising');

  // The owner's debug dump.
  await alice.evaluate((ch) => window.sendOp('VOICE_DEBUG_REQ', { channel_id: ch }), channel);
  const dbg = await waitFrame(alice, (f) => f.op === 'VOICE_DEBUG', PATIENCE, 'VOICE_DEBUG');
  const room = dbg.d.rooms[0];
  assert.equal(room.room_id, channel);
  assert.equal(room.peer_count, 2);
  for (const p of room.peers) {
    assert.equal(p.connection_state, 'connected', JSON.stringify(p));
    assert.equal(p.signaling_state, 'stable');
    assert.equal(p.offered, false);
  }
  assert.equal(room.tracks.length, 2);
  for (const t of room.tracks) {
    assert.equal(t.id, `${t.owner_id}:${t.id.slice(t.owner_id.length + 1)}`);
    assert.equal(t.kind, 'audio');
    assert.equal(t.codec, 'audio/opus');
    assert.ok(t.packet_count > 0);
  }
  await bob.evaluate((ch) => window.sendOp('VOICE_DEBUG_REQ', { channel_id: ch }), channel);
  const forbidden = await waitFrame(bob, (f) => f.op === 'ERROR', PATIENCE, 'ERROR for bob');
  assert.deepEqual(forbidden.d, { code: 'FORBIDDEN', message: 'manage_system required' });

  // Bob leaves: alice gets the leave and an offer without bob's track.
  const offersBefore = await alice.evaluate(() => window.frames.filter((f) => f.op === 'VOICE_OFFER').length);
  await bob.evaluate((ch) => window.sendOp('VOICE_LEAVE', { channel_id: ch }), channel);
  const left = await waitFrame(bob, (f) => f.op === 'VOICE_LEFT', PATIENCE, 'VOICE_LEFT');
  assert.deepEqual(left.d, { channel_id: channel, user_id: 'bob', attempt_id: 'b1' });
  const leave = await waitFrame(alice, (f) => f.op === 'VOICE_STATE' && f.d.action === 'leave', PATIENCE, 'leave state');
  assert.deepEqual(leave.d, { user_id: 'bob', channel_id: channel, is_muted: false, is_deafened: false, action: 'leave' });
  await alice.waitForFunction((n) => window.frames.filter((f) => f.op === 'VOICE_OFFER').length > n, offersBefore, { timeout: PATIENCE });
  const last = await alice.evaluate(() => window.frames.filter((f) => f.op === 'VOICE_OFFER').at(-1).d.sdp.sdp);
  assert.ok(!last.includes(`msid:${bobStream} `), 'bob\'s track is gone from the offer');

  // The last member leaves; about 5 s later the room is gone.
  await alice.evaluate((ch) => window.sendOp('VOICE_LEAVE', { channel_id: ch }), channel);
  await waitFrame(alice, (f) => f.op === 'VOICE_LEFT', PATIENCE, 'VOICE_LEFT alice');
  let rooms = null;
  for (const end = Date.now() + PATIENCE; Date.now() < end;) {
    await sleep(1000);
    const n = await alice.evaluate(() => window.frames.filter((f) => f.op === 'VOICE_DEBUG').length);
    await alice.evaluate((ch) => window.sendOp('VOICE_DEBUG_REQ', { channel_id: ch }), channel);
    await alice.waitForFunction((k) => window.frames.filter((f) => f.op === 'VOICE_DEBUG').length > k, n, { timeout: PATIENCE });
    rooms = await alice.evaluate(() => window.frames.filter((f) => f.op === 'VOICE_DEBUG').at(-1).d.rooms);
    if (rooms.length === 0) break;
  }
  assert.deepEqual(rooms, []);
});
