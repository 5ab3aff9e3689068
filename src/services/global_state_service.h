// The global configuration: the copy cached in the local store first, then the mirrors asked one
// after another with a conditional GET. The shell boot waits on `state`; the web view host reads
// `config`.
#pragma once

#include "services/global_app_config.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace appshell {

class AppDio;
class AppVariant;
class BundleSignatureKey;
class DevicePlatform;
class LocalStorageService;

// The configuration query's parameters as this system states them: the package, the variant's
// fixed project, the platform's name and the OS version. Read when the first fetch needs them.
AppParamSources systemParamSources(const AppVariant& variant, DevicePlatform& device);

enum class GlobalAppState { loading, running, error };

class GlobalStateService : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Asked strictly in this order.
        QStringList mirrors;
        // Called once, on the first fetch (the app variant has loaded by then).
        std::function<AppParamSources()> appParamSources;
        std::chrono::milliseconds connectTimeout {10'000};
        std::chrono::milliseconds receiveTimeout {10'000};
        // The whole of one mirror's answer (and of its signature).
        std::chrono::milliseconds mirrorDeadline {20'000};
        // Ed25519 public key (Base64), the bundles' key. When set, a document is accepted only
        // with a valid detached signature at the mirror URL's path + ".sig", and never with a
        // lower "version" than the stored one.
        QString signingKey;
    };

    // Largest configuration document accepted; real ones are a few kilobytes.
    static constexpr qint64 maxDocumentBytes = qint64(1) << 20;

    GlobalStateService(LocalStorageService& store, Options options, QObject* parent = nullptr);
    ~GlobalStateService() override;

    // Publishes the cached configuration, then asks the mirrors; ends in `running` when a
    // configuration is available and in `error` otherwise. Never throws.
    QCoro::Task<> initConfig();

    GlobalAppState state() const { return m_state; }
    const std::optional<GlobalAppConfig>& config() const { return m_config; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    // The tag of the stored document, sent as If-None-Match.
    const std::optional<QString>& etag() const { return m_etag; }

    // The parameters sent to the mirrors; built on the first call and kept.
    const AppParams& appParams();

    static const QString noConfigMessage;

Q_SIGNALS:
    void stateChanged(appshell::GlobalAppState state);
    void configChanged();
    void errorMessageChanged();

private:
    QCoro::Task<> loadCachedConfig();
    QCoro::Task<> fetchFromMirrors();
    // Fetches and checks the document's signature; throws when it does not verify.
    QCoro::Task<> verifySignature(QUrl documentUrl, QByteArray document);
    // Throws when `document` is older than the stored one.
    void refuseRollback(const Json& document) const;
    void setState(GlobalAppState state);
    void setErrorMessage(std::optional<QString> message);
    void setConfig(GlobalAppConfig config);

    LocalStorageService& m_store;
    Options m_options;
    AppDio* m_client;
    std::unique_ptr<BundleSignatureKey> m_signingKey;
    GlobalAppState m_state = GlobalAppState::loading;
    std::optional<GlobalAppConfig> m_config;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_etag;
    std::optional<AppParams> m_appParams;
};

}  // namespace appshell
