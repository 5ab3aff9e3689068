// The operating system's version text, as the configuration mirrors receive it ("osVersion").
#pragma once

#include <QString>

namespace appshell {

// Distribution and kernel, e.g. "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64".
QString osVersionText();

}  // namespace appshell
