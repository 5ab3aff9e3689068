// Keeps the web bundles named by the configuration present and current on disk: a HEAD request
// and the stored tag decide whether an archive is downloaded again; a new archive is unpacked
// into a staging folder and swapped in whole.
#pragma once

#include "common/zip_extract.h"
#include "services/global_app_config.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace appshell {

class AppDio;
class BundleSignatureKey;
class LocalStorageService;

enum class SdkStatus { unknown, downloading, extracting, ready, error };
using SdkStatuses = QMap<QString, SdkStatus>;

class SdkManager : public QObject {
    Q_OBJECT
public:
    static ZipExtractOptions bundleUnpackLimits()
    {
        ZipExtractOptions limits;
        limits.maxTotalBytes = qint64(1) << 30;
        limits.maxEntries = 100'000;
        return limits;
    }

    struct Options {
        std::chrono::milliseconds connectTimeout {30'000};
        std::chrono::milliseconds receiveTimeout {120'000};
        // The whole of one request: the HEAD check and the signature, and the archive download
        // (which also ends at the receive time-out when no data comes at all).
        std::chrono::milliseconds checkDeadline {30'000};
        std::chrono::milliseconds archiveDeadline {600'000};
        // The archive is streamed to a file beside the bundle folder, never held in memory; a
        // larger one is refused while it arrives (after its Content-Length, when it sends one).
        qint64 maxArchiveBytes = qint64(512) << 20;
        // Ed25519 public key (Base64) that archives must be signed with; empty: no check.
        QString signingKey;
        // Caps on an unpacked bundle: well above any real web bundle (tens of MB, thousands of
        // files), far below what would fill a disk.
        ZipExtractOptions unpack = bundleUnpackLimits();
    };

    // `store` gives the bundle root (its "static-sdk-assets" folder) and keeps the tag records.
    SdkManager(LocalStorageService& store, Options options, QObject* parent = nullptr);
    ~SdkManager() override;

    // True when the bundle can be served (status `ready`), false when not (`error`). Never
    // throws. Calls for bundles that share a folder run one after the other.
    QCoro::Task<bool> ensureSdk(SdkEntry entry);
    // ensureSdk for each entry in turn.
    QCoro::Task<> prefetchAllSdks(std::vector<SdkEntry> entries);

    const SdkStatuses& statuses() const { return m_statuses; }

    // The store's "static-sdk-assets" folder.
    QString bundleRoot() const;
    // The bundle's folder below the bundle root. Throws RefusedPathError when the local path's
    // last segment is empty, "." or "..", which would name the bundle root or a folder above it.
    QString bundleFolder(const SdkEntry& entry) const;
    QString entryFile(const SdkEntry& entry) const;
    // Whether the bundle's entry file exists (false for a local path that names no folder).
    bool isPresent(const SdkEntry& entry) const;

Q_SIGNALS:
    void statusesChanged(const appshell::SdkStatuses& statuses);
    // A folder that an ensureSdk call held is free again.
    void folderReleased(const QString& folder);

private:
    class FolderHold;

    void setStatus(const QString& id, SdkStatus status);
    QCoro::Task<std::optional<QString>> checkRemoteEtag(SdkEntry entry);
    // Downloads the archive into `file`; false (and the reason logged) when no usable archive
    // arrived.
    QCoro::Task<bool> downloadArchive(SdkEntry entry, QString file);
    // Fetches the detached signature at the archive's URL + ".sig" and verifies it over the
    // archive file; false (and the reason logged) when it is missing or does not verify.
    QCoro::Task<bool> checkSignature(SdkEntry entry, QString archiveFile);
    QCoro::Task<> extractArchive(QString archiveFile, SdkEntry entry, QString folder);
    std::optional<QString> storedTag(const QString& id) const;
    QCoro::Task<> writeTag(QString id, QString tag) const;

    LocalStorageService& m_store;
    Options m_options;
    AppDio* m_client;
    std::unique_ptr<BundleSignatureKey> m_signingKey;
    SdkStatuses m_statuses;
    QSet<QString> m_busyFolders;
};

}  // namespace appshell
