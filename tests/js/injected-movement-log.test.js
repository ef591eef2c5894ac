'use strict';
// The page-side check of __TOLVENMARK_MOVEMENT_LOG__.save and the settings export's pass-through.

const test = require('node:test');
const assert = require('node:assert/strict');
const { ScriptedBridge, settle, trainerPage } = require('./harness');

const HEX = 'ab'.repeat(32);
const DATE_TEXT = 'Sat, 01 Mar 2025 12:00:00 GMT';
const STORED_PATH = '/home/user/.local/share/com.tolvenmark.desktop/logs/movement/movement-x.json';

function sample(frame) {
  return {
    frame,
    time: frame / 60,
    wallTime: 1700000000000 + frame * 16,
    dt: 1 / 60,
    epoch: 0,
    footY: 0.5,
    verticalVelocity: 0,
    yaw: 90,
    pitch: -3.5,
    position: { x: 1, y: 2, z: 3 },
    grounded: true,
    crouching: false,
    jumpPressed: false,
    rope: false,
    gliding: false,
    input: { moveForward: true, moveBackward: false, moveLeft: false, moveRight: false, isWalking: false, jumpHeld: false },
    weapon: 'knife',
    region: 'a-site'
  };
}

function movementLog(sampleCount = 3) {
  return {
    format: 'tolvenmark-movement-log',
    schemaVersion: 1,
    id: '0f8fad5b-d9cb-469f-a165-70867728950e',
    createdAt: '2025-03-01T12:00:00.000Z',
    complete: true,
    context: {
      map: 'ascent',
      mode: 'free-roam',
      build: '2025.03',
      mapSha256: HEX,
      collisionSha256: HEX,
      visualSha256: null,
      movement: { walkSpeed: 2.5, runSpeed: 5.4 }
    },
    marker: { frame: 0, time: 0, wallTime: 1700000000000 },
    samples: Array.from({ length: sampleCount }, (_, i) => sample(i)),
    extra: { travels: 'unchanged' }
  };
}

// A JSON text of exactly `bytes` UTF-8 bytes, padded with blanks after the document.
function padTo(text, bytes) {
  const length = Buffer.byteLength(text, 'utf8');
  assert.ok(length <= bytes, `log already ${length} bytes`);
  return text + ' '.repeat(bytes - length);
}

// save() on a page inside the client whose save_movement_log answers with a path.
async function save(content) {
  const bridge = new ScriptedBridge().on('save_movement_log', () => STORED_PATH);
  const page = trainerPage({ bridge });
  const outcome = await page.window.__TOLVENMARK_MOVEMENT_LOG__.save(content).then(
    (value) => ({ resolved: value }),
    (error) => ({ rejected: error.message, name: error.name })
  );
  return { outcome, sent: bridge.callsOf('save_movement_log').map((call) => call.wire) };
}

function edit(change) {
  const log = movementLog();
  change(log);
  return JSON.stringify(log);
}

