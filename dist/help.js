// Connection-help page: reconnect, open the trainer site in the system browser, export diagnostics.
// The buttons stay enabled; every click starts its action anew. A rejection's own text is never
// shown, only this page's fixed words.
(function () {
  'use strict';

  var TEXT = {
    retrying: '正在重新连接…',
    openingBrowser: '正在打开浏览器…',
    actionFailed: '操作未完成，请通过窗口菜单重试。',
    exporting: '正在生成诊断信息…',
    exportSaved: '诊断信息已保存。',
    exportCancelled: '已取消导出。',
    exportFailed: '导出未完成，请检查保存位置后重试。'
  };

  function showStatus(text) {
    var status = document.getElementById('status');
    if (status) status.textContent = text;
  }

  function invoke(command, args) {
    try {
      return Promise.resolve(window.__TOLVENMARK_IPC__.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function connectionAction(action, pendingText) {
    showStatus(pendingText);
    // On success the window leaves for the site (retry) or the browser opens (browser); the
    // pending text stays.
    invoke('connection_action', { action: action }).then(null, function () {
      showStatus(TEXT.actionFailed);
    });
  }

  function exportDiagnostics() {
    showStatus(TEXT.exporting);
    invoke('export_diagnostics', {}).then(
      function (saved) {
        showStatus(saved === true ? TEXT.exportSaved : TEXT.exportCancelled);
      },
      function () {
        showStatus(TEXT.exportFailed);
      }
    );
  }

  function onClick(id, handler) {
    var button = document.getElementById(id);
    if (button) button.addEventListener('click', handler);
  }

  onClick('retry', function () {
    connectionAction('retry', TEXT.retrying);
  });
  onClick('browser', function () {
    connectionAction('browser', TEXT.openingBrowser);
  });
  onClick('diagnostics', exportDiagnostics);
})();
