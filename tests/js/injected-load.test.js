'use strict';
// Map loads through __TOLVENMARK_MAP_ASSETS__.load: the invoke, the progress words, the outcomes and
// the cancel on abort.

const test = require('node:test');
const assert = require('node:assert/strict');
const { ScriptedBridge, settle, trainerPage } = require('./harness');

const ASSET = {
  path: '/maps/ascent/' + 'a'.repeat(64) + '/ascent-visual.glb',
  sha256: 'a'.repeat(64),
  byteLength: 42308404
};
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// A trainer page inside the client with one load started; progress lands in `seen`.
async function startLoad({ onProgress } = {}) {
  const page = trainerPage();
  const controller = new page.window.AbortController();
  const seen = [];
  const result = page.window.__TOLVENMARK_MAP_ASSETS__.load(ASSET, controller.signal,
    onProgress || ((received, word) => seen.push([received, word])));
  result.catch(() => {});
  await settle(1);
  const [call] = page.bridge.callsOf('load_map_asset');
  return { page, controller, seen, result, call };
}

test('outside the client load resolves with null and sends nothing', async () => {
  const page = trainerPage({ bridge: null });
  const signal = new page.window.AbortController().signal;
  assert.equal(await page.window.__TOLVENMARK_MAP_ASSETS__.load(ASSET, signal, () => {}), null);
});

test('an already aborted signal rejects with its reason and sends nothing', async () => {
  const page = trainerPage();
  const controller = new page.window.AbortController();
  const reason = new Error('page left the map');
  controller.abort(reason);
  await assert.rejects(page.window.__TOLVENMARK_MAP_ASSETS__.load(ASSET, controller.signal, () => {}),
    (error) => error === reason);
  await settle();
  assert.deepEqual(page.bridge.commands(), []);
});

test('a load invokes load_map_asset with the asset, a fresh request id and a progress channel', async () => {
  const { page, call } = await startLoad();
  assert.equal(call.command, 'load_map_asset');
  assert.deepEqual(Object.keys(call.wire), ['asset', 'requestId', 'progress']);
  assert.deepEqual(call.wire.asset, ASSET);
  assert.match(call.wire.requestId, UUID_V4);
  assert.ok(Number.isInteger(call.wire.progress.__tolvenmarkChannel) && call.wire.progress.__tolvenmarkChannel > 0);

  const second = page.window.__TOLVENMARK_MAP_ASSETS__.load(ASSET, new page.window.AbortController().signal, () => {});
  second.catch(() => {});
  await settle(1);
  assert.notEqual(page.bridge.callsOf('load_map_asset')[1].wire.requestId, call.wire.requestId);
});

test('progress sources reach the callback as the page words, in order', async () => {
  const { seen, call } = await startLoad();
  const sources = [
    ['loading', 0, 'checking'],
    ['cache', 9306904, 'local'],
    ['installed', 9306904, 'local'],
    ['bundled', 9306904, 'local'],
    ['download', 0, 'network'],
    ['download', 65536, 'network']
  ];
  for (const [source, received] of sources) {
    call.send({ received, source });
  }
  await call.send({ received: 131072, source: 'download' });
  assert.deepEqual(seen, [...sources.map(([, received, word]) => [received, word]), [131072, 'network']]);
});

test('the native answer settles the load: bytes resolve it, a LoadOutcome rejects it', async (t) => {
  await t.test('bytes', async () => {
    const { page, result, call } = await startLoad();
    call.resolve(new Uint8Array([7, 8, 9]).buffer);
    const bytes = await result;
    assert.ok(bytes instanceof page.window.ArrayBuffer);
    assert.deepEqual([...new Uint8Array(bytes)], [7, 8, 9]);
  });
  await t.test('LoadOutcome', async () => {
    const { result, call } = await startLoad();
    const outcome = { code: 'http', received: 0, status: 503 };
    call.reject(outcome);
    await assert.rejects(result, (error) => error === outcome);
  });
});

test('a progress callback that throws does not disturb the load', async () => {
  const { result, call } = await startLoad({ onProgress: () => { throw new Error('trainer bug'); } });
  await call.send({ received: 0, source: 'loading' });
  call.resolve(new ArrayBuffer(4));
  assert.equal((await result).byteLength, 4);
});

test('an abort during the load rejects at once and cancels on every later progress message', async () => {
  const { page, controller, seen, result, call } = await startLoad();
  await call.send({ received: 0, source: 'download' });
  const reason = new Error('map changed');
  controller.abort(reason);
  await assert.rejects(result, (error) => error === reason);

  const cancels = () => page.bridge.callsOf('cancel_map_asset').map((c) => c.wire);
  const expected = { requestId: call.wire.requestId };
  assert.deepEqual(cancels(), [expected]);

  await call.send({ received: 65536, source: 'download' });
  await call.send({ received: 131072, source: 'download' });
  assert.deepEqual(cancels(), [expected, expected, expected]);
  assert.deepEqual(seen, [[0, 'network']], 'no progress is reported after the abort');

  // The native side ends later with "cancelled"; that answer changes nothing.
  call.reject({ code: 'cancelled', received: 0, status: null });
  await settle();
});

test('a cancel the client refuses is ignored', async () => {
  const bridge = new ScriptedBridge().on('cancel_map_asset', () => {
    throw 'Command cancel_map_asset not allowed by ACL';
  });
  const page = trainerPage({ bridge });
  const controller = new page.window.AbortController();
  const result = page.window.__TOLVENMARK_MAP_ASSETS__.load(ASSET, controller.signal, () => {});
  await settle(1);
  controller.abort(new Error('stop'));
  await assert.rejects(result, { message: 'stop' });
  await settle();
  assert.deepEqual(bridge.commands(), ['load_map_asset', 'cancel_map_asset']);
});

test('a load that settled is not cancelled by a later abort', async () => {
  const { page, controller, result, call } = await startLoad();
  call.resolve(new ArrayBuffer(1));
  await result;
  controller.abort(new Error('too late'));
  await settle();
  assert.deepEqual(page.bridge.callsOf('cancel_map_asset'), []);
});
