// window.shellHost: the page's way to call the shell's handlers. Injected at document start
// into every frame. Only the top frame has the web channel transport; other frames relay
// their calls to it with postMessage and get their answers back the same way.
(function () {
  'use strict';
  if (window.shellHost) return;

  var isTop = window === window.top;
  var TAG = '__shellHost';
  var nextId = 1;
  var pending = new Map();   // id -> { resolve, reject }
  var ready = false;
  var readyListeners = [];

  function settle(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value === undefined ? null : value);
    else p.reject(new Error(String(value)));
  }

  function markReady() {
    if (ready) return;
    ready = true;
    window.dispatchEvent(new Event('shellHostReady'));
  }

  function callHandler(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      send(id, String(name), args);
    });
  }

  var send;

  if (isTop) {
    var host = null;
    var queue = [];
    var flushQueued = false;
    var relays = new Map();  // top-level id -> { source, origin, id }

    var deliver = function (text) {
      if (!text) return;
      var list = JSON.parse(text);
      for (var i = 0; i < list.length; i++) {
        var a = list[i];
        var relay = relays.get(a[0]);
        if (relay) {
          relays.delete(a[0]);
          try {
            relay.source.postMessage({ __shellHost: 'answer', id: relay.id, ok: a[1], value: a[2] },
                                     relay.origin === 'null' ? '*' : relay.origin);
          } catch (e) { /* the frame went away */ }
        } else {
          settle(a[0], a[1] === 1, a[2]);
        }
      }
    };

    var flush = function () {
      flushQueued = false;
      if (!host || queue.length === 0) return;
      var batch = queue;
      queue = [];
      host.call(JSON.stringify(batch), deliver);
    };

    var enqueue = function (entry) {
      queue.push(entry);
      if (!flushQueued && host) {
        flushQueued = true;
        Promise.resolve().then(flush);
      }
    };

    send = function (id, name, args) { enqueue([id, name, args, null]); };

    var helloFrames = [];
    window.addEventListener('message', function (event) {
      var d = event.data;
      if (!d || typeof d !== 'object' || d[TAG] === undefined || event.source === window) return;
      if (d[TAG] === 'hello') {
        if (host) event.source.postMessage({ __shellHost: 'ready' }, '*');
        else helloFrames.push(event.source);
      } else if (d[TAG] === 'call' && typeof d.id === 'number') {
        var topId = 'r' + (nextId++);
        relays.set(topId, { source: event.source, origin: event.origin, id: d.id });
        enqueue([topId, String(d.name), Array.isArray(d.args) ? d.args : [], event.origin]);
      }
    });

    var attempts = 0;
    var connect = function () {
      if (typeof qt === 'undefined' || !qt.webChannelTransport) {
        if (++attempts < 200) setTimeout(connect, 10);
        return;
      }
      new QWebChannel(qt.webChannelTransport, function (channel) {
        host = channel.objects.shellHost;
        host.answers.connect(deliver);
        for (var i = 0; i < helloFrames.length; i++) {
          try { helloFrames[i].postMessage({ __shellHost: 'ready' }, '*'); } catch (e) {}
        }
        helloFrames = [];
        flush();
        markReady();
      });
    };
    connect();
  } else {
    var early = [];
    send = function (id, name, args) {
      var msg = { __shellHost: 'call', id: id, name: name, args: args };
      if (ready) window.top.postMessage(msg, '*');
      else early.push(msg);
    };
    window.addEventListener('message', function (event) {
      var d = event.data;
      if (event.source !== window.top || !d || typeof d !== 'object') return;
      if (d[TAG] === 'answer') {
        settle(d.id, d.ok === 1, d.value);
      } else if (d[TAG] === 'ready' && !ready) {
        for (var i = 0; i < early.length; i++) window.top.postMessage(early[i], '*');
        early = [];
        markReady();
      }
    });
    window.top.postMessage({ __shellHost: 'hello' }, '*');
  }

  Object.defineProperty(window, 'shellHost', {
    value: Object.freeze({ callHandler: callHandler }),
    writable: false, enumerable: false, configurable: false
  });
})();
