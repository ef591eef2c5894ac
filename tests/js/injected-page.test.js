'use strict';
// The trainer-page script's hold on the document: its globals, the top-window rule, the ready mark
// and the key guard of the 3D view.

const test = require('node:test');
const assert = require('node:assert/strict');
const { JSDOM } = require('jsdom');
const { ScriptedBridge, TRAINER_URL, distText, installLayoutStandIn, quietConsole, settle, trainerPage } =
  require('./harness');

const GLOBALS = [
  '__TOLVENMARK_MAP_ASSETS__',
  '__TOLVENMARK_PAGE_READY__',
  '__TOLVENMARK_SUPPORT_SNAPSHOT__',
  '__TOLVENMARK_SETTINGS_FILES__',
  '__TOLVENMARK_MOVEMENT_LOG__'
];

function loaded(window) {
  return new Promise((resolve) => {
    if (window.document.readyState === 'complete') {
      resolve();
    } else {
      window.addEventListener('load', () => resolve(), { once: true });
    }
  });
}

test('the five globals cannot be reassigned, deleted, redefined or enumerated', async (t) => {
  const { window } = trainerPage();
  await loaded(window);
  const enumerated = Object.keys(window);
  const forIn = window.eval('(function () { var names = []; for (var name in window) names.push(name); return names; })()');

  for (const name of GLOBALS) {
    await t.test(name, () => {
      const original = window[name];
      assert.ok(original, 'defined inside the client with an application root');
      assert.throws(() => window.eval(`'use strict'; window.${name} = {};`), window.TypeError);
      window.eval(`window.${name} = {};`);
      assert.equal(window.eval(`delete window.${name}`), false);
      assert.throws(() => Object.defineProperty(window, name, { value: 1 }), TypeError);
      assert.equal(window[name], original);
      assert.ok(!enumerated.includes(name) && !forIn.includes(name));
    });
  }

  await t.test('the versioned objects are frozen', () => {
    for (const name of ['__TOLVENMARK_MAP_ASSETS__', '__TOLVENMARK_SETTINGS_FILES__', '__TOLVENMARK_MOVEMENT_LOG__']) {
      const api = window[name];
      assert.equal(api.version, 1);
      assert.ok(Object.isFrozen(api), name);
      window.eval(`window.${name}.version = 2; window.${name}.injected = true;`);
      assert.equal(api.version, 1);
      assert.equal(api.injected, undefined);
    }
    assert.deepEqual(Object.keys(window.__TOLVENMARK_MAP_ASSETS__), ['version', 'load']);
    assert.deepEqual(Object.keys(window.__TOLVENMARK_MOVEMENT_LOG__), ['version', 'save']);
  });
});

test('in a frame of the trainer site the script defines nothing and guards nothing', async () => {
  const dom = new JSDOM('<!doctype html><body><main></main><iframe></iframe></body>', {
    url: TRAINER_URL,
    runScripts: 'dangerously',
    virtualConsole: quietConsole()
  });
  const frame = dom.window.frames[0];
  new ScriptedBridge().install(frame);
  installLayoutStandIn(frame);
  frame.document.body.innerHTML = '<div id="app"></div><canvas id="viewer-canvas"></canvas>';
  frame.eval(distText('injected.js'));
  await settle();

  for (const name of GLOBALS) {
    assert.equal(Object.getOwnPropertyDescriptor(frame, name), undefined, name);
  }
  const key = new frame.KeyboardEvent('keydown', { code: 'F5', key: 'F5', bubbles: true, cancelable: true });
  frame.document.body.dispatchEvent(key);
  assert.equal(key.defaultPrevented, false);
});

