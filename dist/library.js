// Map library page: lists the maps the client knows with what is stored locally, checks and repairs
// one map at a time, and exports diagnostics. Talks to the client only through the shell's invoke.
(function () {
  'use strict';

  var MAP_NAMES = {
    ascent: ['亚海悬城', 'Ascent'],
    split: ['霓虹町', 'Split'],
    breeze: ['微风岛屿', 'Breeze'],
    lotus: ['莲华古城', 'Lotus'],
    haven: ['隐世修所', 'Haven'],
    sunset: ['日落之城', 'Sunset'],
    summit: ['天枢云阙', 'Summit'],
    corrode: ['盐海矿镇', 'Corrode'],
    bind: ['源工重镇', 'Bind'],
    fracture: ['裂变峡谷', 'Fracture'],
    pearl: ['深海明珠', 'Pearl'],
    icebox: ['森寒冬港', 'Icebox'],
    abyss: ['幽邃地窟', 'Abyss']
  };

  var TEXT = {
    firstListingFailed: '暂时无法读取资源，请点击刷新列表重试。',
    refreshed: '列表已刷新。',
    refreshFailed: '暂时无法读取资源，请重试。',
    repairFailed: '资源检查未完成，请稍后重试。',
    listingAfterRepairFailed: ' 列表刷新失败，可稍后重试。',
    exportSaved: '诊断信息已保存。',
    exportCancelled: '已取消导出。',
    exportFailed: '诊断导出未完成，请稍后重试。',
    repairButton: '检查并修复'
  };

  var summary = document.getElementById('summary');
  var status = document.getElementById('status');
  var maps = document.getElementById('maps');
  var refreshButton = document.getElementById('refresh');
  var diagnosticsButton = document.getElementById('diagnostics');
  var busy = false;

  function invoke(command, args) {
    try {
      return Promise.resolve(window.__TOLVENMARK_IPC__.invoke(command, args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  function own(table, key) {
    return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  }

  // A slug the table does not know (a map the trainer loaded later) shows as itself on both sides.
  function displayNames(slug) {
    return own(MAP_NAMES, slug) || [slug, slug];
  }

  // Byte counts divide exactly by 1024 * 1024, so toFixed rounds the true value to the nearest tenth.
  function sizeText(bytes) {
    return (bytes / 1024 / 1024).toFixed(1) + ' MiB';
  }

  function showStatus(text) {
    status.textContent = text;
  }

  function setBusy(value) {
    busy = value;
    refreshButton.disabled = value;
    maps.setAttribute('aria-busy', value ? 'true' : 'false');
    Array.prototype.forEach.call(maps.querySelectorAll('button'), function (button) {
      button.disabled = value;
    });
  }

  function summaryText(answer) {
    return '下载缓存 ' + sizeText(answer.cacheBytes) +
      ' · 已保留地图 ' + sizeText(answer.installedBytes) +
      ' · 应用随包 ' + sizeText(answer.bundledBytes);
  }

  function mapRow(row) {
    var names = displayNames(row.slug);
    var section = document.createElement('section');
    section.className = 'map-row';

    var text = document.createElement('div');
    var heading = document.createElement('h2');
    heading.textContent = names[0] + ' · ' + names[1];
    var detail = document.createElement('p');
    detail.textContent = row.present + '/' + row.assets + ' 个资源已存储 · 模型 ' + sizeText(row.bytes) +
      ' · 本地副本占用 ' + sizeText(row.storedBytes);
    text.appendChild(heading);
    text.appendChild(detail);

    var button = document.createElement('button');
    button.type = 'button';
    button.textContent = TEXT.repairButton;
    button.setAttribute('aria-label', TEXT.repairButton + names[0]);
    button.disabled = busy;
    button.addEventListener('click', function () {
      repair(row.slug);
    });

    section.appendChild(text);
    section.appendChild(button);
    return section;
  }

  // Resolves true when the answer is shown; on any failure the old summary and rows stay.
  function runListing() {
    return invoke('list_map_library', {}).then(function (answer) {
      var text = summaryText(answer);
      var rows = answer.maps.map(mapRow);
      summary.textContent = text;
      while (maps.firstChild) {
        maps.removeChild(maps.firstChild);
      }
      rows.forEach(function (row) {
        maps.appendChild(row);
      });
      return true;
    }).catch(function () {
      return false;
    });
  }

  function repairSucceededText(name, answer) {
    return name + '的 ' + answer.checked + ' 个资源已通过校验，可以使用。';
  }

  function repair(slug) {
    if (busy) {
      return;
    }
    var name = displayNames(slug)[0];
    setBusy(true);
    showStatus('正在检查' + name + '，缺失或损坏的文件会自动下载，请稍候…');
    invoke('repair_map_library', { slug: slug })
      .then(function (answer) {
        showStatus(repairSucceededText(name, answer));
      }, function (failure) {
        showStatus(typeof failure === 'string' ? failure : TEXT.repairFailed);
      })
      .catch(function () {
        showStatus(TEXT.repairFailed);
      })
      .then(runListing)
      .then(function (listed) {
        if (!listed) {
          showStatus(status.textContent + TEXT.listingAfterRepairFailed);
        }
        setBusy(false);
      });
  }

  refreshButton.addEventListener('click', function () {
    if (busy) {
      return;
    }
    setBusy(true);
    runListing().then(function (listed) {
      showStatus(listed ? TEXT.refreshed : TEXT.refreshFailed);
      setBusy(false);
    });
  });

  // Allowed during a repair: the export has its own guard in the client.
  diagnosticsButton.addEventListener('click', function () {
    invoke('export_diagnostics', {}).then(function (saved) {
      if (saved === true) {
        showStatus(TEXT.exportSaved);
      } else if (saved === false) {
        showStatus(TEXT.exportCancelled);
      } else {
        showStatus(TEXT.exportFailed);
      }
    }, function () {
      showStatus(TEXT.exportFailed);
    });
  });

  runListing().then(function (listed) {
    if (!listed) {
      showStatus(TEXT.firstListingFailed);
    }
  });
})();
