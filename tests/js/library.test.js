'use strict';
// The map library page against a scripted bridge: listing, size texts, busy state, status texts,
// repair and export.

const test = require('node:test');
const assert = require('node:assert/strict');
const { ScriptedBridge, distText, localPage, settle } = require('./harness');

const MIB = 1024 * 1024;

const SUMMARY = {
  maps: [
    { slug: 'ascent', assets: 2, present: 2, bytes: 51615308, storedBytes: 51615308 },
    { slug: 'corrode', assets: 2, present: 0, bytes: 0, storedBytes: 104857 },
    { slug: 'kasbah', assets: 1, present: 1, bytes: 1048576, storedBytes: 2097152 }
  ],
  cacheBytes: 42308404,
  installedBytes: 0,
  bundledBytes: 1048576
};

async function openLibrary() {
  const bridge = new ScriptedBridge();
  const page = await localPage('library.html', bridge);
  const { document } = page;
  const lastCall = (command) => bridge.callsOf(command).at(-1);
  return {
    ...page,
    lastCall,
    status: () => document.getElementById('status').textContent,
    summary: () => document.getElementById('summary').textContent,
    rows: () => [...document.querySelectorAll('#maps > section.map-row')].map((row) => ({
      heading: row.querySelector('h2').textContent,
      detail: row.querySelector('p').textContent,
      button: row.querySelector('button').getAttribute('aria-label')
    })),
    rowButton: (index) => document.querySelectorAll('#maps button')[index],
    click: async (element) => {
      element.click();
      await settle();
    },
    answerListing: async (answer = SUMMARY) => {
      lastCall('list_map_library').resolve(answer);
      await settle();
    },
    failListing: async () => {
      lastCall('list_map_library').reject('暂时无法读取地图资源目录');
      await settle();
    }
  };
}

function busyState(document) {
  return {
    refresh: document.getElementById('refresh').disabled,
    diagnostics: document.getElementById('diagnostics').disabled,
    listBusy: document.getElementById('maps').getAttribute('aria-busy'),
    rowButtons: [...document.querySelectorAll('#maps button')].map((button) => button.disabled)
  };
}

test('the page as the library window loads it', () => {
  const html = distText('library.html');
  assert.ok(html.endsWith('</body></html>'), 'ends without a final line feed');
  assert.doesNotMatch(html, /<script>|<script(?![^>]*\bsrc=)|<style|\sstyle=|\son[a-z]+=/i, 'no inline scripts or styles');
  assert.match(html, /<link rel="stylesheet" href="support.css">/);
  assert.match(html, /<script src="library.js" defer><\/script>/);
});

test('the first listing fills the summary and one row per map, in the answer\'s order', async () => {
  const page = await openLibrary();
  assert.equal(page.summary(), '正在读取本地资源…');
  assert.deepEqual(page.bridge.calls.map((call) => [call.command, call.wire]), [['list_map_library', {}]]);
  await page.answerListing();

  assert.equal(page.summary(), '下载缓存 40.3 MiB · 已保留地图 0.0 MiB · 应用随包 1.0 MiB');
  assert.deepEqual(page.rows(), [
    { heading: '亚海悬城 · Ascent', detail: '2/2 个资源已存储 · 模型 49.2 MiB · 本地副本占用 49.2 MiB', button: '检查并修复亚海悬城' },
    { heading: '盐海矿镇 · Corrode', detail: '0/2 个资源已存储 · 模型 0.0 MiB · 本地副本占用 0.1 MiB', button: '检查并修复盐海矿镇' },
    { heading: 'kasbah · kasbah', detail: '1/1 个资源已存储 · 模型 1.0 MiB · 本地副本占用 2.0 MiB', button: '检查并修复kasbah' }
  ]);
  const button = page.rowButton(0);
  assert.equal(button.textContent, '检查并修复');
  assert.equal(button.type, 'button');
  assert.equal(page.status(), '');
  assert.deepEqual(busyState(page.document).rowButtons, [false, false, false]);
});

