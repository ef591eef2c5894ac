// Start page: once the window has painted twice, asks the client to hand the window over to the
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

  // Two painted frames. A frame's callback runs before that frame is painted, so the first one alone
  // would ask for the site before anything of this page is on screen; inside it, the next frame's
  // callback runs once the first frame has been painted. A window that paints nothing (not shown
  // yet) sends nothing.
  window.requestAnimationFrame(function () {
    window.requestAnimationFrame(start);
  });
})();
