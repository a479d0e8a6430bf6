// A member whose browser may use relayed candidates only: it reaches the voice room through
// the built-in TURN relay with the servers of /api/ice-config, and both members hear each other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startPageServer, startQirova, freeUdpPort, PATIENCE, sleep, until } from './lib.mjs';
import { clientJoin, waitFrame, inboundStats } from './voice_client.mjs';

let srv, browser, pageServer, pages, channel, turnPort;

before(async () => {
  srv = await startQirova({ VOICE_UDP_PORT: String(await freeUdpPort()), STUN_SERVER: '127.0.0.1' });
  await srv.user('alice', 'owner');
  await srv.user('bob');
  await srv.user('carol');
  turnPort = await freeUdpPort();
  for (const [key, value] of [['turn_port', String(turnPort)], ['turn_public_ip', '127.0.0.1']]) {
    const r = await srv.call('PUT', '/api/settings', 'alice', { key, value });
    assert.equal(r.status, 200, r.raw);
  }
  const on = await srv.call('POST', '/api/admin/turn/toggle', 'alice', { enabled: true });
  assert.equal(on.status, 200, on.raw);
  assert.equal(on.body.running, true, on.raw);
  const r = await srv.call('POST', '/api/channels', 'alice', { name: 'Relay room', type: 'voice' });
  assert.equal(r.status, 201, r.raw);
  channel = r.body.channel.id;
  browser = await launchBrowser();
  pageServer = await startPageServer();
  pages = {};
  for (const who of ['alice', 'bob']) {
    pages[who] = await browser.newPage();
    await pages[who].goto(pageServer.url);
  }
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  await srv?.stop();
});

// The local side of the page's selected pair, and the types of all its local candidates.
async function selectedLocal(page) {
  return page.evaluate(async () => {
    const stats = await window.pc.getStats();
    let pair = null;
    stats.forEach((s) => {
      if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
    });
    const local = pair && stats.get(pair.localCandidateId);
    const types = [];
    stats.forEach((s) => { if (s.type === 'local-candidate') types.push(s.candidateType); });
    return { local: local || null, types };
  });
}

test('a relay-only member joins through the relay and both hear each other', async () => {
  const ice = await srv.call('GET', '/api/ice-config', 'bob');
  assert.equal(ice.status, 200, ice.raw);
  const turn = ice.body.iceServers.find((s) => s.urls.some((u) => u.startsWith('turn:')));
  assert.ok(turn, `a TURN entry: ${ice.raw}`);
  assert.ok(turn.urls.includes(`turn:127.0.0.1:${turnPort}?transport=udp`), ice.raw);
  assert.match(turn.username, /^\d+:bob$/);

  const { alice, bob } = pages;
  await clientJoin(alice, srv.wsUrl('alice'), channel, 'a1');
  await alice.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE });
  await clientJoin(bob, srv.wsUrl('bob'), channel, 'b1', { iceServers: ice.body.iceServers, iceTransportPolicy: 'relay' });
  await waitFrame(bob, (f) => f.op === 'VOICE_JOINED', PATIENCE, 'VOICE_JOINED for bob');
  await bob.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE })
    .catch(async () => {
      const st = await bob.evaluate(() => ({ c: window.pc.connectionState, i: window.pc.iceConnectionState }));
      throw new Error(`bob never connected through the relay: ${JSON.stringify(st)}`);
    });
  // Only relayed candidates exist; the selected one was allocated on our relay (it may show as
  // peer-reflexive when the server sees the relayed socket under another of its addresses).
  const sel = await selectedLocal(bob);
  assert.ok(sel.local, JSON.stringify(sel));
  assert.ok(sel.types.every((t) => t === 'relay' || t === 'prflx'), JSON.stringify(sel.types));
  assert.ok(sel.local.url?.startsWith(`turn:127.0.0.1:${turnPort}?`), JSON.stringify(sel.local));
  // The relay offers UDP and TCP allocations; a loaded host may settle on either.
  assert.ok(['udp', 'tcp'].includes(sel.local.relayProtocol), JSON.stringify(sel.local));

  let a1, b1;
  for (const end = Date.now() + PATIENCE; Date.now() < end;) {
    a1 = (await inboundStats(alice)).audio;
    b1 = (await inboundStats(bob)).audio;
    if (a1.packets > 50 && b1.packets > 50 && a1.energy > 0 && b1.energy > 0) break;
    await sleep(250);
  }
  assert.ok(a1.packets > 50 && a1.energy > 0, `alice hears bob: ${JSON.stringify(a1)}`);
  assert.ok(b1.packets > 50 && b1.energy > 0, `bob hears alice: ${JSON.stringify(b1)}`);
  assert.ok(await until(async () => (await inboundStats(bob)).audio.packets > b1.packets), 'still rising through the relay');
});

// Relay-only pages of one user that are killed without closing (a crashed tab, a lost network)
// never release their UDP allocations themselves. Each is freed once its voice connection
// ends, so the eleventh load still gets a relay candidate and media within the quota of 10.
test('eleven relay-only loads killed without closing: the eleventh still relays', async () => {
  const ice = await srv.call('GET', '/api/ice-config', 'carol');
  assert.equal(ice.status, 200, ice.raw);
  // UDP only: a TCP allocation ends with its connection when the tab dies.
  const udpOnly = ice.body.iceServers.map((e) => ({
    ...e, urls: e.urls.filter((u) => !u.startsWith('turn:') || u.endsWith('?transport=udp')),
  }));
  let last;
  for (let i = 1; i <= 11; i++) {
    const page = await browser.newPage();
    await page.goto(pageServer.url);
    await clientJoin(page, srv.wsUrl('carol'), channel, `c${i}`, { iceServers: udpOnly, iceTransportPolicy: 'relay' });
    await waitFrame(page, (f) => f.op === 'VOICE_JOINED', PATIENCE, `VOICE_JOINED of load ${i}`);
    await page.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: PATIENCE })
      .catch(async () => {
        const st = await page.evaluate(async () => {
          const types = [];
          (await window.pc.getStats()).forEach((s) => { if (s.type === 'local-candidate') types.push(s.candidateType); });
          return { c: window.pc.connectionState, types };
        });
        throw new Error(`load ${i} never connected through the relay: ${JSON.stringify(st)}`);
      });
    if (i === 11) {
      last = page;
      break;
    }
    // Killed: the renderer dies, nothing is closed or released by the page.
    const cdp = await page.context().newCDPSession(page);
    const crashed = page.waitForEvent('crash', { timeout: 10000 }).catch(() => {});
    cdp.send('Page.crash').catch(() => {});
    await crashed;
    await page.close().catch(() => {});
  }
  const sel = await selectedLocal(last);
  assert.ok(sel.types.includes('relay') || sel.types.includes('prflx'), JSON.stringify(sel.types));
  assert.equal(sel.local?.relayProtocol, 'udp', JSON.stringify(sel.local));
  let a;
  for (const end = Date.now() + PATIENCE; Date.now() < end;) {
    a = (await inboundStats(last)).audio;
    if (a.packets > 50 && a.energy > 0) break;
    await sleep(250);
  }
  assert.ok(a.packets > 50 && a.energy > 0, `the eleventh load hears the room: ${JSON.stringify(a)}`);
  await last.close();
});
