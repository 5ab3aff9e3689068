// The shell's side of window.shellHost inside the browser. Injected at document start into the
// main frame only, in a script world of its own that the page's scripts cannot reach: the web
// channel transport exists only here, so no script of any page can write to the shell directly.
//
// It sends the top page's calls (events from page_host.js) to the shell, which accepts them only
// while the main frame shows a page of an own origin. It relays a frame's calls (postMessage) only
// when the browser gave the message an own origin; any other frame gets a refusal at once.
(function () {
  'use strict';

  var TAG = '__shellHost';
  var CALL = '__shellHost:call';
  var ANSWER = '__shellHost:answer';
  var READY = '__shellHost:ready';
  var HELLO = '__shellHost:hello';
  var WAIT_MS = 10000;  // as long as page_host.js waits
  var REFUSED = 'shellHost is not available to this origin';

  var host = null;
  // HostChannel::call by its signature: the channel invokes it by index instead of looking for
  // overloads by name at every call.
  var call = null;
  var ownOrigins = [];
  var relays = new Map();  // relay id -> { source, origin, id }
  var nextRelay = 1;
  var relayQueue = [];
  var relayFlushQueued = false;
  var helloFrames = [];

  function toPage(type, detail) { window.dispatchEvent(new CustomEvent(type, { detail: detail })); }

  function answerFrame(source, origin, message) {
    try {
      source.postMessage(message, origin === 'null' ? '*' : origin);
    } catch (e) { /* the frame went away */ }
  }

  // Answers for the page go on as the shell wrote them; those of relayed calls go to their frames.
  function deliver(text) {
    if (!text) return;
    if (relays.size === 0) {
      toPage(ANSWER, text);
      return;
    }
    var list = JSON.parse(text);
    var page = [];
    for (var i = 0; i < list.length; i++) {
      var a = list[i];
      var relay = typeof a[0] === 'string' ? relays.get(a[0]) : undefined;
      if (relay) {
        relays.delete(a[0]);
        answerFrame(relay.source, relay.origin, { __shellHost: 'answer', id: relay.id, ok: a[1], value: a[2] });
      } else {
        page.push(a);
      }
    }
    if (page.length) toPage(ANSWER, JSON.stringify(page));
  }

  function flushRelays() {
    relayFlushQueued = false;
    if (!host || relayQueue.length === 0) return;
    var batch = '[' + relayQueue.join(',') + ']';
    relayQueue = [];
    call(batch, deliver);
  }

  window.addEventListener(CALL, function (event) {
    if (host && typeof event.detail === 'string') call(event.detail, deliver);
  });
  window.addEventListener(HELLO, function () {
    if (host) toPage(READY);
  });

  window.addEventListener('message', function (event) {
    var d = event.data;
    if (!d || typeof d !== 'object' || d[TAG] === undefined || !event.source || event.source === window) return;
    if (d[TAG] === 'hello') {
      if (host) answerFrame(event.source, event.origin, { __shellHost: 'ready' });
      else helloFrames.push({ source: event.source, origin: event.origin });
    } else if (d[TAG] === 'call' && typeof d.id === 'number') {
      // event.origin is the browser's word for who posted; nothing the frame wrote counts.
      if (!host || ownOrigins.indexOf(event.origin) < 0) {
        answerFrame(event.source, event.origin, { __shellHost: 'answer', id: d.id, ok: 0, value: REFUSED });
        return;
      }
      var relayId = 'r' + (nextRelay++);
      relays.set(relayId, { source: event.source, origin: event.origin, id: d.id });
      relayQueue.push(JSON.stringify([relayId, String(d.name), Array.isArray(d.args) ? d.args : []]));
      if (!relayFlushQueued) {
        relayFlushQueued = true;
        Promise.resolve().then(flushRelays);
      }
    }
  });

  var started = Date.now();
  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      if (Date.now() - started < WAIT_MS) setTimeout(connect, 10);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      host = channel.objects.shellHost;
      call = host['call(QString)'] || host.call;
      ownOrigins = Array.isArray(host.ownOrigins) ? host.ownOrigins : [];
      host.answers.connect(deliver);
      for (var i = 0; i < helloFrames.length; i++)
        answerFrame(helloFrames[i].source, helloFrames[i].origin, { __shellHost: 'ready' });
      helloFrames = [];
      flushRelays();
      toPage(READY);
    });
  }
  connect();
})();