test('the ready mark', async (t) => {
  const cases = [
    ['an #app element', '<div id="app"></div>', true],
    ['a main element', '<main></main>', true],
    ['neither', '<div id="application"></div>', false],
    ['a root added at DOMContentLoaded', `<script>
        document.addEventListener('DOMContentLoaded', function () {
          document.body.appendChild(document.createElement('main'));
        });
      </script>`, false],
    ['a root added after a while', `<script>
        setTimeout(function () { document.body.innerHTML = '<div id="app"></div>'; }, 0);
      </script>`, false]
  ];
  for (const [name, body, marked] of cases) {
    await t.test(name, async () => {
      const before = Date.now();
      const { window } = trainerPage({ html: `<!doctype html><html><body>${body}</body></html>`, url: TRAINER_URL + '?map=split' });
      await loaded(window);
      await settle();
      const mark = window.__TOLVENMARK_PAGE_READY__;
      if (!marked) {
        assert.equal(mark, undefined);
        return;
      }
      assert.deepEqual(Object.keys(mark), ['at', 'page']);
      assert.equal(mark.page, TRAINER_URL + '?map=split');
      assert.ok(mark.at >= before && mark.at <= Date.now());
    });
  }

  await t.test('the page URL is the one of the script\'s start', async () => {
    const { window } = trainerPage({
      html: '<!doctype html><body><div id="app"></div><script>history.pushState(null, "", "/trainer/elsewhere");</script></body>'
    });
    await loaded(window);
    assert.equal(window.location.pathname, '/trainer/elsewhere');
    assert.equal(window.__TOLVENMARK_PAGE_READY__.page, TRAINER_URL);
  });

  await t.test('a script started after parsing marks at once', async () => {
    const dom = new JSDOM('<!doctype html><body><div id="app"></div></body>', {
      url: TRAINER_URL, runScripts: 'dangerously', virtualConsole: quietConsole()
    });
    await loaded(dom.window);
    assert.notEqual(dom.window.document.readyState, 'loading');
    dom.window.eval(distText('injected.js'));
    assert.equal(dom.window.__TOLVENMARK_PAGE_READY__.page, TRAINER_URL);
  });

  await t.test('a mark once set never changes', async () => {
    const { window } = trainerPage();
    await loaded(window);
    const mark = window.__TOLVENMARK_PAGE_READY__;
    window.eval('window.__TOLVENMARK_PAGE_READY__.at = 0;');
    assert.equal(window.__TOLVENMARK_PAGE_READY__, mark);
    assert.notEqual(mark.at, 0);
  });
});

const GUARDED_PAGE = `<!doctype html><html><body><div id="app">
  <canvas id="viewer-canvas" tabindex="0"></canvas>
  <input id="name"><textarea id="notes"></textarea>
  <div id="editor" contenteditable><span id="inside-editor">x</span></div>
  <div id="plain-text" contenteditable="false">y</div>
  <div role="textbox" id="fake-box"></div>
  <a href="#help" id="link">help</a>
</div></body></html>`;

function guardedPage() {
  const page = trainerPage({ html: GUARDED_PAGE });
  const heard = [];
  page.window.addEventListener('keydown', (event) => heard.push(event.code));
  return { ...page, heard };
}

