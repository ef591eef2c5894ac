'use strict';
// The start page and the connection-help page: what they ask the client and every status text
// they show.

const test = require('node:test');
const assert = require('node:assert/strict');
const { ScriptedBridge, deferred, localPage, settle } = require('./harness');

// Animation frames that run only when the test paints one.
function manualFrames(window) {
  const waiting = [];
  window.requestAnimationFrame = (callback) => {
    waiting.push(callback);
    return waiting.length;
  };
  return {
    paint() {
      for (const callback of waiting.splice(0)) {
        callback(0);
      }
    }
  };
}

function status(document) {
  return document.getElementById('status').textContent;
}

test('the start page asks for "start" once, only after two painted frames', async (t) => {
  const bridge = new ScriptedBridge();
  let frames;
  const { window } = await localPage('startup.html', bridge, { beforeScripts: (w) => { frames = manualFrames(w); } });
  t.after(() => window.close());
  await settle();
  assert.deepEqual(bridge.commands(), [], 'nothing before a frame is painted');
  frames.paint();
  await settle();
  assert.deepEqual(bridge.commands(), [], 'nothing after one frame');
  frames.paint();
  await settle();
  assert.deepEqual(bridge.calls.map((call) => [call.command, call.wire]), [['connection_action', { action: 'start' }]]);
  frames.paint();
  await settle();
  assert.equal(bridge.calls.length, 1, 'later frames ask nothing more');
});

for (const [name, answer, text] of [
  ['a refused start shows the start page failure text', (call) => call.reject('此操作只用于本地连接帮助页'),
    '暂时无法打开训练器，请通过顶部菜单导出诊断信息。'],
  ['an accepted start shows nothing', (call) => call.resolve(null), '']
]) {
  test(name, async (t) => {
    const bridge = new ScriptedBridge();
    let frames;
    const { window, document } = await localPage('startup.html', bridge, {
      beforeScripts: (w) => { frames = manualFrames(w); }
    });
    t.after(() => window.close());
    frames.paint();
    frames.paint();
    await settle();
    answer(bridge.callsOf('connection_action')[0]);
    await settle();
    assert.equal(status(document), text);
    assert.equal(bridge.calls.length, 1, 'nothing retries');
  });
}

async function helpPage(t) {
  const bridge = new ScriptedBridge();
  const page = await localPage('index.html', bridge);
  t.after(() => page.window.close());
  const click = (id) => page.document.getElementById(id).dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
  return { ...page, bridge, click };
}

// [button, what the client answers, the status while it runs, the status afterwards]
const HELP_CASES = [
  ['retry', 'null', (call) => call.resolve(null), '正在重新连接…', '正在重新连接…'],
  ['retry', 'a refusal', (call) => call.reject('暂时无法重新连接'), '正在重新连接…', '操作未完成，请通过窗口菜单重试。'],
  ['browser', 'null', (call) => call.resolve(null), '正在打开浏览器…', '正在打开浏览器…'],
  ['browser', 'a refusal', (call) => call.reject('暂时无法打开浏览器'), '正在打开浏览器…', '操作未完成，请通过窗口菜单重试。'],
  ['diagnostics', 'true', (call) => call.resolve(true), '正在生成诊断信息…', '诊断信息已保存。'],
  ['diagnostics', 'false', (call) => call.resolve(false), '正在生成诊断信息…', '已取消导出。'],
  ['diagnostics', 'a refusal', (call) => call.reject('文件导出未完成'), '正在生成诊断信息…', '导出未完成，请检查保存位置后重试。']
];

for (const [button, answered, answer, during, after] of HELP_CASES) {
  test(`help page: "${button}" answered with ${answered} shows "${after}"`, async (t) => {
    const { document, bridge, click } = await helpPage(t);
    click(button);
    assert.equal(status(document), during);
    await settle();
    const [call] = bridge.calls;
    const expected = button === 'diagnostics' ? ['export_diagnostics', {}] : ['connection_action', { action: button }];
    assert.deepEqual([call.command, call.wire], expected);
    answer(call);
    await settle();
    assert.equal(status(document), after);
    assert.equal(document.getElementById(button).disabled, false, 'the button stays enabled');
  });
}

test('a second "diagnostics" click while one export runs is refused and the first goes on', async (t) => {
  const { document, bridge, click } = await helpPage(t);
  const first = deferred();
  bridge.on('export_diagnostics', () => (bridge.callsOf('export_diagnostics').length === 1
    ? first.promise : Promise.reject('诊断导出已在进行')));
  click('diagnostics');
  await settle();
  click('diagnostics');
  assert.equal(status(document), '正在生成诊断信息…');
  await settle();
  assert.equal(status(document), '导出未完成，请检查保存位置后重试。');
  assert.equal(bridge.callsOf('export_diagnostics').length, 2);
  first.resolve(true);
  await settle();
  assert.equal(status(document), '诊断信息已保存。');
});
