// The operating system's version text, as the configuration mirrors receive it ("osVersion")
// and the shell's build check reads it.
#pragma once

#include <QString>

namespace appshell {

// Distribution and kernel, e.g. "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64". It
// carries no "Build <n>" part: that is a Windows build number, which Linux does not have.
QString osVersionText();

}  // namespace appshell
