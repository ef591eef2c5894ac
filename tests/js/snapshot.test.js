'use strict';
// __TOLVENMARK_SUPPORT_SNAPSHOT__: every field, filter and counter of the page snapshot.

const test = require('node:test');
const assert = require('node:assert/strict');
const { TRAINER_URL, settle, trainerPage } = require('./harness');

const FIELDS = [
  'map', 'loadingPhase', 'loadingState', 'readyState', 'online', 'focused', 'hidden', 'canvasWidth',
  'canvasHeight', 'webglState', 'webgl2', 'contextLost', 'viewport', 'performance', 'graphics', 'hardware',
  'loadingTimings', 'pointerLocked', 'scriptErrors', 'rejectedPromises', 'pointerLockErrors', 'contextLosses',
  'lastErrorType'
];

const GL = { VENDOR: 0x1f00, RENDERER: 0x1f01, MAX_TEXTURE_SIZE: 0x0d33, UNMASKED_VENDOR: 0x9245, UNMASKED_RENDERER: 0x9246 };

// The record as the client receives it: serialised to JSON by the script evaluation.
function takeSnapshot(window) {
  return JSON.parse(JSON.stringify(window.__TOLVENMARK_SUPPORT_SNAPSHOT__()));
}

// jsdom has no WebGL: a WebGL2 context stand-in with the strings and limits a test gives it.
function fakeWebGl2({ lost = false, unmasked = true, vendor = 'WebKit', renderer = 'WebKit WebGL',
  unmaskedVendor = 'NVIDIA Corporation', unmaskedRenderer = 'NVIDIA GeForce RTX 3060/PCIe/SSE2',
  maxTextureSize = 16384, throwing = false } = {}) {
  return {
    VENDOR: GL.VENDOR,
    RENDERER: GL.RENDERER,
    MAX_TEXTURE_SIZE: GL.MAX_TEXTURE_SIZE,
    isContextLost: () => lost,
    getExtension: (name) => (unmasked && name === 'WEBGL_debug_renderer_info'
      ? { UNMASKED_VENDOR_WEBGL: GL.UNMASKED_VENDOR, UNMASKED_RENDERER_WEBGL: GL.UNMASKED_RENDERER } : null),
    getParameter(parameter) {
      if (throwing) {
        throw new Error('context gone');
      }
      return {
        [GL.VENDOR]: vendor,
        [GL.RENDERER]: renderer,
        [GL.UNMASKED_VENDOR]: unmaskedVendor,
        [GL.UNMASKED_RENDERER]: unmaskedRenderer,
        [GL.MAX_TEXTURE_SIZE]: maxTextureSize
      }[parameter];
    }
  };
}

// A trainer page with a 3D view: `gl` is what getContext('webgl2') hands out (null: no WebGL2).
function viewPage({ query = '', cover = '', gl = fakeWebGl2(), measures = [] } = {}) {
  const page = trainerPage({
    url: TRAINER_URL + query,
    html: `<!doctype html><html><body><div id="app">${cover}
      <canvas id="viewer-canvas" width="1920" height="1080"></canvas></div></body></html>`,
    beforeScript(window) {
      window.performance.getEntriesByName = (name, type) =>
        measures.filter((entry) => entry.name === name && type === 'measure').map((entry) => ({ entryType: 'measure', ...entry }));
    }
  });
  const canvas = page.document.getElementById('viewer-canvas');
  canvas.getContext = (type) => (type === 'webgl2' ? gl : null);
  Object.defineProperty(canvas, 'clientWidth', { value: 960 });
  Object.defineProperty(canvas, 'clientHeight', { value: 540 });
  return { ...page, canvas, snapshot: () => takeSnapshot(page.window) };
}

test('without a canvas the view fields read as absent', () => {
  const { window } = trainerPage();
  const snapshot = takeSnapshot(window);
  assert.deepEqual(Object.keys(snapshot), FIELDS);
  assert.deepEqual(
    {
      webglState: snapshot.webglState, webgl2: snapshot.webgl2, contextLost: snapshot.contextLost,
      canvasWidth: snapshot.canvasWidth, canvasHeight: snapshot.canvasHeight, viewport: snapshot.viewport,
      performance: snapshot.performance, graphics: snapshot.graphics, map: snapshot.map,
      loadingPhase: snapshot.loadingPhase, loadingState: snapshot.loadingState, loadingTimings: snapshot.loadingTimings
    },
    {
      webglState: 'no-canvas', webgl2: false, contextLost: false, canvasWidth: 0, canvasHeight: 0,
      viewport: { width: 0, height: 0, devicePixelRatio: window.devicePixelRatio }, performance: null,
      graphics: null, map: null, loadingPhase: null, loadingState: 'inactive', loadingTimings: []
    });
});