test('size texts: MiB with one decimal', async (t) => {
  const cases = [[0, '0.0'], [104857, '0.1'], [1048576, '1.0'], [42308404, '40.3'], [53060580, '50.6'],
    [MIB * 1024 * 3, '3072.0']];
  for (const [bytes, text] of cases) {
    await t.test(String(bytes), async () => {
      const page = await openLibrary();
      await page.answerListing({ maps: [], cacheBytes: bytes, installedBytes: 0, bundledBytes: 0 });
      assert.equal(page.summary(), `下载缓存 ${text} MiB · 已保留地图 0.0 MiB · 应用随包 0.0 MiB`);
    });
  }
});

test('a failed first listing asks for a refresh and keeps the page as it was', async () => {
  const page = await openLibrary();
  await page.failListing();
  assert.equal(page.status(), '暂时无法读取资源，请点击刷新列表重试。');
  assert.equal(page.summary(), '正在读取本地资源…');
  assert.deepEqual(page.rows(), []);
});

test('the refresh button', async (t) => {
  await t.test('a refresh that succeeds replaces the rows', async () => {
    const page = await openLibrary();
    await page.answerListing();
    await page.click(page.document.getElementById('refresh'));
    assert.equal(busyState(page.document).refresh, true);
    await page.answerListing({ ...SUMMARY, maps: [SUMMARY.maps[1]] });
    assert.equal(page.status(), '列表已刷新。');
    assert.deepEqual(page.rows().map((row) => row.heading), ['盐海矿镇 · Corrode']);
    assert.deepEqual(busyState(page.document), { refresh: false, diagnostics: false, listBusy: 'false', rowButtons: [false] });
  });

  await t.test('a refresh that fails keeps summary and rows', async () => {
    const page = await openLibrary();
    await page.answerListing();
    await page.click(page.document.getElementById('refresh'));
    await page.failListing();
    assert.equal(page.status(), '暂时无法读取资源，请重试。');
    assert.equal(page.rows().length, 3);
    assert.match(page.summary(), /^下载缓存 40.3 MiB/);
    assert.equal(busyState(page.document).refresh, false);
  });

  await t.test('a malformed answer counts as a failed listing', async () => {
    const page = await openLibrary();
    await page.answerListing();
    await page.click(page.document.getElementById('refresh'));
    await page.answerListing({ cacheBytes: 1 });
    assert.equal(page.status(), '暂时无法读取资源，请重试。');
    assert.equal(page.rows().length, 3);
  });

  await t.test('a click while the first listing runs starts a second one; the last answer shows', async () => {
    const page = await openLibrary();
    const first = page.lastCall('list_map_library');
    await page.click(page.document.getElementById('refresh'));
    const second = page.lastCall('list_map_library');
    assert.notEqual(first, second);
    second.resolve({ ...SUMMARY, maps: [SUMMARY.maps[2]] });
    await settle();
    first.resolve(SUMMARY);
    await settle();
    assert.equal(page.rows().length, 3);
    assert.equal(page.status(), '列表已刷新。');
  });
});

