'use strict';
// Shared pieces of the page-script tests: a scripted stand-in for the window shell's page-side
// bridge, and jsdom documents that run the client's scripts the way the shell does.

const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole, ResourceLoader } = require('jsdom');

const DIST = path.join(__dirname, '..', '..', 'dist');
const TRAINER_SITE = path.join(__dirname, '..', 'fixtures', 'trainer-site');
const TRAINER_URL = 'https://trainer.test/trainer/';
const LOCAL_ORIGIN = 'http://tolvenmark.localhost';

function distText(name) {
  return fs.readFileSync(path.join(DIST, name), 'utf8');
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// Lets every queued timer, message and promise reaction run.
function settle(rounds = 3) {
  let chain = Promise.resolve();
  for (let i = 0; i < rounds; i += 1) {
    chain = chain.then(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }
  return chain;
}

// One invoke seen by the bridge. The test answers it (resolve / reject) and sends progress messages
// on the channels that travelled in its arguments, as the native command would.
class Call {
  constructor(command, args, channels) {
    this.command = command;
    this.args = args;
    this.wire = JSON.parse(JSON.stringify(args));
    this.channels = channels;
    this.answer = deferred();
  }

  resolve(value) {
    this.answer.resolve(value);
  }

  reject(value) {
    this.answer.reject(value);
  }

  // Delivered in order, each after the ones sent before it, like the shell's channel.
  send(message, property = 'progress') {
    const channel = this.channels[property];
    if (!channel) {
      throw new Error(`no channel in argument ${property}`);
    }
    return channel.deliver(message);
  }
}

// The page-side contract of the window shell: presence marker, invoke and Channel. Each command's
// script decides the answer; without one the call stays pending until the test answers it.
class ScriptedBridge {
  constructor() {
    this.calls = [];
    this.scripts = new Map();
    this.nextChannelId = 0;
  }

  on(command, script) {
    this.scripts.set(command, script);
    return this;
  }

  callsOf(command) {
    return this.calls.filter((call) => call.command === command);
  }

  commands() {
    return this.calls.map((call) => call.command);
  }

  install(window) {
    const bridge = this;

    class Channel {
      constructor(onmessage) {
        bridge.nextChannelId += 1;
        this.id = bridge.nextChannelId;
        this.onmessage = onmessage;
        this.queue = Promise.resolve();
      }

      toJSON() {
        return { __tolvenmarkChannel: this.id };
      }

      deliver(message) {
        const decoded = JSON.parse(JSON.stringify(message));
        this.queue = this.queue
          .then(() => new Promise((resolve) => setTimeout(resolve, 0)))
          .then(() => {
            if (typeof this.onmessage === 'function') {
              this.onmessage(decoded);
            }
          });
        return this.queue;
      }
    }

    const ipc = Object.freeze({
      invoke(command, args = {}) {
        const channels = {};
        for (const [key, value] of Object.entries(args)) {
          if (value instanceof Channel) {
            channels[key] = value;
          }
        }
        const call = new Call(command, args, channels);
        bridge.calls.push(call);
        const script = bridge.scripts.get(command);
        if (script) {
          Promise.resolve()
            .then(() => script(call.wire, call))
            .then(
              (value) => {
                if (value !== undefined) {
                  call.resolve(value);
                }
              },
              (error) => call.reject(error)
            );
        }
        // Raw byte answers arrive as the page's own ArrayBuffer, as the shell hands them over.
        return call.answer.promise.then((value) => {
          if (value instanceof ArrayBuffer) {
            const copy = new window.ArrayBuffer(value.byteLength);
            new Uint8Array(copy).set(new Uint8Array(value));
            return copy;
          }
          return value;
        });
      },
      Channel
    });

    const fixed = { writable: false, configurable: false, enumerable: false };
    Object.defineProperty(window, '__TOLVENMARK_NATIVE__', { value: true, ...fixed });
    Object.defineProperty(window, '__TOLVENMARK_IPC__', { value: ipc, ...fixed });
  }
}

function quietConsole() {
  return new VirtualConsole();
}

// jsdom lays nothing out, so getClientRects always answers empty. This stand-in gives a connected
// element one box unless it or an ancestor is display: none, which is what the key guard asks.
function installLayoutStandIn(window) {
  window.Element.prototype.getClientRects = function getClientRects() {
    if (!this.isConnected) {
      return [];
    }
    for (let node = this; node; node = node.parentElement) {
      if (window.getComputedStyle(node).display === 'none') {
        return [];
      }
    }
    return [{ x: 0, y: 0, width: 1, height: 1 }];
  };
}

// A trainer-site document with the trainer-page script run before the document's own scripts, as
// the shell's initialization script does. Options: html, url, bridge (null: outside the client),
// beforeScript(window) for stand-ins that must exist before the script runs.
// resources: a folder that serves the document's own scripts and style sheets.
// script: the text to run instead of "injected.js" (the same script as the main window injects it).
function trainerPage({ html = '<!doctype html><html><body><div id="app"></div></body></html>',
  url = TRAINER_URL, bridge = new ScriptedBridge(), beforeScript, resources, script = distText('injected.js') } = {}) {
  const dom = new JSDOM(html, {
    url,
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    virtualConsole: quietConsole(),
    ...(resources ? { resources: new FolderLoader(resources) } : {}),
    beforeParse(window) {
      if (bridge) {
        bridge.install(window);
      }
      installLayoutStandIn(window);
      if (beforeScript) {
        beforeScript(window);
      }
      window.eval(script);
    }
  });
  return { dom, window: dom.window, document: dom.window.document, bridge };
}

// Serves a page's scripts and style sheets from a folder, by URL path; what is missing is empty.
class FolderLoader extends ResourceLoader {
  constructor(folder) {
    super();
    this.folder = folder;
  }

  fetch(url) {
    const file = path.join(this.folder, decodeURIComponent(new URL(url).pathname));
    if (!file.startsWith(this.folder) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      return Promise.resolve(Buffer.alloc(0));
    }
    return Promise.resolve(fs.readFileSync(file));
  }
}

// A local page (library.html) loaded with its own scripts and the scripted bridge in place.
// beforeScripts(window): stand-ins that must exist before the page's scripts run.
async function localPage(name, bridge, { beforeScripts } = {}) {
  const dom = new JSDOM(distText(name), {
    url: `${LOCAL_ORIGIN}/${name}`,
    runScripts: 'dangerously',
    resources: new FolderLoader(DIST),
    pretendToBeVisual: true,
    virtualConsole: quietConsole(),
    beforeParse(window) {
      bridge.install(window);
      if (beforeScripts) {
        beforeScripts(window);
      }
    }
  });
  await new Promise((resolve) => dom.window.addEventListener('load', resolve, { once: true }));
  return { dom, window: dom.window, document: dom.window.document, bridge };
}

module.exports = {
  DIST,
  TRAINER_SITE,
  TRAINER_URL,
  ScriptedBridge,
  deferred,
  distText,
  localPage,
  quietConsole,
  settle,
  trainerPage,
  installLayoutStandIn
};