test('a 3D view with a working WebGL2 context', () => {
  const { window, snapshot } = viewPage();
  const record = snapshot();
  assert.deepEqual(Object.keys(record), FIELDS);
  assert.equal(record.webglState, 'available');
  assert.equal(record.webgl2, true);
  assert.equal(record.contextLost, false);
  assert.equal(record.canvasWidth, 1920);
  assert.equal(record.canvasHeight, 1080);
  assert.deepEqual(record.viewport, { width: 960, height: 540, devicePixelRatio: window.devicePixelRatio });
  assert.deepEqual(record.graphics,
    { vendor: 'NVIDIA Corporation', renderer: 'NVIDIA GeForce RTX 3060/PCIe/SSE2', software: null, maxTextureSize: 16384 });
  assert.equal(record.readyState, window.document.readyState);
  assert.equal(record.online, window.navigator.onLine);
  assert.equal(record.focused, window.document.hasFocus());
  assert.equal(record.hidden, window.document.hidden);
  assert.equal(record.pointerLocked, false);
});

test('the WebGL states', async (t) => {
  await t.test('no WebGL2 context: graphics null', () => {
    const record = viewPage({ gl: null }).snapshot();
    assert.deepEqual([record.webglState, record.webgl2, record.contextLost, record.graphics], ['unavailable', false, false, null]);
  });
  await t.test('lost context: graphics null', () => {
    const record = viewPage({ gl: fakeWebGl2({ lost: true }) }).snapshot();
    assert.deepEqual([record.webglState, record.webgl2, record.contextLost, record.graphics], ['lost', true, true, null]);
  });
  await t.test('reading the graphics record throws: graphics null, the rest stands', () => {
    const record = viewPage({ gl: fakeWebGl2({ throwing: true }) }).snapshot();
    assert.deepEqual([record.webglState, record.graphics], ['available', null]);
  });
  await t.test('an element viewer-canvas that is not a canvas makes the call throw', () => {
    const { window } = trainerPage({ html: '<!doctype html><body><div id="viewer-canvas"></div></body>' });
    assert.throws(() => window.__TOLVENMARK_SUPPORT_SNAPSHOT__(), window.TypeError);
  });
});

test('the graphics record', async (t) => {
  const cases = [
    ['without the debug extension the plain strings', { unmasked: false }, { vendor: 'WebKit', renderer: 'WebKit WebGL', software: null }],
    ['SwiftShader is software', { unmaskedRenderer: 'ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)))' }, { software: true }],
    ['llvmpipe is software', { unmaskedRenderer: 'llvmpipe (LLVM 15.0.6, 256 bits)' }, { software: true }],
    ['Microsoft Basic Render Driver is software', { unmaskedRenderer: 'ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0)' }, { software: true }],
    ['an empty renderer', { unmaskedRenderer: '' }, { renderer: '', software: null }],
    ['a renderer of 300 characters', { unmaskedRenderer: 'llvmpipe ' + 'x'.repeat(291) }, { renderer: null, software: null }],
    ['a renderer of 256 characters', { unmaskedRenderer: 'r'.repeat(256) }, { renderer: 'r'.repeat(256), software: null }],
    ['a vendor with a control character', { unmaskedVendor: 'Intel\tInc.' }, { vendor: null }],
    ['a vendor with DEL', { unmaskedVendor: 'Intel\u007f' }, { vendor: null }],
    ['a vendor that is no text', { unmaskedVendor: 42 }, { vendor: null }],
    ['a negative texture size', { maxTextureSize: -1 }, { maxTextureSize: null }]
  ];
  for (const [name, options, expected] of cases) {
    await t.test(name, () => {
      const { graphics } = viewPage({ gl: fakeWebGl2(options) }).snapshot();
      for (const [key, value] of Object.entries(expected)) {
        assert.deepEqual(graphics[key], value, key);
      }
      assert.deepEqual(Object.keys(graphics), ['vendor', 'renderer', 'software', 'maxTextureSize']);
    });
  }
});

test('the map comes from the query by slug or English name', async (t) => {
  const cases = [
    ['?map=Ascent', 'ascent'],
    ['?map=ascent', 'ascent'],
    ['?map=ASCENT', null],
    ['?map=corrode', 'corrode'],
    ['?map=Icebox&mode=flash', 'icebox'],
    ['?mode=flash', null],
    ['?map=', null],
    ['?map=dust2', null]
  ];
  for (const [query, expected] of cases) {
    await t.test(query, () => {
      const { window } = trainerPage({ url: TRAINER_URL + query });
      assert.equal(takeSnapshot(window).map, expected);
    });
  }
  await t.test('the current URL counts, not the first one', () => {
    const { window } = trainerPage({ url: TRAINER_URL + '?map=split' });
    window.history.pushState(null, '', '/trainer/?map=Haven');
    assert.equal(takeSnapshot(window).map, 'haven');
  });
});

