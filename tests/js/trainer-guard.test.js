'use strict';
// The trainer-page script as the main window injects it, behind its origin guard: it defines its
// globals on the trainer site's documents only, never on a local page or another site.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { ScriptedBridge, settle, trainerPage } = require('./harness');

const GUARDED = process.env.TOLVENMARK_GUARDED_TRAINER_SCRIPT;
const GLOBALS = ['__TOLVENMARK_MAP_ASSETS__', '__TOLVENMARK_SUPPORT_SNAPSHOT__', '__TOLVENMARK_PAGE_READY__',
  '__TOLVENMARK_SETTINGS_FILES__', '__TOLVENMARK_MOVEMENT_LOG__'];

function guarded() {
  return JSON.parse(fs.readFileSync(GUARDED, 'utf8'));
}

// The page globals that a document ends up with, inside the client (the bridge is there).
async function globalsOn(url) {
  const { window } = trainerPage({ url, bridge: new ScriptedBridge(), script: guarded().script });
  await settle();  // the ready mark waits for the end of parsing
  return GLOBALS.filter((name) => window[name] !== undefined);
}

const skip = GUARDED ? false : 'run by ctest, which builds the guarded script';

test('on the trainer site the guarded script defines the five globals', { skip }, async () => {
  assert.deepEqual(await globalsOn(`${guarded().site}/trainer/`), GLOBALS);
});

test('on a local page the guarded script defines nothing', { skip }, async () => {
  assert.deepEqual(await globalsOn(guarded().localPage), []);
});

test('on another https site the guarded script defines nothing', { skip }, async () => {
  assert.deepEqual(await globalsOn('https://elsewhere.example/trainer/'), []);
});