const CASES = [
  ['a complete log', JSON.stringify(movementLog()), null],
  ['8388608 bytes', padTo(JSON.stringify(movementLog()), 8388608), null],
  ['8388609 bytes', padTo(JSON.stringify(movementLog()), 8388609), 'movement-log: size'],
  ['8388609 bytes counted as UTF-8, not as characters',
    padTo(JSON.stringify({ ...movementLog(), note: '图'.repeat(1000) }), 8388609), 'movement-log: size'],
  ['root is an array', '[]', 'movement-log: header'],
  ['root is null', 'null', 'movement-log: header'],
  ['another format', edit((log) => { log.format = 'tolvenmark-settings'; }), 'movement-log: header'],
  ['schemaVersion 2', edit((log) => { log.schemaVersion = 2; }), 'movement-log: header'],
  ['schemaVersion as text', edit((log) => { log.schemaVersion = '1'; }), 'movement-log: header'],
  ['id in upper case', edit((log) => { log.id = log.id.toUpperCase(); }), 'movement-log: header'],
  ['id of 35 characters', edit((log) => { log.id = log.id.slice(1); }), 'movement-log: header'],
  ['createdAt not a date', edit((log) => { log.createdAt = 'yesterday-ish'; }), 'movement-log: header'],
  // The date parser reads a date followed by blanks, so only the length can refuse these.
  ['createdAt of 256', edit((log) => { log.createdAt = padTo(DATE_TEXT, 256); }), null],
  ['createdAt of 257', edit((log) => { log.createdAt = padTo(DATE_TEXT, 257); }), 'movement-log: header'],
  ['complete as text', edit((log) => { log.complete = 'yes'; }), 'movement-log: header'],
  ['context.map over 256', edit((log) => { log.context.map = 'm'.repeat(257); }), 'movement-log: header'],
  ['context.mode empty', edit((log) => { log.context.mode = ''; }), null],
  ['null mapSha256', edit((log) => { log.context.mapSha256 = null; }), 'movement-log: header'],
  ['mapSha256 in upper case', edit((log) => { log.context.mapSha256 = HEX.toUpperCase(); }), 'movement-log: header'],
  ['missing collisionSha256', edit((log) => { delete log.context.collisionSha256; }), 'movement-log: header'],
  ['null collisionSha256', edit((log) => { log.context.collisionSha256 = null; }), null],
  ['missing visualSha256', edit((log) => { delete log.context.visualSha256; }), 'movement-log: header'],
  ['32 movement keys', edit((log) => {
    log.context.movement = Object.fromEntries(Array.from({ length: 32 }, (_, i) => [`k${i}`, i]));
  }), null],
  ['33 movement keys', edit((log) => {
    log.context.movement = Object.fromEntries(Array.from({ length: 33 }, (_, i) => [`k${i}`, i]));
  }), 'movement-log: header'],
  ['a movement value as text', edit((log) => { log.context.movement.walkSpeed = '2.5'; }), 'movement-log: header'],
  ['marker without wallTime', edit((log) => { delete log.marker.wallTime; }), 'movement-log: header'],
  ['8000 samples', JSON.stringify(movementLog(8000)), null],
  ['8001 samples', JSON.stringify(movementLog(8001)), 'movement-log: header'],
  ['no samples', JSON.stringify(movementLog(0)), 'movement-log: header'],
  ['dt 0.1', edit((log) => { log.samples[1].dt = 0.1; }), null],
  ['dt 0.1000001', edit((log) => { log.samples[1].dt = 0.1000001; }), 'movement-log: sample'],
  ['dt 0', edit((log) => { log.samples[1].dt = 0; }), 'movement-log: sample'],
  ['equal frames', edit((log) => { log.samples[2].frame = log.samples[1].frame; }), 'movement-log: sample'],
  ['equal times', edit((log) => { log.samples[2].time = log.samples[1].time; }), 'movement-log: sample'],
  ['first frame -1', edit((log) => { log.samples[0].frame = -1; }), 'movement-log: sample'],
  ['a sample that is not an object', edit((log) => { log.samples[1] = 7; }), 'movement-log: sample'],
  ['position.z as text', edit((log) => { log.samples[1].position.z = '3'; }), 'movement-log: sample'],
  ['input flag missing', edit((log) => { delete log.samples[2].input.jumpHeld; }), 'movement-log: sample'],
  ['gliding as number', edit((log) => { log.samples[0].gliding = 0; }), 'movement-log: sample'],
  ['weapon over 256', edit((log) => { log.samples[0].weapon = 'w'.repeat(257); }), 'movement-log: sample'],
  ['yaw beyond a double', JSON.stringify(movementLog()).replace('"yaw":90', '"yaw":1e999'), 'movement-log: sample']
];

test('the movement-log check', async (t) => {
  for (const [name, content, failure] of CASES) {
    await t.test(name, async () => {
      const { outcome, sent } = await save(content);
      if (failure === null) {
        assert.deepEqual(outcome, { resolved: STORED_PATH });
        assert.equal(sent.length, 1);
        assert.equal(sent[0].content, content, 'the text is sent exactly as given');
      } else {
        assert.deepEqual(outcome, { rejected: failure, name: 'Error' });
        assert.equal(sent.length, 0, 'nothing is sent when the check fails');
      }
    });
  }
});

test('a text that is no JSON fails with the parser\'s own error and sends nothing', async () => {
  const { outcome, sent } = await save('{"format": "tolvenmark-movement-log",');
  assert.equal(outcome.name, 'SyntaxError');
  assert.deepEqual(sent, []);
});

test('the native refusal of a movement log reaches the page unchanged', async () => {
  const bridge = new ScriptedBridge().on('save_movement_log', () => { throw '日志忙碌'; });
  const page = trainerPage({ bridge });
  await assert.rejects(page.window.__TOLVENMARK_MOVEMENT_LOG__.save(JSON.stringify(movementLog())),
    (error) => error === '日志忙碌');
});

test('the settings export passes the text through and answers as the client does', async (t) => {
  const content = '{"format":"tolvenmark-settings","schemaVersion":1,"settings":{}}';
  for (const [name, script, expected] of [
    ['saved', () => true, { resolved: true }],
    ['cancelled', () => false, { resolved: false }],
    ['refused', () => { throw '设置保存窗口已打开'; }, { rejected: '设置保存窗口已打开' }]
  ]) {
    await t.test(name, async () => {
      const bridge = new ScriptedBridge().on('save_settings_export', script);
      const page = trainerPage({ bridge });
      const outcome = await page.window.__TOLVENMARK_SETTINGS_FILES__.save(content).then(
        (value) => ({ resolved: value }), (error) => ({ rejected: error }));
      assert.deepEqual(outcome, expected);
      assert.deepEqual(bridge.calls.map((call) => [call.command, call.wire]),
        [['save_settings_export', { content }]]);
    });
  }
});

test('settings and movement-log globals exist only inside the client', async () => {
  const outside = trainerPage({ bridge: null });
  assert.equal(outside.window.__TOLVENMARK_SETTINGS_FILES__, undefined);
  assert.equal(outside.window.__TOLVENMARK_MOVEMENT_LOG__, undefined);
  assert.equal(outside.window.__TOLVENMARK_MAP_ASSETS__.version, 1);
  assert.equal(typeof outside.window.__TOLVENMARK_SUPPORT_SNAPSHOT__, 'function');
  await settle();
});