test('the loading cover', async (t) => {
  const cases = [
    ['phase 0', '<div class="trainer-loading" data-phase="0" data-state="loading"></div>', 0, 'loading'],
    ['phase 2', '<div class="trainer-loading" data-phase="2" data-state="leaving"></div>', 2, 'leaving'],
    ['phase 3', '<div class="trainer-loading" data-phase="3" data-state="covered"></div>', null, 'covered'],
    ['empty phase reads as 0', '<div class="trainer-loading" data-phase="" data-state="ready"></div>', 0, 'ready'],
    ['missing phase', '<div class="trainer-loading" data-state="error"></div>', null, 'error'],
    ['a phase that is no number', '<div class="trainer-loading" data-phase="one" data-state="covering"></div>', null, 'covering'],
    ['an unknown state', '<div class="trainer-loading" data-phase="1" data-state="Loading"></div>', 1, 'inactive'],
    ['only the first cover counts', '<div class="trainer-loading" data-phase="1" data-state="ready"></div>' +
      '<div class="trainer-loading" data-phase="2" data-state="error"></div>', 1, 'ready'],
    ['no cover', '<div class="loading" data-phase="1" data-state="ready"></div>', null, 'inactive']
  ];
  for (const [name, cover, phase, state] of cases) {
    await t.test(name, () => {
      const record = viewPage({ cover }).snapshot();
      assert.deepEqual([record.loadingPhase, record.loadingState], [phase, state]);
    });
  }
});

test('loading timings: the last measure of each phase, in phase order, rounded to two decimals', () => {
  const measures = [
    { name: 'val-map:total-load', duration: 1234.567 },
    { name: 'val-map:data-load', duration: 10 },
    { name: 'val-map:data-load', duration: 12.345 },
    { name: 'val-map:mesh-assets', duration: 0.005 },
    { name: 'val-map:physics-build', duration: -1 },
    { name: 'val-map:scene-build', duration: Number.NaN },
    { name: 'val-map:warm-up', duration: 5 },
    { name: 'total-load', duration: 5 }
  ];
  assert.deepEqual(viewPage({ measures }).snapshot().loadingTimings, [
    { phase: 'data-load', durationMs: 12.35 },
    { phase: 'mesh-assets', durationMs: 0.01 },
    { phase: 'total-load', durationMs: 1234.57 }
  ]);
});

test('all nine phases measured give nine timings', () => {
  const phases = ['data-load', 'rapier-init', 'mesh-assets', 'mesh-prepare', 'mesh-visibility', 'physics-build',
    'scene-build', 'viewer-init', 'total-load'];
  const measures = phases.map((phase, i) => ({ name: `val-map:${phase}`, duration: i }));
  assert.deepEqual(viewPage({ measures }).snapshot().loadingTimings.map((entry) => entry.phase), phases);
});

test('the trainer\'s performance function', async (t) => {
  const record = { sampling: 'active', frameCount: 120, fps: 60 };
  const cases = [
    ['its record passes through, called on the canvas', function performance() { return this.id === 'viewer-canvas' ? record : 'wrong this'; }, record],
    ['nothing returned', () => undefined, null],
    ['it throws', () => { throw new Error('not ready'); }, null],
    ['not a function', record, null]
  ];
  for (const [name, value, expected] of cases) {
    await t.test(name, () => {
      const { canvas, snapshot } = viewPage();
      canvas.__TOLVENMARK_TRAINER_PERFORMANCE__ = value;
      assert.deepEqual(snapshot().performance, expected);
    });
  }
});

test('the hardware record passes the number filter', async (t) => {
  await t.test('reported figures', () => {
    const { window, snapshot } = viewPage();
    Object.defineProperty(window.navigator, 'deviceMemory', { value: 8 });
    window.performance.memory = { usedJSHeapSize: 50e6, totalJSHeapSize: 80e6, jsHeapSizeLimit: 4e9 };
    assert.deepEqual(snapshot().hardware, {
      logicalProcessors: window.navigator.hardwareConcurrency, deviceMemoryGb: 8,
      jsHeapUsedBytes: 50e6, jsHeapTotalBytes: 80e6, jsHeapLimitBytes: 4e9
    });
  });
  await t.test('figures the browser does not report, or reports badly', () => {
    const { window, snapshot } = viewPage();
    Object.defineProperty(window.navigator, 'hardwareConcurrency', { value: -4 });
    window.performance.memory = { usedJSHeapSize: Infinity, totalJSHeapSize: '80', jsHeapSizeLimit: undefined };
    assert.deepEqual(snapshot().hardware, {
      logicalProcessors: null, deviceMemoryGb: null, jsHeapUsedBytes: null, jsHeapTotalBytes: null, jsHeapLimitBytes: null
    });
  });
});

