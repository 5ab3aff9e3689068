// Which URLs the shell fetches code and configuration from.
#pragma once

#include <QUrl>

namespace appshell {

// True for https URLs, and for http URLs whose host is the loopback interface (a development
// CDN on this machine). Bundles are code the shell runs and the configuration names them, so
// neither travels in the clear over a network.
bool isHttpsOrLoopback(const QUrl& url);

}  // namespace appshell
