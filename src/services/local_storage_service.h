// The shell's store on the local disk: encrypted JSON documents addressed by namespace and key,
// plain files addressed by namespace and relative path, and the optional download root.
//
// Document writes and deletes (encryption, a synced temporary file, the rename) run on the store's
// own writer thread, one at a time in the order they were asked for; the event loop awaits their
// tasks and never waits for the disk. A read sees every write asked for before it: with nothing
// queued it reads at once, otherwise it waits its turn behind the writes (the `...Async` reads),
// or, for the synchronous forms kept for start-up, tools and tests, first runs what is queued on
// the calling thread. Use a store from the one thread that made it.
#pragma once

#include "common/json.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace appshell {

class CryptoService;
class OrderedWorker;

// The order, the folder names and the wire texts are fixed: stored data, the local server's URLs
// and the page's calls use them.
enum class StorageNamespace { global, projects, staticSdkAssets, downloadedFiles };

// Every namespace, in declaration order.
std::span<const StorageNamespace> allStorageNamespaces();
// "__global", "projects", "static-sdk-assets", "downloaded-files".
QString storageFolderName(StorageNamespace ns);
// The name the page uses in a call: "global", "projects", "staticSdkAssets", "downloadedFiles".
std::string_view wireText(StorageNamespace ns);
// Exact, case-sensitive match of a wire text; nullopt for any other text and for none.
std::optional<StorageNamespace> storageNamespaceFromWire(const std::optional<std::string>& text);

class LocalStorageService {
public:
    LocalStorageService(QString rootPath, CryptoService& crypto);
    // Finishes every write it accepted before it returns.
    ~LocalStorageService();
    LocalStorageService(const LocalStorageService&) = delete;
    LocalStorageService& operator=(const LocalStorageService&) = delete;

    // Creates the four namespace folders and loads the download root. Idempotent.
    void init();
    bool isInitialized() const { return m_initialized; }
    void requireInitialized() const;

    QString rootPath() const { return m_root; }
    std::optional<QString> downloadRoot() const { return m_downloadRoot; }

    // Every segment of the key sanitised, ".enc" appended to the last one.
    QString recordPath(StorageNamespace ns, const QString& key) const;
    QString filePath(StorageNamespace ns, const QString& path) const;

    // The document object, or nullopt when it is missing or unreadable (logged).
    std::optional<Json> readJson(StorageNamespace ns, const QString& key) const;
    QCoro::Task<std::optional<Json>> readJsonAsync(StorageNamespace ns, QString key) const;
    void writeJson(StorageNamespace ns, const QString& key, const Json& object) const;
    QCoro::Task<> writeJsonAsync(StorageNamespace ns, QString key, Json object) const;
    // Writes the envelope {createdAt, updatedAt, etag?, data}, keeping an existing createdAt.
    void saveRecord(StorageNamespace ns, const QString& key, const Json& data,
                    const std::optional<QString>& etag = std::nullopt) const;
    QCoro::Task<> saveRecordAsync(StorageNamespace ns, QString key, Json data,
                                  std::optional<QString> etag = std::nullopt) const;
    // The `data` member of a global document, the whole document when it has none, or nullopt.
    std::optional<Json> readRecordData(const QString& key) const;
    // True when a document was there (and is now gone).
    bool deleteRecord(StorageNamespace ns, const QString& key) const;
    QCoro::Task<bool> deleteRecordAsync(StorageNamespace ns, QString key) const;
    // Names (without ".enc") of the documents directly inside `folder`.
    QStringList listKeys(StorageNamespace ns, const std::optional<QString>& folder = std::nullopt) const;
    QCoro::Task<QStringList> listKeysAsync(StorageNamespace ns, std::optional<QString> folder = std::nullopt) const;
    void clearProject(const QString& projectId) const;
    QCoro::Task<> clearProjectAsync(QString projectId) const;

    QString downloadedFilesDir() const;
    // Writes `bytes` to `path` below the downloaded-files area (the download root when one is
    // set) through a temporary file that is synced and then renamed over the target: a failed
    // write (a full disk) leaves the file that was there, and nothing half-written. Gives the
    // file's path; throws IoError naming the cause.
    QString writeDownloadedFile(const QString& path, const QByteArray& bytes) const;
    // The first half of writeDownloadedFile, for a caller that writes off the event loop: the
    // file's path, its folder made.
    QString downloadedFileTarget(const QString& path) const;
    bool deleteDownloadedFile(const QString& path) const;
    QString resolveDownloadedFile(const QString& path) const;
    // Re-reads the "download_root" document; logs and keeps the old value on failure. A root
    // that is not an absolute path of an existing folder, or that is "/", is refused (logged):
    // downloads then go to the default folder.
    void loadDownloadRoot();

    // Letters, digits, "_" and "-" stay; every other UTF-16 unit becomes "_".
    static QString sanitizeSegment(const QString& segment);
    // The current UTC time as "2024-05-01T08:30:00.125Z" (microseconds added when not zero).
    static QString utcTimestamp();

    // The folder of a namespace below the root (the download root is not consulted).
    QString namespaceDir(StorageNamespace ns) const;

private:
    QStringList projectFolders(const QString& projectId) const;

    QString m_root;
    CryptoService& m_crypto;
    // The one writer of the documents; created with the store, its thread with the first write.
    std::unique_ptr<OrderedWorker> m_writer;
    bool m_initialized = false;
    std::optional<QString> m_downloadRoot;
};

}  // namespace appshell
