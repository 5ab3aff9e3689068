#include "services/local_storage_service.h"

#include "common/errors.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "common/ordered_worker.h"
#include "common/path_util.h"
#include "services/crypto_service.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <chrono>
#include <ctime>

namespace appshell {

namespace {
constexpr Logger kLog("Storage");
const QString kEnc = QStringLiteral(".enc");
const QString kDownloadRootKey = QStringLiteral("download_root");

constexpr StorageNamespace kAllNamespaces[] = {StorageNamespace::global, StorageNamespace::projects,
                                               StorageNamespace::staticSdkAssets, StorageNamespace::downloadedFiles};

[[noreturn]] void refuse(const QString& what)
{
    throw RefusedPathError(QStringLiteral("Refusing path outside its folder: ") + what);
}

// `base` joined with `relative` after "." and ".." are resolved; refused when it would not stay
// inside `base`, or when it climbs back to `base` itself (a file path naming the folder).
QString joinContained(const QString& base, const QString& relative)
{
    const std::optional<QStringList> segments = containedSegments(relative);
    if (!segments || (segments->isEmpty() && relative.contains(QLatin1String(".."))))
        refuse(relative);
    return segments->isEmpty() ? base : base + u'/' + segments->join(u'/');
}

// Split at "/", sanitise every segment but the last, keep the last as given.
QString sanitizeDirectories(const QString& path)
{
    QStringList parts = path.split(u'/');
    for (qsizetype i = 0; i + 1 < parts.size(); ++i)
        parts[i] = LocalStorageService::sanitizeSegment(parts[i]);
    return parts.join(u'/');
}

bool isAbsoluteInput(const QString& path) { return path.startsWith(u'/') || path.startsWith(u'\\'); }

void ensureDir(const QString& dir)
{
    if (!QDir().mkpath(dir))
        throw IoError(QStringLiteral("Cannot create folder '") + dir + u'\'');
}

// Something (not a folder) exists at `path`; links count as themselves.
bool existsAsNonDirectory(const QString& path)
{
    const QFileInfo info(path);
    return info.isSymLink() || (info.exists() && !info.isDir());
}

void removeFile(const QString& path)
{
    if (!QFile::remove(path))
        throw IoError(QStringLiteral("Cannot delete '") + path + QStringLiteral("': ") + QFile(path).errorString());
}

// The file work below runs on the store's writer thread (or, for the synchronous forms, on the
// caller's, in turn). It takes values and the crypto service, which is safe from any thread once
// initialised, and never logs: the logging happens back on the store's thread, where it always did.

// What reading a document found: the document, nothing, or why it could not be read.
struct ReadOutcome {
    std::optional<Json> document;
    std::exception_ptr error;
};

ReadOutcome readDocument(const CryptoService& crypto, const QString& path)
{
    if (!QFileInfo::exists(path))
        return {};
    try {
        Json value = crypto.decryptJson(QString::fromUtf8(readFile(path)));
        if (!value.is_object())
            throw FormatError(typeMismatch(value, "Map<String, dynamic>"));
        return {std::move(value), nullptr};
    } catch (...) {
        return {std::nullopt, std::current_exception()};
    }
}

std::optional<Json> loggedDocument(ReadOutcome outcome, const QString& key)
{
    if (outcome.error)
        kLog.error(QStringLiteral("readJson error for ") + key, outcome.error);
    return std::move(outcome.document);
}

void writeDocument(const CryptoService& crypto, const QString& path, const Json& object)
{
    ensureDir(QFileInfo(path).path());
    // Replaced through a synced temporary file, so a crash mid-write leaves the old document.
    writeFileAtomic(path, crypto.encryptJson(object).toUtf8());
}

// A saved record: why the document it replaces could not be read (its createdAt is then lost),
// and why the save failed.
struct SaveOutcome {
    std::exception_ptr unreadableOld;
    std::exception_ptr failure;
};

SaveOutcome writeRecord(const CryptoService& crypto, const QString& path, const QString& now, Json data,
                        std::optional<QString> etag)
{
    SaveOutcome outcome;
    QString createdAt = now;
    ReadOutcome old = readDocument(crypto, path);
    outcome.unreadableOld = old.error;
    if (old.document) {
        auto it = old.document->find("createdAt");
        if (it != old.document->end() && it->is_string())
            createdAt = toQString(it->get<std::string>());
    }
    Json envelope = Json::object();
    envelope["createdAt"] = toStd(createdAt);
    envelope["updatedAt"] = toStd(now);
    if (etag)
        envelope["etag"] = toStd(*etag);
    envelope["data"] = std::move(data);
    try {
        writeDocument(crypto, path, envelope);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

// Logs what the save noted and throws its failure, on the store's thread.
void finishSave(const SaveOutcome& outcome, const QString& key)
{
    if (outcome.unreadableOld)
        kLog.error(QStringLiteral("readJson error for ") + key, outcome.unreadableOld);
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
}

bool removeDocument(const QString& path)
{
    if (!existsAsNonDirectory(path))
        return false;
    removeFile(path);
    return true;
}

// The file system's own order; ".enc" (the empty key) is a hidden file.
QStringList listDocuments(const QString& dir)
{
    QStringList keys;
    if (!QFileInfo(dir).isDir())
        return keys;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (!info.isFile() || !info.fileName().endsWith(kEnc))
            continue;
        keys << info.fileName().remove(kEnc);
    }
    return keys;
}

void removeFolders(const QStringList& folders)
{
    for (const QString& folder : folders)
        removeTree(folder);
}
}  // namespace

namespace {
constexpr StorageNamespace kNamespaces[] = {StorageNamespace::global, StorageNamespace::projects,
                                            StorageNamespace::staticSdkAssets, StorageNamespace::downloadedFiles};
constexpr std::string_view kNamespaceWire[] = {"global", "projects", "staticSdkAssets", "downloadedFiles"};
}  // namespace

std::span<const StorageNamespace> allStorageNamespaces() { return kNamespaces; }

std::string_view wireText(StorageNamespace ns) { return kNamespaceWire[size_t(ns)]; }

std::optional<StorageNamespace> storageNamespaceFromWire(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    for (size_t i = 0; i < std::size(kNamespaces); ++i)
        if (kNamespaceWire[i] == *text)
            return kNamespaces[i];
    return std::nullopt;
}

QString storageFolderName(StorageNamespace ns)
{
    switch (ns) {
    case StorageNamespace::global: return QStringLiteral("__global");
    case StorageNamespace::projects: return QStringLiteral("projects");
    case StorageNamespace::staticSdkAssets: return QStringLiteral("static-sdk-assets");
    case StorageNamespace::downloadedFiles: return QStringLiteral("downloaded-files");
    }
    return {};
}

LocalStorageService::LocalStorageService(QString rootPath, CryptoService& crypto)
    : m_root(std::move(rootPath)), m_crypto(crypto), m_writer(std::make_unique<OrderedWorker>())
{
}

// The writer's end runs every queued job first.
LocalStorageService::~LocalStorageService() = default;

void LocalStorageService::init()
{
    if (m_initialized)
        return;
    if (m_root.isEmpty())
        throw StateError("No application support directory");
    for (StorageNamespace ns : kAllNamespaces)
        ensureDir(namespaceDir(ns));
    m_initialized = true;
    kLog.success(QStringLiteral("Initialized at ") + m_root);
    loadDownloadRoot();
}

void LocalStorageService::requireInitialized() const
{
    if (!m_initialized)
        throw StateError("LocalStorageService not initialized. Call LocalStorageService.instance.init() first.");
}

QString LocalStorageService::namespaceDir(StorageNamespace ns) const { return m_root + u'/' + storageFolderName(ns); }

QString LocalStorageService::sanitizeSegment(const QString& segment)
{
    QString out = segment;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool keep =
            (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
        if (!keep)
            c = u'_';
    }
    return out;
}

QString LocalStorageService::utcTimestamp()
{
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto micros = now.time_since_epoch().count();
    const time_t seconds = time_t(micros / 1000000);
    const int fraction = int(micros % 1000000);
    tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction / 1000);
    QString out = QString::fromLatin1(text, n);
    if (fraction % 1000 != 0)
        out += QStringLiteral("%1").arg(fraction % 1000, 3, 10, QLatin1Char('0'));
    return out + u'Z';
}

QString LocalStorageService::recordPath(StorageNamespace ns, const QString& key) const
{
    // Sanitised segments hold only letters, digits, "_" and "-": they cannot climb out.
    QStringList parts = key.split(u'/');
    for (QString& part : parts)
        part = sanitizeSegment(part);
    parts.last() += kEnc;
    QString path = namespaceDir(ns);
    for (const QString& part : parts)
        if (!part.isEmpty())
            path += u'/' + part;
    return path;
}

QString LocalStorageService::filePath(StorageNamespace ns, const QString& path) const
{
    requireInitialized();
    if (isAbsoluteInput(path))
        refuse(path);
    if (ns == StorageNamespace::staticSdkAssets)
        return joinContained(namespaceDir(ns), path);
    const QString relative = sanitizeDirectories(path);
    if (ns == StorageNamespace::downloadedFiles && m_downloadRoot)
        return joinContained(*m_downloadRoot, relative);
    return joinContained(namespaceDir(ns), relative);
}

std::optional<Json> LocalStorageService::readJson(StorageNamespace ns, const QString& key) const
{
    requireInitialized();
    const QString path = recordPath(ns, key);
    // Writes still queued go first: the answer includes them.
    const CryptoService& crypto = m_crypto;
    return loggedDocument(m_writer->runNow([&] { return readDocument(crypto, path); }), key);
}

QCoro::Task<std::optional<Json>> LocalStorageService::readJsonAsync(StorageNamespace ns, QString key) const
{
    requireInitialized();
    const QString path = recordPath(ns, key);
    // Nothing queued: the disk holds every write, and a small read is cheaper here than a trip
    // to the writer. Otherwise the read waits its turn behind the writes asked for before it.
    if (m_writer->idle())
        co_return loggedDocument(readDocument(m_crypto, path), key);
    const CryptoService* crypto = &m_crypto;
    // Each job is handed over in a statement of its own: g++ 12 mishandles temporaries (such as
    // the job's lambda) that live across a co_await.
    const QFuture<ReadOutcome> read = m_writer->run([crypto, path] { return readDocument(*crypto, path); });
    co_return loggedDocument(co_await read, key);
}

void LocalStorageService::writeJson(StorageNamespace ns, const QString& key, const Json& object) const
{
    requireInitialized();
    const QString path = recordPath(ns, key);
    const CryptoService& crypto = m_crypto;
    m_writer->runNow([&] { writeDocument(crypto, path, object); });
}

QCoro::Task<> LocalStorageService::writeJsonAsync(StorageNamespace ns, QString key, Json object) const
{
    requireInitialized();
    const CryptoService* crypto = &m_crypto;
    const QFuture<void> written = m_writer->run(
        [crypto, path = recordPath(ns, key), object = std::move(object)] { writeDocument(*crypto, path, object); });
    co_await written;
}

void LocalStorageService::saveRecord(StorageNamespace ns, const QString& key, const Json& data,
                                     const std::optional<QString>& etag) const
{
    requireInitialized();
    const QString path = recordPath(ns, key);
    const QString now = utcTimestamp();
    const CryptoService& crypto = m_crypto;
    finishSave(m_writer->runNow([&] { return writeRecord(crypto, path, now, data, etag); }), key);
}

QCoro::Task<> LocalStorageService::saveRecordAsync(StorageNamespace ns, QString key, Json data,
                                                   std::optional<QString> etag) const
{
    requireInitialized();
    // The time of the call, not of the write: the record says when it was saved.
    const CryptoService* crypto = &m_crypto;
    // The job runs once: it hands its document on instead of copying it.
    const QFuture<SaveOutcome> saved = m_writer->run(
        [crypto, path = recordPath(ns, key), now = utcTimestamp(), data = std::move(data),
         etag = std::move(etag)]() mutable { return writeRecord(*crypto, path, now, std::move(data), etag); });
    finishSave(co_await saved, key);
}

std::optional<Json> LocalStorageService::readRecordData(const QString& key) const
{
    std::optional<Json> document = readJson(StorageNamespace::global, key);
    if (!document)
        return std::nullopt;
    auto it = document->find("data");
    if (it != document->end())
        return *it;
    return document;
}

bool LocalStorageService::deleteRecord(StorageNamespace ns, const QString& key) const
{
    requireInitialized();
    const QString path = recordPath(ns, key);
    return m_writer->runNow([&] { return removeDocument(path); });
}

QCoro::Task<bool> LocalStorageService::deleteRecordAsync(StorageNamespace ns, QString key) const
{
    requireInitialized();
    const QFuture<bool> removed = m_writer->run([path = recordPath(ns, key)] { return removeDocument(path); });
    co_return co_await removed;
}

QStringList LocalStorageService::listKeys(StorageNamespace ns, const std::optional<QString>& folder) const
{
    requireInitialized();
    QString dir = namespaceDir(ns);
    if (folder) {
        if (isAbsoluteInput(*folder))
            refuse(*folder);
        dir = joinContained(dir, *folder);
    }
    return m_writer->runNow([&] { return listDocuments(dir); });
}

QCoro::Task<QStringList> LocalStorageService::listKeysAsync(StorageNamespace ns, std::optional<QString> folder) const
{
    requireInitialized();
    QString dir = namespaceDir(ns);
    if (folder) {
        if (isAbsoluteInput(*folder))
            refuse(*folder);
        dir = joinContained(dir, *folder);
    }
    // As for reads: at once when nothing is queued, else behind the writes.
    if (m_writer->idle())
        co_return listDocuments(dir);
    const QFuture<QStringList> listed = m_writer->run([dir] { return listDocuments(dir); });
    co_return co_await listed;
}

QStringList LocalStorageService::projectFolders(const QString& projectId) const
{
    requireInitialized();
    if (projectId.isEmpty())
        throw RefusedPathError("Refusing to clear an empty project id");
    const QString segment = sanitizeSegment(projectId);
    QStringList folders {namespaceDir(StorageNamespace::projects) + u'/' + segment,
                         namespaceDir(StorageNamespace::downloadedFiles) + u'/' + segment};
    if (m_downloadRoot)
        folders << *m_downloadRoot + u'/' + segment;
    return folders;
}

void LocalStorageService::clearProject(const QString& projectId) const
{
    const QStringList folders = projectFolders(projectId);
    m_writer->runNow([&] { removeFolders(folders); });
}

QCoro::Task<> LocalStorageService::clearProjectAsync(QString projectId) const
{
    const QFuture<void> removed = m_writer->run([folders = projectFolders(projectId)] { removeFolders(folders); });
    co_await removed;
}

QString LocalStorageService::downloadedFilesDir() const
{
    if (m_downloadRoot)
        return *m_downloadRoot;
    requireInitialized();
    return namespaceDir(StorageNamespace::downloadedFiles);
}

QString LocalStorageService::downloadedFileTarget(const QString& path) const
{
    const QString target = filePath(StorageNamespace::downloadedFiles, path);
    ensureDir(QFileInfo(target).path());
    return target;
}

QString LocalStorageService::writeDownloadedFile(const QString& path, const QByteArray& bytes) const
{
    const QString target = downloadedFileTarget(path);
    writeFileAtomic(target, bytes);
    return target;
}

QString LocalStorageService::resolveDownloadedFile(const QString& path) const
{
    requireInitialized();
    if (isAbsoluteInput(path))
        refuse(path);
    const QString defaultDir = namespaceDir(StorageNamespace::downloadedFiles);
    const QString first = joinContained(m_downloadRoot.value_or(defaultDir), path);
    if (QFileInfo::exists(first) || !m_downloadRoot)
        return first;
    const QString fallback = joinContained(defaultDir, path);
    return QFileInfo::exists(fallback) ? fallback : first;
}

bool LocalStorageService::deleteDownloadedFile(const QString& path) const
{
    // Every candidate is checked before anything is deleted.
    QStringList candidates {filePath(StorageNamespace::downloadedFiles, path)};
    if (m_downloadRoot) {
        candidates << joinContained(*m_downloadRoot, path)
                   << joinContained(namespaceDir(StorageNamespace::downloadedFiles), path);
    }
    for (const QString& candidate : candidates) {
        if (existsAsNonDirectory(candidate)) {
            removeFile(candidate);
            return true;
        }
    }
    return false;
}

void LocalStorageService::loadDownloadRoot()
{
    try {
        const std::optional<Json> value = readRecordData(kDownloadRootKey);
        if (!value || !value->is_object()) {
            m_downloadRoot.reset();
            return;
        }
        const std::optional<std::string> active = optString(*value, "activePath");
        // An empty folder text would put downloads at the file-system root, a relative one
        // wherever the process happens to run; the root folder itself would let the server's
        // download routes reach every file.
        m_downloadRoot.reset();
        if (active && !active->empty()) {
            const QString text = toQString(*active);
            const QString folder = normalizedAbsolute(text);
            const QFileInfo info(folder);
            if (QDir::isAbsolutePath(text) && info.isDir() && info.canonicalFilePath() != QLatin1String("/"))
                m_downloadRoot = folder;
            else
                kLog.warn(QStringLiteral("Download root refused (not an existing absolute folder other than \"/\"): ")
                          + text);
        }
        kLog.info(QStringLiteral("Download root config loaded: active=")
                  + (active ? toQString(*active) : QStringLiteral("null")));
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("Failed to load download root config"), e);
    }
}

}  // namespace appshell
