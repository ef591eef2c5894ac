'use strict';
// The fixture trainer site that the end-to-end runs serve: with the trainer-page script in place it
// gets its ready mark, drives the page globals and writes their outcomes where the README says.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ScriptedBridge, TRAINER_SITE, settle, trainerPage } = require('./harness');

const ASSET = { path: '/maps/ascent/' + 'c'.repeat(64) + '/ascent-visual.glb', sha256: 'c'.repeat(64), byteLength: 3 };
const PAGE_URL = 'http://127.0.0.1:8080/trainer/';

async function fixturePage(query, bridge) {
  const html = fs.readFileSync(path.join(TRAINER_SITE, 'trainer', 'index.html'), 'utf8');
  const page = trainerPage({ html, url: PAGE_URL + query, bridge, resources: TRAINER_SITE });
  await new Promise((resolve) => page.window.addEventListener('load', resolve, { once: true }));
  await settle(5);
  const output = (id) => {
    const element = page.document.getElementById(id);
    return { state: element.getAttribute('data-state'), text: element.textContent };
  };
  return { ...page, output };
}

test('the fixture runs the three page calls and shows their outcomes', async () => {
  const bridge = new ScriptedBridge()
    .on('load_map_asset', async (args, call) => {
      await call.send({ received: 0, source: 'loading' });
      await call.send({ received: 0, source: 'download' });
      await call.send({ received: 3, source: 'download' });
      return new Uint8Array([1, 2, 3]).buffer;
    })
    .on('save_settings_export', () => true)
    .on('save_movement_log', () => '/logs/movement/movement-00000000-0000-4000-8000-000000000001.json');
  const query = '?map=Ascent&asset=' + encodeURIComponent(JSON.stringify(ASSET)) + '&run=load,settings,movement-log';
  const page = await fixturePage(query, bridge);

  assert.equal(page.window.__TOLVENMARK_PAGE_READY__.page, PAGE_URL + query);
  assert.deepEqual(JSON.parse(page.document.getElementById('globals').textContent), {
    __TOLVENMARK_MAP_ASSETS__: 'object',
    __TOLVENMARK_PAGE_READY__: 'object',
    __TOLVENMARK_SUPPORT_SNAPSHOT__: 'function',
    __TOLVENMARK_SETTINGS_FILES__: 'object',
    __TOLVENMARK_MOVEMENT_LOG__: 'object'
  });

  assert.deepEqual(bridge.callsOf('load_map_asset')[0].wire.asset, ASSET);
  assert.equal(page.output('load-result').state, 'resolved');
  assert.equal(JSON.parse(page.output('load-result').text).byteLength, 3);
  const progress = page.document.getElementById('load-progress');
  assert.equal(progress.getAttribute('data-words'), 'checking network');
  assert.equal(progress.getAttribute('data-count'), '3');

  assert.deepEqual(page.output('save-settings-result'), { state: 'resolved', text: 'true' });
  const settings = JSON.parse(bridge.callsOf('save_settings_export')[0].wire.content);
  assert.equal(settings.format, 'tolvenmark-settings');

  assert.deepEqual(page.output('save-movement-log-result'),
    { state: 'resolved', text: '"/logs/movement/movement-00000000-0000-4000-8000-000000000001.json"' });

  const snapshot = page.window.__TOLVENMARK_SUPPORT_SNAPSHOT__();
  assert.equal(snapshot.map, 'ascent');
  assert.equal(snapshot.loadingPhase, 2);
  assert.equal(snapshot.loadingState, 'ready');
  assert.equal(snapshot.performance.quality, 'balanced');
});

test('the fixture shows rejections and the page-side movement-log check', async () => {
  const bridge = new ScriptedBridge()
    .on('load_map_asset', () => { throw { code: 'http', received: 0, status: 404 }; })
    .on('save_settings_export', () => { throw '设置保存窗口已打开'; });
  const query = '?asset=' + encodeURIComponent(JSON.stringify(ASSET)) + '&run=load,settings,movement-log-invalid';
  const page = await fixturePage(query, bridge);

  assert.deepEqual(page.output('load-result'), { state: 'rejected', text: '{"code":"http","received":0,"status":404}' });
  assert.deepEqual(page.output('save-settings-result'), { state: 'rejected', text: '"设置保存窗口已打开"' });
  assert.deepEqual(page.output('save-movement-log-result'),
    { state: 'rejected', text: '{"name":"Error","message":"movement-log: sample"}' });
  assert.deepEqual(bridge.callsOf('save_movement_log'), []);
});

test('outside the client the fixture loads nothing and has no save globals', async () => {
  const page = await fixturePage('?asset=' + encodeURIComponent(JSON.stringify(ASSET)) + '&run=load,settings', null);
  assert.deepEqual(page.output('load-result'), { state: 'resolved', text: 'null' });
  assert.deepEqual(page.output('save-settings-result'), { state: 'rejected', text: '"outside the client"' });
});

test('the map-region answer names a region', () => {
  const answer = JSON.parse(fs.readFileSync(path.join(TRAINER_SITE, 'api', 'map-region'), 'utf8'));
  assert.equal(typeof answer.region, 'string');
});
