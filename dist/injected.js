// Trainer-page script. The client runs it in every trainer-site document before the document's own
// scripts, wrapped in a test of the site's origin. It gives the trainer a small, stable page API (five
// page globals), sets the ready mark the client waits for, counts script errors for the diagnostics
// snapshot and keeps browser shortcuts away from the 3D view. Plain script: no module syntax.
(function () {
  'use strict';

  // Frames of the trainer site get nothing: the globals and the key guard belong to the top document.
  if (window.top !== window.self) {
    return;
  }

  var ipc = window.__TOLVENMARK_IPC__;
  var insideClient = window.__TOLVENMARK_NATIVE__ === true;
  var pageUrlAtStart = String(window.location.href);

  // The page can neither replace, delete nor redefine these, and they stay out of enumeration.
  function defineGlobal(name, value) {
    Object.defineProperty(window, name, {
      value: value,
      writable: false,
      configurable: false,
      enumerable: false
    });
  }

  function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function isNumber(value) {
    return typeof value === 'number' && isFinite(value);
  }

  function isTextUpTo256(value) {
    return typeof value === 'string' && value.length <= 256;
  }

  function invoke(command, args) {
    return ipc.invoke(command, args);
  }

  // ---- Map files -------------------------------------------------------------------------------

  function sourceWord(source) {
    if (source === 'download') {
      return 'network';
    }
    if (source === 'loading') {
      return 'checking';
    }
    return 'local';
  }

  function sendCancel(requestId) {
    try {
      Promise.resolve(invoke('cancel_map_asset', { requestId: requestId })).catch(function () {});
    } catch (ignored) {
      // A cancel that cannot be sent is ignored; the load keeps its own outcome.
    }
  }

  function loadMapAsset(asset, signal, onProgress) {
    if (!insideClient) {
      return Promise.resolve(null);
    }
    return new Promise(function (resolve, reject) {
      if (signal.aborted) {
        reject(signal.reason);
        return;
      }
      var requestId = window.crypto.randomUUID();
      var settled = false;

      function settle(finish, value) {
        if (settled) {
          return;
        }
        settled = true;
        signal.removeEventListener('abort', onAbort);
        finish(value);
      }

      // The native load may still be running after an abort (the cancel can arrive before it has
      // registered the request); every message it sends after the abort repeats the cancel.
      var progress = new ipc.Channel(function (message) {
        if (signal.aborted) {
          sendCancel(requestId);
          return;
        }
        try {
          onProgress(message.received, sourceWord(message.source));
        } catch (ignored) {
          // The trainer's callback has no say over the load.
        }
      });

      function onAbort() {
        sendCancel(requestId);
        settle(reject, signal.reason);
      }
      signal.addEventListener('abort', onAbort, { once: true });

      var answer;
      try {
        answer = Promise.resolve(invoke('load_map_asset', { asset: asset, requestId: requestId, progress: progress }));
      } catch (failure) {
        answer = Promise.reject(failure);
      }
      answer.then(
        function (bytes) {
          settle(resolve, bytes);
        },
        function (outcome) {
          settle(reject, outcome);
        }
      );
    });
  }

  defineGlobal('__TOLVENMARK_MAP_ASSETS__', Object.freeze({ version: 1, load: loadMapAsset }));

  // ---- Diagnostic counters ---------------------------------------------------------------------

  var counters = {
    scriptErrors: 0,
    rejectedPromises: 0,
    pointerLockErrors: 0,
    contextLosses: 0,
    lastErrorType: 'none'
  };

  var NAMED_ERROR_CLASSES = ['TypeError', 'RangeError', 'SyntaxError', 'ReferenceError', 'Error'];

  function errorClass(value) {
    try {
      var isError = value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';
      if (!isError) {
        return 'unknown';
      }
      return NAMED_ERROR_CLASSES.indexOf(value.name) >= 0 ? value.name : 'Error';
    } catch (ignored) {
      return 'unknown';
    }
  }

  window.addEventListener('error', function (event) {
    counters.scriptErrors += 1;
    counters.lastErrorType = errorClass(event.error);
  });
  window.addEventListener('unhandledrejection', function (event) {
    counters.rejectedPromises += 1;
    counters.lastErrorType = errorClass(event.reason);
  });
  document.addEventListener('pointerlockerror', function () {
    counters.pointerLockErrors += 1;
  });
  // Context loss events do not bubble; the capture phase sees those of every canvas.
  document.addEventListener('webglcontextlost', function () {
    counters.contextLosses += 1;
  }, true);

  // ---- Ready mark ------------------------------------------------------------------------------

  // Tried once, when parsing is done: a root that a script adds later does not count.
  function tryReadyMark() {
    if (document.querySelector('#app, main') !== null) {
      defineGlobal('__TOLVENMARK_PAGE_READY__', Object.freeze({ at: Date.now(), page: pageUrlAtStart }));
    }
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', tryReadyMark, { once: true });
  } else {
    tryReadyMark();
  }

  // ---- Page snapshot ---------------------------------------------------------------------------

  var MAPS = [
    ['ascent', 'Ascent'], ['split', 'Split'], ['breeze', 'Breeze'], ['lotus', 'Lotus'],
    ['haven', 'Haven'], ['sunset', 'Sunset'], ['summit', 'Summit'], ['corrode', 'Corrode'],
    ['bind', 'Bind'], ['fracture', 'Fracture'], ['pearl', 'Pearl'], ['icebox', 'Icebox'],
    ['abyss', 'Abyss']
  ];
  var LOADING_PHASES = [
    'data-load', 'rapier-init', 'mesh-assets', 'mesh-prepare', 'mesh-visibility',
    'physics-build', 'scene-build', 'viewer-init', 'total-load'
  ];
  var LOADING_STATES = ['loading', 'error', 'ready', 'covering', 'covered', 'leaving'];
  var SOFTWARE_RENDERERS = [
    'swiftshader', 'llvmpipe', 'softpipe', 'software rasterizer', 'microsoft basic render driver',
    'gdi generic'
  ];
  var UNMASKED_VENDOR_WEBGL = 0x9245;
  var UNMASKED_RENDERER_WEBGL = 0x9246;

  function numberOrNull(value) {
    return isNumber(value) && value >= 0 ? value : null;
  }

  function textOrNull(value) {
    if (typeof value !== 'string' || value.length > 256) {
      return null;
    }
    return /[\u0000-\u001f\u007f]/.test(value) ? null : value;
  }

  function currentMap() {
    var wanted = new URL(document.URL).searchParams.get('map');
    if (wanted === null) {
      return null;
    }
    for (var i = 0; i < MAPS.length; i += 1) {
      if (MAPS[i][0] === wanted || MAPS[i][1] === wanted) {
        return MAPS[i][0];
      }
    }
    return null;
  }

  function loadingPhase(cover) {
    if (cover === null) {
      return null;
    }
    var text = cover.getAttribute('data-phase');
    if (text === null) {
      return null;
    }
    var phase = Number(text);
    return phase === 0 || phase === 1 || phase === 2 ? phase : null;
  }

  function loadingState(cover) {
    var state = cover === null ? null : cover.getAttribute('data-state');
    return LOADING_STATES.indexOf(state) >= 0 ? state : 'inactive';
  }

  function trainerPerformance(canvas) {
    if (canvas === null || typeof canvas.__TOLVENMARK_TRAINER_PERFORMANCE__ !== 'function') {
      return null;
    }
    try {
      var value = canvas.__TOLVENMARK_TRAINER_PERFORMANCE__();
      return value === undefined ? null : value;
    } catch (ignored) {
      return null;
    }
  }

  function graphicsRecord(gl) {
    if (gl === null) {
      return null;
    }
    try {
      if (gl.isContextLost()) {
        return null;
      }
      var info = gl.getExtension('WEBGL_debug_renderer_info');
      var vendor = textOrNull(gl.getParameter(info ? UNMASKED_VENDOR_WEBGL : gl.VENDOR));
      var renderer = textOrNull(gl.getParameter(info ? UNMASKED_RENDERER_WEBGL : gl.RENDERER));
      var lower = renderer === null ? '' : renderer.toLowerCase();
      var software = lower !== '' && SOFTWARE_RENDERERS.some(function (word) {
        return lower.indexOf(word) >= 0;
      });
      return {
        vendor: vendor,
        renderer: renderer,
        software: software ? true : null,
        maxTextureSize: numberOrNull(gl.getParameter(gl.MAX_TEXTURE_SIZE))
      };
    } catch (ignored) {
      return null;
    }
  }

  function hardwareRecord() {
    var memory = window.performance && window.performance.memory;
    return {
      logicalProcessors: numberOrNull(navigator.hardwareConcurrency),
      deviceMemoryGb: numberOrNull(navigator.deviceMemory),
      jsHeapUsedBytes: numberOrNull(memory ? memory.usedJSHeapSize : null),
      jsHeapTotalBytes: numberOrNull(memory ? memory.totalJSHeapSize : null),
      jsHeapLimitBytes: numberOrNull(memory ? memory.jsHeapSizeLimit : null)
    };
  }

  function loadingTimings() {
    var timings = [];
    var perf = window.performance;
    if (!perf || typeof perf.getEntriesByName !== 'function') {
      return timings;
    }
    LOADING_PHASES.forEach(function (phase) {
      var measures = perf.getEntriesByName('val-map:' + phase, 'measure');
      if (measures.length === 0) {
        return;
      }
      var duration = numberOrNull(measures[measures.length - 1].duration);
      if (duration !== null) {
        timings.push({ phase: phase, durationMs: Math.round(duration * 100) / 100 });
      }
    });
    return timings;
  }

  // Built anew on every call. An element "viewer-canvas" that is not a canvas has no getContext and
  // makes the call throw: the client then exports no page record.
  function supportSnapshot() {
    var canvas = document.getElementById('viewer-canvas');
    var gl = canvas === null ? null : canvas.getContext('webgl2') || null;
    var cover = document.querySelector('.trainer-loading');
    var lost = gl !== null && gl.isContextLost() === true;
    var webglState = 'available';
    if (canvas === null) {
      webglState = 'no-canvas';
    } else if (gl === null) {
      webglState = 'unavailable';
    } else if (lost) {
      webglState = 'lost';
    }
    return {
      map: currentMap(),
      loadingPhase: loadingPhase(cover),
      loadingState: loadingState(cover),
      readyState: document.readyState,
      online: navigator.onLine,
      focused: document.hasFocus(),
      hidden: document.hidden,
      canvasWidth: canvas === null ? 0 : canvas.width,
      canvasHeight: canvas === null ? 0 : canvas.height,
      webglState: webglState,
      webgl2: gl !== null,
      contextLost: lost,
      viewport: {
        width: canvas === null ? 0 : canvas.clientWidth,
        height: canvas === null ? 0 : canvas.clientHeight,
        devicePixelRatio: window.devicePixelRatio
      },
      performance: trainerPerformance(canvas),
      graphics: graphicsRecord(gl),
      hardware: hardwareRecord(),
      loadingTimings: loadingTimings(),
      pointerLocked: Boolean(document.pointerLockElement),
      scriptErrors: counters.scriptErrors,
      rejectedPromises: counters.rejectedPromises,
      pointerLockErrors: counters.pointerLockErrors,
      contextLosses: counters.contextLosses,
      lastErrorType: counters.lastErrorType
    };
  }

  defineGlobal('__TOLVENMARK_SUPPORT_SNAPSHOT__', supportSnapshot);

  // ---- Settings export and movement logs (inside the client only) ------------------------------

  var MAX_LOG_BYTES = 8388608;
  var MAX_SAMPLES = 8000;
  var LOG_ID = /^[0-9a-f-]{36}$/;
  var HEX_64 = /^[0-9a-f]{64}$/;
  var SAMPLE_NUMBERS = ['frame', 'time', 'wallTime', 'dt', 'epoch', 'footY', 'verticalVelocity', 'yaw', 'pitch'];
  var SAMPLE_FLAGS = ['grounded', 'crouching', 'jumpPressed', 'rope', 'gliding'];
  var INPUT_FLAGS = ['moveForward', 'moveBackward', 'moveLeft', 'moveRight', 'isWalking', 'jumpHeld'];

  // UTF-8 length without building the encoded copy (logs reach 8 MiB); a lone surrogate counts as
  // the three bytes of U+FFFD, as an encoder writes it.
  function utf8Length(text) {
    var bytes = 0;
    for (var i = 0; i < text.length; i += 1) {
      var unit = text.charCodeAt(i);
      if (unit < 0x80) {
        bytes += 1;
      } else if (unit < 0x800) {
        bytes += 2;
      } else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length &&
                 text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else {
        bytes += 3;
      }
    }
    return bytes;
  }

  function allNumbers(record, keys) {
    return keys.every(function (key) { return isNumber(record[key]); });
  }

  function allBooleans(record, keys) {
    return keys.every(function (key) { return typeof record[key] === 'boolean'; });
  }

  function isOptionalDigest(record, key) {
    return Object.prototype.hasOwnProperty.call(record, key) &&
      (record[key] === null || (typeof record[key] === 'string' && HEX_64.test(record[key])));
  }

  function isMovementTable(value) {
    if (!isPlainObject(value)) {
      return false;
    }
    var keys = Object.keys(value);
    return keys.length <= 32 && allNumbers(value, keys);
  }

  function headerIsValid(log) {
    if (!isPlainObject(log) || log.format !== 'tolvenmark-movement-log' || log.schemaVersion !== 1) {
      return false;
    }
    if (typeof log.id !== 'string' || !LOG_ID.test(log.id)) {
      return false;
    }
    if (!isTextUpTo256(log.createdAt) || isNaN(Date.parse(log.createdAt))) {
      return false;
    }
    if (typeof log.complete !== 'boolean' || !isPlainObject(log.context)) {
      return false;
    }
    var context = log.context;
    if (!isTextUpTo256(context.map) || !isTextUpTo256(context.mode) || !isTextUpTo256(context.build)) {
      return false;
    }
    if (typeof context.mapSha256 !== 'string' || !HEX_64.test(context.mapSha256)) {
      return false;
    }
    if (!isOptionalDigest(context, 'collisionSha256') || !isOptionalDigest(context, 'visualSha256')) {
      return false;
    }
    if (!isMovementTable(context.movement)) {
      return false;
    }
    if (!isPlainObject(log.marker) || !allNumbers(log.marker, ['frame', 'time', 'wallTime'])) {
      return false;
    }
    return Array.isArray(log.samples) && log.samples.length >= 1 && log.samples.length <= MAX_SAMPLES;
  }

  function sampleIsValid(sample, previousFrame, previousTime) {
    if (!isPlainObject(sample) || !allNumbers(sample, SAMPLE_NUMBERS) || !allBooleans(sample, SAMPLE_FLAGS)) {
      return false;
    }
    if (!isPlainObject(sample.position) || !allNumbers(sample.position, ['x', 'y', 'z'])) {
      return false;
    }
    if (!isPlainObject(sample.input) || !allBooleans(sample.input, INPUT_FLAGS)) {
      return false;
    }
    if (!isTextUpTo256(sample.weapon) || !isTextUpTo256(sample.region)) {
      return false;
    }
    return sample.frame > previousFrame && sample.time > previousTime && sample.dt > 0 && sample.dt <= 0.1;
  }

  // Throws the first failure: the size, the parser's own error, the header, or a sample.
  function checkMovementLog(content) {
    if (typeof content !== 'string') {
      throw new Error('movement-log: header');
    }
    if (utf8Length(content) > MAX_LOG_BYTES) {
      throw new Error('movement-log: size');
    }
    var log = JSON.parse(content);
    if (!headerIsValid(log)) {
      throw new Error('movement-log: header');
    }
    var previousFrame = -1;
    var previousTime = -1;
    for (var i = 0; i < log.samples.length; i += 1) {
      var sample = log.samples[i];
      if (!sampleIsValid(sample, previousFrame, previousTime)) {
        throw new Error('movement-log: sample');
      }
      previousFrame = sample.frame;
      previousTime = sample.time;
    }
  }

  function saveSettingsExport(content) {
    return invoke('save_settings_export', { content: content });
  }

  function saveMovementLog(content) {
    try {
      checkMovementLog(content);
    } catch (failure) {
      return Promise.reject(failure);
    }
    // The text travels exactly as the page gave it; the client stores these bytes.
    return invoke('save_movement_log', { content: content });
  }

  if (insideClient) {
    defineGlobal('__TOLVENMARK_SETTINGS_FILES__', Object.freeze({ version: 1, save: saveSettingsExport }));
  }
  if (insideClient) {
    defineGlobal('__TOLVENMARK_MOVEMENT_LOG__', Object.freeze({ version: 1, save: saveMovementLog }));
  }

  // ---- Input guard of the 3D view --------------------------------------------------------------

  var INTERACTIVE = 'input, textarea, select, button, summary, a[href], [role="textbox"], ' +
    '[contenteditable]:not([contenteditable="false"])';
  var GUARDED_CODES = [
    'Space', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'F3', 'F4', 'F5', 'F6', 'F7',
    'F10', 'F12', 'Backspace'
  ];
  var ALT_GUARDED_KEYS = ['ArrowLeft', 'ArrowRight', 'Home'];

  function viewOnScreen() {
    var view = document.getElementById('viewer-canvas');
    return view !== null && view.localName === 'canvas' &&
      view.namespaceURI === 'http://www.w3.org/1999/xhtml' && view.getClientRects().length > 0;
  }

  function isInteractive(target) {
    if (!target || target.nodeType !== 1) {
      return false;
    }
    return target.isContentEditable === true || target.closest(INTERACTIVE) !== null;
  }

  function guarded(event) {
    return viewOnScreen() && !isInteractive(event.target);
  }

  function isBrowserKey(event) {
    if (event.ctrlKey || event.metaKey) {
      return true;
    }
    if (event.altKey && ALT_GUARDED_KEYS.indexOf(event.key) >= 0) {
      return true;
    }
    return GUARDED_CODES.indexOf(event.code) >= 0;
  }

  // Only the browser's own handling is suppressed; the trainer's listeners still see every event.
  window.addEventListener('keydown', function (event) {
    if (isBrowserKey(event) && guarded(event)) {
      event.preventDefault();
    }
  }, true);
  window.addEventListener('contextmenu', function (event) {
    if (guarded(event)) {
      event.preventDefault();
    }
  }, true);
  window.addEventListener('wheel', function (event) {
    if ((event.ctrlKey || event.metaKey) && guarded(event)) {
      event.preventDefault();
    }
  }, { capture: true, passive: false });
})();
