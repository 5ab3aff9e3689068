// The process-wide browser environment: one persistent profile under the application support
// directory and the Chromium switches that make the loopback server's certificate trusted
// through its key pin (the browser's same-origin rules stay on). Created once, shared by every
// web view.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

class QWebEngineProfile;

namespace appshell {

class BrowserEnvironment {
public:
    // Gives the Base64 SHA-256 pin of the local server's certificate; may throw.
    using PinSource = std::function<QCoro::Task<QString>()>;

    static constexpr const char* kDataFolderName = "av5t6v9we43";

    static BrowserEnvironment& instance();

    void setPinSource(PinSource source) { m_pinSource = std::move(source); }

    // True when the environment exists (made now or earlier); false when making it failed.
    QCoro::Task<bool> create();
    bool exists() const { return m_profile != nullptr; }
    QWebEngineProfile* profile() const { return m_profile; }

    // "--ignore-certificate-errors-spki-list=" + pin, plus
    // " --no-sandbox" when `asRoot`.
    static QString browserArguments(const QString& pin, bool asRoot);
    static QString userDataFolder();
    static bool runningAsRoot();

private:
    PinSource m_pinSource;
    QWebEngineProfile* m_profile = nullptr;
    bool m_creating = false;
};

}  // namespace appshell