test('a repair', async (t) => {
  async function repairing() {
    const page = await openLibrary();
    await page.answerListing();
    await page.click(page.rowButton(0));
    return page;
  }

  await t.test('shows its progress, holds the page busy and sends the slug', async () => {
    const page = await repairing();
    assert.equal(page.status(), '正在检查亚海悬城，缺失或损坏的文件会自动下载，请稍候…');
    assert.deepEqual(page.lastCall('repair_map_library').wire, { slug: 'ascent' });
    assert.deepEqual(busyState(page.document),
      { refresh: true, diagnostics: false, listBusy: 'true', rowButtons: [true, true, true] });

    // Clicks on the disabled controls or programmatic ones: no second repair, no refresh.
    page.rowButton(1).disabled = false;
    await page.click(page.rowButton(1));
    page.document.getElementById('refresh').disabled = false;
    await page.click(page.document.getElementById('refresh'));
    assert.deepEqual(page.bridge.commands(), ['list_map_library', 'repair_map_library']);
  });

  await t.test('success shows the checked count, lists again and frees the page', async () => {
    const page = await repairing();
    page.lastCall('repair_map_library').resolve({ checked: 2, repaired: 1 });
    await settle();
    assert.equal(page.status(), '亚海悬城的 2 个资源已通过校验，可以使用。');
    assert.equal(page.bridge.callsOf('list_map_library').length, 2);
    assert.equal(busyState(page.document).refresh, true, 'busy until the listing has answered');
    assert.deepEqual(busyState(page.document).rowButtons, [true, true, true]);
    await page.answerListing({ ...SUMMARY, maps: [SUMMARY.maps[0], SUMMARY.maps[1]] });
    assert.deepEqual(busyState(page.document),
      { refresh: false, diagnostics: false, listBusy: 'false', rowButtons: [false, false] });
    assert.equal(page.status(), '亚海悬城的 2 个资源已通过校验，可以使用。');
  });

  const refusals = [
    ['a native text', '另一张地图正在检查，请稍候', '另一张地图正在检查，请稍候'],
    ['the refusal of the capability table', 'Command repair_map_library not allowed by ACL', 'Command repair_map_library not allowed by ACL'],
    ['anything but a text', { code: 'storage' }, '资源检查未完成，请稍后重试。']
  ];
  for (const [name, refusal, text] of refusals) {
    await t.test(`rejected with ${name}`, async () => {
      const page = await repairing();
      page.lastCall('repair_map_library').reject(refusal);
      await settle();
      await page.answerListing();
      assert.equal(page.status(), text);
      assert.equal(busyState(page.document).refresh, false);
    });
  }

  await t.test('a listing that fails after the repair appends its text', async () => {
    const page = await repairing();
    page.lastCall('repair_map_library').resolve({ checked: 2, repaired: 0 });
    await settle();
    await page.failListing();
    assert.equal(page.status(), '亚海悬城的 2 个资源已通过校验，可以使用。 列表刷新失败，可稍后重试。');
    assert.equal(page.rows().length, 3);
    assert.deepEqual(busyState(page.document),
      { refresh: false, diagnostics: false, listBusy: 'false', rowButtons: [false, false, false] });
  });

  await t.test('a map without a display name is named by its slug', async () => {
    const page = await openLibrary();
    await page.answerListing();
    await page.click(page.rowButton(2));
    assert.deepEqual(page.lastCall('repair_map_library').wire, { slug: 'kasbah' });
    assert.equal(page.status(), '正在检查kasbah，缺失或损坏的文件会自动下载，请稍候…');
  });
});

test('the diagnostics export', async (t) => {
  const cases = [
    ['saved', (call) => call.resolve(true), '诊断信息已保存。'],
    ['cancelled', (call) => call.resolve(false), '已取消导出。'],
    ['refused', (call) => call.reject('诊断导出窗口已打开'), '诊断导出未完成，请稍后重试。']
  ];
  for (const [name, answer, text] of cases) {
    await t.test(name, async () => {
      const page = await openLibrary();
      await page.answerListing();
      await page.click(page.document.getElementById('diagnostics'));
      assert.equal(page.status(), '', 'no text while the export runs');
      assert.deepEqual(page.lastCall('export_diagnostics').wire, {});
      answer(page.lastCall('export_diagnostics'));
      await settle();
      assert.equal(page.status(), text);
    });
  }

  await t.test('allowed during a repair', async () => {
    const page = await openLibrary();
    await page.answerListing();
    await page.click(page.rowButton(0));
    await page.click(page.document.getElementById('diagnostics'));
    assert.deepEqual(page.bridge.commands(), ['list_map_library', 'repair_map_library', 'export_diagnostics']);
  });
});
