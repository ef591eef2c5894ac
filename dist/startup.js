// Start page: once the window renders its first frame, asks the client to hand the window over to the
// trainer site. Nothing retries; after a refusal the user turns to the menu.
(function () {
  'use strict';

  var START_FAILED = '暂时无法打开训练器，请通过顶部菜单导出诊断信息。';

  function showStatus(text) {
    var status = document.getElementById('status');
    if (status) status.textContent = text;
  }

  function start() {
    var bridge = window.__TOLVENMARK_IPC__;
    var call;
    try {
      call = bridge.invoke('connection_action', { action: 'start' });
    } catch (error) {
      call = Promise.reject(error);
    }
    // On success the client navigates the window away; there is nothing more to do here.
    Promise.resolve(call).then(null, function () {
      showStatus(START_FAILED);
    });
  }

  // One animation frame: its callback runs only in a page that is being rendered, so a window that
  // is not shown sends nothing. The frame's own painting (in a fresh window the engine's compositor
  // starting up) then goes on while the site's request is out instead of before it. The engine keeps
  // showing this page until the site's page paints, after its load and a frame of its own.
  window.requestAnimationFrame(start);
})();
