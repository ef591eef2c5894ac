// Debug overlay for the trainer page. No page or window of the client loads it; a developer adds it
// as an initialization script of the trainer page to watch the 3D view's input and rendering state.
// It only observes: it sends nothing and changes nothing of the page but its own element.
(function () {
  'use strict';

  if (window.top !== window.self) {
    return;
  }

  var FIELD = 'input, textarea, select, button, summary, a[href], [role="textbox"], ' +
    '[contenteditable]:not([contenteditable="false"])';

  var framesThisSecond = 0;
  var framesPerSecond = 0;
  var pointerLockErrors = 0;
  var lockedMovementX = 0;
  var lockedMovementY = 0;
  var focusLosses = 0;
  var keysDown = [];
  var recentKeys = [];
  var lastProblem = '';

  function describe(value) {
    try {
      if (value && typeof value === 'object' && 'message' in value) {
        return String(value.name || 'Error') + ': ' + String(value.message);
      }
      return String(value);
    } catch (ignored) {
      return 'unreadable';
    }
  }

  function inField(target) {
    return Boolean(target && target.nodeType === 1 &&
      (target.isContentEditable === true || target.closest(FIELD) !== null));
  }

  function rememberKey(event) {
    if (inField(event.target)) {
      return;
    }
    recentKeys.push((event.type === 'keydown' ? 'down ' : 'up ') + event.code);
    if (recentKeys.length > 6) {
      recentKeys.shift();
    }
  }

  var passive = { capture: true, passive: true };
  window.addEventListener('keydown', function (event) {
    if (keysDown.indexOf(event.code) < 0) {
      keysDown.push(event.code);
    }
    rememberKey(event);
  }, passive);
  window.addEventListener('keyup', function (event) {
    keysDown = keysDown.filter(function (code) { return code !== event.code; });
    rememberKey(event);
  }, passive);
  window.addEventListener('blur', function () {
    focusLosses += 1;
    keysDown = [];
  }, passive);
  window.addEventListener('mousemove', function (event) {
    if (document.pointerLockElement) {
      lockedMovementX += event.movementX || 0;
      lockedMovementY += event.movementY || 0;
    }
  }, passive);
  window.addEventListener('error', function (event) {
    lastProblem = describe(event.error !== undefined && event.error !== null ? event.error : event.message);
  }, passive);
  window.addEventListener('unhandledrejection', function (event) {
    lastProblem = 'rejected ' + describe(event.reason);
  }, passive);
  document.addEventListener('pointerlockerror', function () {
    pointerLockErrors += 1;
  }, passive);
  // The view's context is watched through its events only. Asking the canvas for a context would
  // create one on a canvas that has none yet, and the trainer's own getContext would then get null.
  var contextLost = false;
  var contextLosses = 0;
  document.addEventListener('webglcontextlost', function () {
    contextLost = true;
    contextLosses += 1;
  }, passive);
  document.addEventListener('webglcontextrestored', function () {
    contextLost = false;
  }, passive);

  function countFrame() {
    framesThisSecond += 1;
    window.requestAnimationFrame(countFrame);
  }

  function yesNo(value) {
    return value ? 'yes' : 'no';
  }

  function report() {
    var canvas = document.getElementById('viewer-canvas');
    var animations = typeof document.getAnimations === 'function' ? document.getAnimations().length : 0;
    return [
      'Tolvenmark desktop · debug',
      'webgl lost ' + yesNo(contextLost) + ' · losses ' + contextLosses,
      'canvas ' + (canvas ? canvas.width + '×' + canvas.height : 'none'),
      'frames/s ' + framesPerSecond,
      'hidden ' + yesNo(document.hidden) + ' · focused ' + yesNo(document.hasFocus()) + ' · animations ' + animations,
      'pointer locked ' + yesNo(document.pointerLockElement) + ' · lock errors ' + pointerLockErrors,
      'locked movement ' + lockedMovementX + ', ' + lockedMovementY,
      'keys down ' + (keysDown.join(' ') || '-') + ' · focus lost ' + focusLosses,
      'recent keys ' + (recentKeys.join(', ') || '-'),
      'last error ' + (lastProblem.slice(0, 160) || '-')
    ].join('\n');
  }

  function start() {
    var overlay = document.createElement('div');
    overlay.id = 'tolvenmark-desktop-diagnostics';
    var style = overlay.style;
    style.position = 'fixed';
    style.top = '8px';
    style.right = '8px';
    style.zIndex = '2147483647';
    style.pointerEvents = 'none';
    style.maxWidth = '440px';
    style.padding = '6px 8px';
    style.font = '12px monospace';
    style.whiteSpace = 'pre-wrap';
    style.color = '#e8f0ff';
    style.background = 'rgba(10, 14, 20, 0.78)';
    style.borderRadius = '4px';
    document.body.appendChild(overlay);

    function redraw() {
      framesPerSecond = framesThisSecond;
      framesThisSecond = 0;
      overlay.textContent = report();
    }
    redraw();
    window.setInterval(redraw, 1000);
    window.requestAnimationFrame(countFrame);
  }

  if (document.readyState === 'complete') {
    start();
  } else {
    window.addEventListener('load', start, { once: true });
  }
})();
