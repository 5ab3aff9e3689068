// The two scripts behind `window.shellHost` and how a page gets them: page_host.js in the page's
// own world of every frame, host_world.js (with the web channel) in the shell's own world of the
// main frame only.
#pragma once

#include <QString>

class QWebChannel;
class QWebEnginePage;

namespace appshell {

class HostChannel;

// The page host script as injected into every frame, in the page's world.
QString pageHostScriptSource();
// qwebchannel.js inside the host world script, as injected into the main frame's host world.
QString hostWorldScriptSource();

// Gives `page` its `window.shellHost`, answered by `channel` and nothing else: inserts both
// scripts and a web channel of the page's own (made here, a child of the page) that carries only
// `channel`, in the shell's script world. Scripts inserted afterwards run after page_host.js.
QWebChannel* attachShellHost(QWebEnginePage* page, HostChannel* channel);

}  // namespace appshell
