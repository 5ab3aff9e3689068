// Where the loopback file server is, as the web views see it. Whoever builds the window hands it
// in (start-up wires the file server; tests point it at a folder of their own).
#pragma once

#include "ui/shell_web_page.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

namespace appshell {

struct LocalServer {
    // "https://localhost:<port>/<secret>", or nullopt while the server has no port.
    std::function<std::optional<QString>()> baseUrl;
    // The URL of `file` in the bundle folder `folder`, or nullopt while there is none.
    std::function<std::optional<QString>(const QString& folder, const QString& file)> sdkUrl;
    // The certificate the server presents (DER); empty when there is none.
    std::function<QByteArray()> certificateDer;

    // The server's base URL, or nullopt (also when no source is wired).
    std::optional<QString> base() const;

    // The certificate rule of every page of the shell (main view and payment views alike): the
    // server's own certificate is accepted for the server's own origin only. The check reads
    // this object at each decision, so it must outlive the pages that use it.
    ShellWebPage::CertificateCheck certificateCheck() const;
};

}  // namespace appshell
