// The browser environment: one persistent profile under the application support directory and
// the Chromium switches. Created once, shared by every web view. `main` owns the one of the
// process and hands it to the window; Chromium reads its switches only once per process, so
// there is never a second one. The browser's
// same-origin rules stay on. The loopback server's certificate is not trusted here: the main
// view's page accepts it for the server's own origin only (ShellWebPage). The payment layers get
// a profile of their own (paymentProfile), where no certificate is ever accepted by the shell.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

class QWebEngineProfile;

namespace appshell {

class BrowserEnvironment {
public:
    static constexpr const char* kDataFolderName = "av5t6v9we43";
    static constexpr const char* kPaymentDataFolderName = "payment-pages";

    // Completes when the local server listens (or has failed to start): the first page must not
    // be chosen before the server's URLs exist. Started before Chromium, awaited after it.
    using ServerWait = std::function<QCoro::Task<>()>;

    // Asks the display now whether it offers direct rendering (tests and benchmarks).
    explicit BrowserEnvironment(ServerWait serverWait = {});
    // With the display's answer asked before the application object (EarlyCompositing).
    BrowserEnvironment(ServerWait serverWait, std::optional<bool> directRendering);
    BrowserEnvironment(const BrowserEnvironment&) = delete;
    BrowserEnvironment& operator=(const BrowserEnvironment&) = delete;

    // True when the environment exists (made now or earlier); false when making it failed.
    QCoro::Task<bool> create();
    bool exists() const { return m_profile != nullptr; }
    QWebEngineProfile* profile() const { return m_profile; }
    // The payment layers' profile: persistent in its own folder beside the app's (cookies kept
    // and shared by every payment layer, so a gateway remembers a device from one checkout to
    // the next), and nothing shared with the app's pages, not even on the same host. Made on
    // first use, once the environment exists (nullptr before); it lives as long as the profile.
    QWebEngineProfile* paymentProfile();

    // "--no-sandbox" when `asRoot`, else empty.
    static QString browserArguments(bool asRoot);
    static QString userDataFolder();
    static QString paymentDataFolder();
    static bool runningAsRoot();

private:
    ServerWait m_serverWait;
    std::optional<bool> m_directRendering;
    QWebEngineProfile* m_profile = nullptr;
    QWebEngineProfile* m_paymentProfile = nullptr;
    bool m_creating = false;
};

}  // namespace appshell
