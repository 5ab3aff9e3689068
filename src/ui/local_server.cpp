#include "ui/local_server.h"

#include "app/page_rules.h"

#include <QUrl>

namespace appshell {

std::optional<QString> LocalServer::base() const { return baseUrl ? baseUrl() : std::nullopt; }

ShellWebPage::CertificateCheck LocalServer::certificateCheck() const
{
    return [this](const QUrl& url, const QByteArray& presentedDer) {
        // Read at each decision: the server gets its port after the pages are made.
        const std::optional<QString> server = base();
        const std::optional<int> port = server ? std::optional<int>(QUrl(*server).port()) : std::nullopt;
        return acceptsLocalServerCertificate(url, presentedDer, port, certificateDer ? certificateDer() : QByteArray());
    };
}

}  // namespace appshell