function press(window, target, init) {
  const event = new window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

test('the key guard on the shown 3D view', async (t) => {
  const keys = [
    ['Ctrl+R', { code: 'KeyR', key: 'r', ctrlKey: true }, true],
    ['Ctrl+F', { code: 'KeyF', key: 'f', ctrlKey: true }, true],
    ['Meta+L', { code: 'KeyL', key: 'l', metaKey: true }, true],
    ['F5', { code: 'F5', key: 'F5' }, true],
    ['F12', { code: 'F12', key: 'F12' }, true],
    ['F3', { code: 'F3', key: 'F3' }, true],
    ['Space', { code: 'Space', key: ' ' }, true],
    ['Shift+Space', { code: 'Space', key: ' ', shiftKey: true }, true],
    ['Backspace', { code: 'Backspace', key: 'Backspace' }, true],
    ['ArrowDown', { code: 'ArrowDown', key: 'ArrowDown' }, true],
    ['Alt+Home', { code: 'Home', key: 'Home', altKey: true }, true],
    ['Alt+ArrowLeft', { code: 'ArrowLeft', key: 'ArrowLeft', altKey: true }, true],
    ['Home', { code: 'Home', key: 'Home' }, false],
    ['F11 (handled by the client)', { code: 'F11', key: 'F11' }, false],
    ['KeyW', { code: 'KeyW', key: 'w' }, false],
    ['Alt+KeyW', { code: 'KeyW', key: 'w', altKey: true }, false]
  ];
  const { window, document, heard } = guardedPage();
  for (const [name, init, suppressed] of keys) {
    await t.test(name, () => {
      assert.equal(press(window, document.getElementById('viewer-canvas'), init), suppressed);
      assert.equal(press(window, document.body, init), suppressed);
    });
  }
  await t.test('the page still hears every key', () => {
    assert.equal(heard.length, keys.length * 2);
  });
});

test('inside text fields and controls the keys work normally', async (t) => {
  const { window, document } = guardedPage();
  for (const id of ['name', 'notes', 'editor', 'inside-editor', 'fake-box', 'link']) {
    await t.test(id, () => {
      const target = document.getElementById(id);
      assert.equal(press(window, target, { code: 'Backspace', key: 'Backspace' }), false);
      assert.equal(press(window, target, { code: 'KeyF', key: 'f', ctrlKey: true }), false);
    });
  }
  await t.test('contenteditable="false" is no text field', () => {
    assert.equal(press(window, document.getElementById('plain-text'), { code: 'Space', key: ' ' }), true);
  });
});

test('with the 3D view hidden or missing every key works', async (t) => {
  await t.test('display: none', () => {
    const { window, document } = guardedPage();
    document.getElementById('viewer-canvas').style.display = 'none';
    assert.equal(press(window, document.body, { code: 'F5', key: 'F5' }), false);
  });
  await t.test('inside a hidden parent', () => {
    const { window, document } = guardedPage();
    document.getElementById('app').style.display = 'none';
    assert.equal(press(window, document.body, { code: 'KeyR', key: 'r', ctrlKey: true }), false);
  });
  await t.test('no canvas', () => {
    const { window, document } = trainerPage();
    assert.equal(press(window, document.body, { code: 'Space', key: ' ' }), false);
  });
  await t.test('an element with the id that is not a canvas', () => {
    const { window, document } = trainerPage({ html: '<!doctype html><body><div id="viewer-canvas"></div></body>' });
    assert.equal(press(window, document.body, { code: 'Space', key: ' ' }), false);
  });
});

test('context menu and zooming wheel on the 3D view', async (t) => {
  const cases = [
    ['context menu on the view', (w) => new w.MouseEvent('contextmenu', { bubbles: true, cancelable: true }), 'viewer-canvas', true],
    ['context menu in a field', (w) => new w.MouseEvent('contextmenu', { bubbles: true, cancelable: true }), 'name', false],
    ['Ctrl+wheel on the view', (w) => new w.WheelEvent('wheel', { bubbles: true, cancelable: true, ctrlKey: true, deltaY: 100 }), 'viewer-canvas', true],
    ['Meta+wheel on the view', (w) => new w.WheelEvent('wheel', { bubbles: true, cancelable: true, metaKey: true, deltaY: 100 }), 'viewer-canvas', true],
    ['plain wheel on the view', (w) => new w.WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: 100 }), 'viewer-canvas', false],
    ['Ctrl+wheel in a field', (w) => new w.WheelEvent('wheel', { bubbles: true, cancelable: true, ctrlKey: true, deltaY: 100 }), 'notes', false]
  ];
  for (const [name, make, id, suppressed] of cases) {
    await t.test(name, () => {
      const { window, document } = guardedPage();
      const event = make(window);
      document.getElementById(id).dispatchEvent(event);
      assert.equal(event.defaultPrevented, suppressed);
    });
  }
  await t.test('with the view hidden the context menu opens', () => {
    const { window, document } = guardedPage();
    document.getElementById('viewer-canvas').style.display = 'none';
    const event = new window.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    assert.equal(event.defaultPrevented, false);
  });
});
