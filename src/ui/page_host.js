// window.shellHost: the page's way to call the shell's handlers. Injected at document start into
// every frame, in the page's own script world. It holds no channel to the shell: the top frame
// hands its calls to the shell's own script world (host_world.js) through events on window, and
// other frames post theirs to the top frame, where that world relays them only for frames of
// the shell's own origins. Whatever a page writes into a call, the shell decides who is calling
// from what the browser knows.
(function () {
  'use strict';
  if (window.shellHost) return;

  var TAG = '__shellHost';
  var CALL = '__shellHost:call';      // page -> host world: JSON text of [[id, name, args], ...]
  var ANSWER = '__shellHost:answer';  // host world -> page: JSON text of [[id, ok, value], ...]
  var READY = '__shellHost:ready';    // host world -> page: the channel is up
  var HELLO = '__shellHost:hello';    // page -> host world: say READY again if it is up
  // Calls made before the channel is up wait this long for it, then reject with NO_CHANNEL;
  // calls made later reject at once, unless the channel has come up after all.
  var WAIT_MS = 10000;
  var NO_CHANNEL = 'shellHost: no connection to the shell (waited ' + WAIT_MS / 1000 + ' s)';

  var isTop = window === window.top;
  var nextId = 1;
  var pending = new Map();  // id -> { resolve, reject }
  var unsent = [];          // calls waiting for the channel: [id, text or message]
  var ready = false;
  var gaveUp = false;
  var flushQueued = false;

  function settle(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value === undefined ? null : value);
    else p.reject(new Error(String(value)));
  }

  // The top frame sends the calls of one turn of the event loop as one batch.
  function flushTop() {
    flushQueued = false;
    if (!ready || unsent.length === 0) return;
    var texts = unsent.map(function (u) { return u[1]; });
    unsent = [];
    window.dispatchEvent(new CustomEvent(CALL, { detail: '[' + texts.join(',') + ']' }));
  }

  function sendFrame(message) { window.top.postMessage(message, '*'); }

  function send(id, entry) {
    if (ready && !isTop) {
      sendFrame(entry);
      return;
    }
    unsent.push([id, entry]);
    if (ready && !flushQueued) {
      flushQueued = true;
      Promise.resolve().then(flushTop);
    }
  }

  function markReady() {
    if (ready) return;
    ready = true;
    gaveUp = false;
    if (isTop) {
      flushTop();
    } else {
      var waiting = unsent;
      unsent = [];
      for (var i = 0; i < waiting.length; i++) sendFrame(waiting[i][1]);
    }
    window.dispatchEvent(new Event('shellHostReady'));
  }

  function callHandler(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve, reject) {
      if (gaveUp) throw new Error(NO_CHANNEL);
      var id = nextId++;
      // Serialised now, so that arguments that cannot travel fail this call and no other.
      var entry = isTop ? JSON.stringify([id, String(name), args])
                        : { __shellHost: 'call', id: id, name: String(name), args: JSON.parse(JSON.stringify(args)) };
      pending.set(id, { resolve: resolve, reject: reject });
      send(id, entry);
    });
  }

  setTimeout(function () {
    if (ready) return;
    gaveUp = true;
    var waiting = unsent;
    unsent = [];
    for (var i = 0; i < waiting.length; i++) settle(waiting[i][0], false, NO_CHANNEL);
  }, WAIT_MS);

  if (isTop) {
    window.addEventListener(ANSWER, function (event) {
      if (typeof event.detail !== 'string') return;
      var list = JSON.parse(event.detail);
      for (var i = 0; i < list.length; i++) settle(list[i][0], list[i][1] === 1, list[i][2]);
    });
    window.addEventListener(READY, markReady);
    window.dispatchEvent(new CustomEvent(HELLO));
  } else {
    window.addEventListener('message', function (event) {
      var d = event.data;
      if (event.source !== window.top || !d || typeof d !== 'object') return;
      if (d[TAG] === 'answer') settle(d.id, d.ok === 1, d.value);
      else if (d[TAG] === 'ready') markReady();
    });
    window.top.postMessage({ __shellHost: 'hello' }, '*');
  }

  Object.defineProperty(window, 'shellHost', {
    value: Object.freeze({ callHandler: callHandler }),
    writable: false, enumerable: false, configurable: false
  });
})();
