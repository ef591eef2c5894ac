'use strict';
// The debug overlay: it appears once the trainer page has loaded, in the top window only, lets
// clicks through and reports what the page's input and view are doing.

const test = require('node:test');
const assert = require('node:assert/strict');
const { JSDOM } = require('jsdom');
const { TRAINER_URL, distText, quietConsole, settle } = require('./harness');

const OVERLAY_ID = 'tolvenmark-desktop-diagnostics';

// The overlay redraws on an interval; each test closes its window so the run can end.
function overlayPage(t, html = '<!doctype html><body><div id="app"><input id="name"><canvas id="viewer-canvas" width="800" height="600"></canvas></div></body>') {
  const dom = new JSDOM(html, {
    url: TRAINER_URL,
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    virtualConsole: quietConsole(),
    beforeParse(window) {
      window.eval(distText('diagnostics.js'));
    }
  });
  t.after(() => dom.window.close());
  return dom.window;
}

function loaded(window) {
  return new Promise((resolve) => window.addEventListener('load', () => resolve(), { once: true }));
}

test('the overlay appears after load as a fixed, click-through element', async (t) => {
  const window = overlayPage(t);
  assert.equal(window.document.getElementById(OVERLAY_ID), null, 'nothing before the document has loaded');
  await loaded(window);
  const overlay = window.document.getElementById(OVERLAY_ID);
  assert.ok(overlay);
  assert.equal(overlay.style.position, 'fixed');
  assert.equal(overlay.style.pointerEvents, 'none');
  assert.equal(overlay.style.maxWidth, '440px');
  const lines = overlay.textContent.split('\n');
  assert.equal(lines[0], 'Tolvenmark desktop · debug');
  assert.match(overlay.textContent, /canvas 800×600/);
});

test('key events outside fields, errors and focus losses show at the next redraw', async (t) => {
  const window = overlayPage(t);
  await loaded(window);
  const { document } = window;
  const key = (type, code, target) => target.dispatchEvent(new window.KeyboardEvent(type, { code, bubbles: true }));
  const canvas = document.getElementById('viewer-canvas');
  key('keydown', 'KeyW', canvas);
  key('keydown', 'KeyA', document.getElementById('name'));
  key('keyup', 'KeyW', canvas);
  key('keydown', 'ShiftLeft', canvas);
  window.dispatchEvent(new window.Event('blur'));
  window.dispatchEvent(new window.ErrorEvent('error', { error: new window.TypeError('x'.repeat(300)) }));
  document.dispatchEvent(new window.Event('pointerlockerror'));

  await new Promise((resolve) => setTimeout(resolve, 1100));
  const text = document.getElementById(OVERLAY_ID).textContent;
  assert.match(text, /recent keys down KeyW, up KeyW, down ShiftLeft\n/);
  assert.match(text, /keys down - · focus lost 1/);
  assert.match(text, /lock errors 1/);
  const lastError = text.split('\n').find((line) => line.startsWith('last error '));
  assert.equal(lastError, 'last error ' + ('TypeError: ' + 'x'.repeat(300)).slice(0, 160));
});

test('in a frame the overlay adds nothing', async () => {
  const dom = new JSDOM('<!doctype html><body><iframe></iframe></body>', {
    url: TRAINER_URL, runScripts: 'dangerously', virtualConsole: quietConsole()
  });
  const frame = dom.window.frames[0];
  frame.eval(distText('diagnostics.js'));
  await settle();
  assert.equal(frame.document.getElementById(OVERLAY_ID), null);
  assert.equal(dom.window.document.getElementById(OVERLAY_ID), null);
});

// A canvas takes the type of its first context for good, as browsers do: asking for another type
// afterwards gets null. jsdom has no WebGL, so the canvas stands in for it and notes every request.
function firstContextWins(window, asked) {
  window.HTMLCanvasElement.prototype.getContext = function getContext(type) {
    asked.push(type);
    if (!this.context) {
      this.context = { type, isContextLost: () => false };
    }
    return this.context.type === type ? this.context : null;
  };
}

test('the overlay asks the canvas for no context, so the trainer still gets its own', async (t) => {
  const asked = [];
  const dom = new JSDOM('<!doctype html><body><canvas id="viewer-canvas" width="800" height="600"></canvas></body>', {
    url: TRAINER_URL,
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    virtualConsole: quietConsole(),
    beforeParse(window) {
      firstContextWins(window, asked);
      window.eval(distText('diagnostics.js'));
    }
  });
  t.after(() => dom.window.close());
  await loaded(dom.window);
  await new Promise((resolve) => setTimeout(resolve, 1100));  // a redraw after the first
  assert.deepEqual(asked, []);
  const canvas = dom.window.document.getElementById('viewer-canvas');
  assert.equal(canvas.getContext('webgl').type, 'webgl');
});

test('a lost context shows from its events', async (t) => {
  const window = overlayPage(t);
  await loaded(window);
  const canvas = window.document.getElementById('viewer-canvas');
  canvas.dispatchEvent(new window.Event('webglcontextlost'));
  await new Promise((resolve) => setTimeout(resolve, 1100));
  const overlay = window.document.getElementById(OVERLAY_ID);
  assert.match(overlay.textContent, /webgl lost yes · losses 1/);
  canvas.dispatchEvent(new window.Event('webglcontextrestored'));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.match(overlay.textContent, /webgl lost no · losses 1/);
});
