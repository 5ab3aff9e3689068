#include "services/global_state_service.h"

#include "common/errors.h"
#include "common/logger.h"
#include "common/url_text.h"
#include "platform/device_platform.h"
#include "platform/os_version.h"
#include "platform/package_info.h"
#include "services/app_dio.h"
#include "services/app_variant.h"
#include "services/bundle_signature.h"
#include "services/etag_header.h"
#include "services/local_storage_service.h"
#include "services/url_policy.h"

#include <QPointer>

namespace appshell {

namespace {
const Logger logger("App");

const QString docKey = QStringLiteral("global-config-doc");
const QString etagKey = QStringLiteral("global-config-etag");

}  // namespace

AppParamSources systemParamSources(const AppVariant& variant, DevicePlatform& device)
{
    AppParamSources sources;
    sources.packageInfo = [] {
        const PackageInfo& info = packageInfo();
        return AppParamSources::Package {info.packageName, info.version, info.buildNumber};
    };
    sources.projectId = variant.fixedProjectId();
    sources.platform = device.name();
    sources.osVersion = osVersionText();
    return sources;
}

const QString GlobalStateService::noConfigMessage =
    QStringLiteral("No config available. Check your internet connection.");

GlobalStateService::GlobalStateService(LocalStorageService& store, Options options, QObject* parent)
    : QObject(parent), m_store(store), m_options(std::move(options)),
      m_client(new AppDio(m_options.connectTimeout, m_options.receiveTimeout, this))
{
    if (!m_options.signingKey.isEmpty()) {
        try {
            m_signingKey = std::make_unique<BundleSignatureKey>(m_options.signingKey);
        } catch (const std::exception& e) {
            // Fail closed: with a key configured, no unsigned document is ever accepted.
            logger.error(QStringLiteral("GlobalStateService: signing key unusable, no document will be accepted"), e);
        }
    }
}

GlobalStateService::~GlobalStateService() = default;

QCoro::Task<> GlobalStateService::initConfig()
{
    QPointer<GlobalStateService> self(this);
    setState(GlobalAppState::loading);
    setErrorMessage(std::nullopt);
    std::exception_ptr failure;
    try {
        co_await loadCachedConfig();
        if (!self)
            co_return;
        co_await fetchFromMirrors();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        logger.error(QStringLiteral("GlobalStateService: Init"), failure);
    if (m_config) {
        setState(GlobalAppState::running);
    } else {
        setErrorMessage(failure ? errorTextQ(failure) : noConfigMessage);
        setState(GlobalAppState::error);
    }
}

QCoro::Task<> GlobalStateService::loadCachedConfig()
{
    // The store answers synchronously, so the two reads cannot wait on each other.
    const std::optional<Json> tagRecord = m_store.readJson(StorageNamespace::global, etagKey);
    const std::optional<Json> document = m_store.readRecordData(docKey);
    m_etag.reset();
    if (tagRecord && tagRecord->is_object()) {
        auto it = tagRecord->find("etag");
        if (it != tagRecord->end() && it->is_string())
            m_etag = toQString(it->get<std::string>());
    }
    if (document && document->is_object()) {
        try {
            setConfig(parseGlobalAppConfig(*document));
        } catch (const std::exception& e) {
            // Only documents that parse are stored, so this one comes from an older version or
            // a damaged disk. Failing here would fail every start without asking a mirror
            // again; the mirrors are asked instead, without the tag of the unusable copy (a
            // 304 would otherwise confirm it).
            logger.error(QStringLiteral("GlobalStateService: Init"), e);
            m_etag.reset();
        }
    }
    co_return;
}

const AppParams& GlobalStateService::appParams()
{
    if (!m_appParams)
        m_appParams = buildAppParams(m_options.appParamSources ? m_options.appParamSources() : AppParamSources {});
    return *m_appParams;
}

QCoro::Task<> GlobalStateService::fetchFromMirrors()
{
    QPointer<GlobalStateService> self(this);
    const AppParams params = appParams();
    for (const QString& mirror : m_options.mirrors) {
        const QString url = appendAppParams(mirror, params);
        // The query carries nothing secret today, but logs never get one.
        const QString logUrl = urlForLog(url);
        try {
            HttpRequest request;
            request.url = QUrl(url);
            // The document names the bundles the shell runs: never in the clear over a network.
            if (!isHttpsOrLoopback(request.url))
                throw RefusedPathError("Configuration mirrors are asked over HTTPS only: " + logUrl.toStdString());
            request.acceptStatus = [](int status) { return status == 200 || status == 304; };
            request.maxBodyBytes = maxDocumentBytes;
            request.deadline = m_options.mirrorDeadline;
            if (m_etag)
                request.headers.emplace_back("If-None-Match", m_etag->toUtf8());
            const HttpResponse response = co_await m_client->request(request);
            if (!self)
                co_return;
            logger.debug(QStringLiteral("GlobalStateService: GET ") + logUrl + QStringLiteral(" → ")
                         + QString::number(response.status));
            if (!isHttpsOrLoopback(response.url))
                throw RefusedPathError("Configuration mirror redirected away from HTTPS: "
                                       + urlForLog(response.url).toStdString());
            if (response.status == 304)
                co_return;

            const QString body = QString::fromUtf8(response.body);
            if (body.isEmpty())
                continue;
            const std::optional<QString> tag = responseEtag(response);
            const QString text = body.trimmed();
            if (!text.startsWith(u'{'))
                continue;
            if (!m_options.signingKey.isEmpty()) {
                co_await verifySignature(response.url, response.body);
                if (!self)
                    co_return;
            }
            Json document;
            try {
                document = parseJsonOrThrow(text.toStdString());
            } catch (const FormatError& e) {
                logger.error(QStringLiteral("GlobalStateService: JSON parse"), e);
                continue;
            }
            if (!m_options.signingKey.isEmpty())
                refuseRollback(document);
            // Parsed before it is stored: a document that does not parse must not replace the
            // last good one, or every later start would begin from it.
            GlobalAppConfig parsed = parseGlobalAppConfig(document);
            // On the store's writer: the loop goes on while the document reaches the disk.
            co_await m_store.saveRecordAsync(StorageNamespace::global, docKey, document, tag);
            if (!self)
                co_return;
            if (tag) {
                m_etag = tag;
                // Built outside the await: g++ 12 cannot keep an initializer list's array in a
                // coroutine frame.
                Json tagRecord {{"etag", toStd(*tag)}};
                co_await m_store.writeJsonAsync(StorageNamespace::global, etagKey, std::move(tagRecord));
                if (!self)
                    co_return;
            }
            setConfig(std::move(parsed));
            co_return;
        } catch (const HttpError& e) {
            logger.error(QStringLiteral("GlobalStateService: Failed from ") + logUrl + u' ' + e.details(), e);
        } catch (const std::exception& e) {
            logger.error(QStringLiteral("GlobalStateService: Error from ") + logUrl, e);
        }
        if (!self)
            co_return;
    }
}

QCoro::Task<> GlobalStateService::verifySignature(QUrl documentUrl, QByteArray document)
{
    if (!m_signingKey)
        throw FormatError("The configuration signing key is unusable");
    // Beside the document that was actually served (after redirects), same query.
    QUrl signatureUrl = documentUrl;
    signatureUrl.setPath(documentUrl.path() + QStringLiteral(".sig"));
    HttpRequest request;
    request.url = signatureUrl;
    request.acceptStatus = [](int status) { return status == 200; };
    request.maxBodyBytes = BundleSignatureKey::maxSignatureBytes;
    request.deadline = m_options.mirrorDeadline;
    const HttpResponse signature = co_await m_client->request(std::move(request));
    m_signingKey->verify(document, signature.body, BundleSignatureKey::configuration);
}

void GlobalStateService::refuseRollback(const Json& document) const
{
    const std::optional<Json> stored = m_store.readRecordData(docKey);
    std::optional<qint64> storedVersion;
    try {
        storedVersion = stored ? configVersion(*stored) : std::nullopt;
    } catch (const TypeError&) {
        // Stored before documents were signed: nothing to hold a new one against.
    }
    const std::optional<qint64> version = configVersion(document);
    if (!storedVersion)
        return;
    if (!version || *version < *storedVersion)
        throw StateError("Configuration version " + (version ? std::to_string(*version) : std::string("(none)"))
                         + " is older than the stored version " + std::to_string(*storedVersion));
}

void GlobalStateService::setState(GlobalAppState state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void GlobalStateService::setErrorMessage(std::optional<QString> message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

void GlobalStateService::setConfig(GlobalAppConfig config)
{
    m_config = std::move(config);
    Q_EMIT configChanged();
}

}  // namespace appshell