function counters(record) {
  const { scriptErrors, rejectedPromises, pointerLockErrors, contextLosses, lastErrorType } = record;
  return { scriptErrors, rejectedPromises, pointerLockErrors, contextLosses, lastErrorType };
}

function rejection(window, reason) {
  const event = new window.Event('unhandledrejection');
  Object.defineProperty(event, 'reason', { value: reason });
  return event;
}

test('the error counters', async (t) => {
  await t.test('start at zero', () => {
    const { snapshot } = viewPage();
    assert.deepEqual(counters(snapshot()),
      { scriptErrors: 0, rejectedPromises: 0, pointerLockErrors: 0, contextLosses: 0, lastErrorType: 'none' });
  });

  await t.test('a thrown string raises scriptErrors and reads as unknown', async () => {
    const { window, snapshot } = viewPage();
    window.eval('setTimeout(function () { throw "broken"; }, 0);');
    await settle();
    assert.deepEqual(counters(snapshot()).scriptErrors, 1);
    assert.equal(snapshot().lastErrorType, 'unknown');
  });

  const classes = [
    ['a type error', (w) => new w.TypeError('x'), 'TypeError'],
    ['a range error', (w) => new w.RangeError('x'), 'RangeError'],
    ['a reference error', (w) => new w.ReferenceError('x'), 'ReferenceError'],
    ['a syntax error', (w) => new w.SyntaxError('x'), 'SyntaxError'],
    ['a plain error', (w) => new w.Error('x'), 'Error'],
    ['a custom error class', (w) => new (w.eval('(class StaleMeshError extends Error {})'))('x'), 'Error'],
    ['an error named otherwise', (w) => Object.assign(new w.Error('x'), { name: 'AbortError' }), 'Error'],
    ['an error-like object', () => ({ name: 'TypeError', message: 'x' }), 'unknown'],
    ['no error object (another origin\'s script)', () => null, 'unknown']
  ];
  for (const [name, make, expected] of classes) {
    await t.test(`error event with ${name}`, () => {
      const { window, snapshot } = viewPage();
      window.dispatchEvent(new window.ErrorEvent('error', { error: make(window), message: 'x' }));
      assert.deepEqual(counters(snapshot()),
        { scriptErrors: 1, rejectedPromises: 0, pointerLockErrors: 0, contextLosses: 0, lastErrorType: expected });
    });
  }

  await t.test('an unhandled rejection with a type error', () => {
    const { window, snapshot } = viewPage();
    window.dispatchEvent(rejection(window, new window.TypeError('x')));
    assert.deepEqual(counters(snapshot()),
      { scriptErrors: 0, rejectedPromises: 1, pointerLockErrors: 0, contextLosses: 0, lastErrorType: 'TypeError' });
  });

  await t.test('the last error decides the class', () => {
    const { window, snapshot } = viewPage();
    window.dispatchEvent(rejection(window, new window.TypeError('x')));
    window.dispatchEvent(new window.ErrorEvent('error', { error: 'text' }));
    assert.equal(snapshot().lastErrorType, 'unknown');
  });

  await t.test('pointer-lock errors and context losses from any canvas', () => {
    const { window, document, canvas, snapshot } = viewPage();
    document.dispatchEvent(new window.Event('pointerlockerror'));
    document.dispatchEvent(new window.Event('pointerlockerror'));
    canvas.dispatchEvent(new window.Event('webglcontextlost'));
    const other = document.body.appendChild(document.createElement('canvas'));
    other.dispatchEvent(new window.Event('webglcontextlost', { bubbles: false }));
    assert.deepEqual(counters(snapshot()),
      { scriptErrors: 0, rejectedPromises: 0, pointerLockErrors: 2, contextLosses: 2, lastErrorType: 'none' });
  });

  await t.test('a resource that fails to load is no script error', () => {
    const { window, document, snapshot } = viewPage();
    document.body.appendChild(document.createElement('img')).dispatchEvent(new window.Event('error'));
    assert.equal(snapshot().scriptErrors, 0);
  });
});
