/*
 * Installs and refreshes the bundles kept under the local storage root, one folder per bundle.
 * ensureSdk holds the bundle's folder, asks the server for the archive's ETag with a HEAD request
 * and compares it with the tag stored for the bundle. When the bundle is missing or out of date,
 * it downloads the archive to a hidden file beside the folder and checks its signature when a key
 * is configured. A worker thread then unpacks it into a staging folder and swaps that in, and the
 * new tag is stored. Each step is published through setStatus as the whole id-to-status map, and
 * prefetchAllSdks runs ensureSdk for each entry in turn.
 */
#include "services/sdk_manager.h"

#include "common/errors.h"
#include "common/logger.h"
#include "common/signal_wait.h"
#include "common/url_text.h"
#include "platform/dir_swap.h"
#include "services/app_dio.h"
#include "services/bundle_signature.h"
#include "services/etag_header.h"
#include "services/local_storage_service.h"
#include "services/url_policy.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QtConcurrent/QtConcurrentRun>

namespace appshell {

namespace {
const Logger logger("SdkManager");

// Key of the stored ETag record for one bundle id, kept in the global namespace.
QString tagKey(const QString& id) { return QStringLiteral("sdk-etag-") + id; }

// Carries the worker thread's outcome back to extractArchive, which rethrows `error` on the
// calling side; `unpacked` is only filled when extractZip returned.
struct InstallResult {
    ZipExtractResult unpacked;
    std::exception_ptr error;
};

// The archive file of one download, removed when the install is over whatever its outcome.
class ArchiveFile {
public:
    explicit ArchiveFile(QString path) : m_path(std::move(path)) {}
    ~ArchiveFile() { QFile::remove(m_path); }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// A 64-bit random number in hex, so that staging folders and archive files of different runs get
// distinct names.
QString randomSuffix() { return QString::number(QRandomGenerator::global()->generate64(), 16); }

// The file mapped into memory: the archive is read from the page cache, never copied onto the
// heap. Throws IoError when it cannot be mapped.
class MappedFile {
public:
    explicit MappedFile(const QString& path) : m_file(path)
    {
        // An empty file also throws, since nothing can be mapped; `m_data` is set inside the
        // condition, so a failed map() reaches the throw.
        if (!m_file.open(QIODevice::ReadOnly) || m_file.size() <= 0 || !(m_data = m_file.map(0, m_file.size())))
            throw IoError("Cannot read archive " + path.toStdString() + ": " + m_file.errorString().toStdString());
    }
    // Valid while this object lives.
    QByteArray bytes() const
    {
        return QByteArray::fromRawData(reinterpret_cast<const char*>(m_data), qsizetype(m_file.size()));
    }

private:
    QFile m_file;
    uchar* m_data = nullptr;
};

// Worker-thread part of an install: unpack into a fresh staging folder beside the bundle
// folder, swap it in, remove the old copy. Until the swap the bundle folder is not touched, so
// a corrupt archive, a full disk or a crash leaves the old bundle whole; a reader of the
// folder sees the old files or the new ones, never a mixture.
InstallResult installBundle(QString archiveFile, QString folder, ZipExtractOptions options)
{
    InstallResult result;
    const QFileInfo target(folder);
    // For a folder ".../sdk" the prefix is ".sdk.staging-", so staging folders are hidden siblings
    // that the sweep below can find by name.
    const QString prefix = u'.' + target.fileName() + QStringLiteral(".staging-");
    const QDir parent = target.dir();
    // Leftovers of an install that a crash interrupted.
    for (const QString& stale : parent.entryList({prefix + u'*'}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        QDir(parent.filePath(stale)).removeRecursively();

    const QString staging = parent.filePath(prefix + randomSuffix());
    try {
        if (!QDir().mkpath(staging))
            throw IoError("Cannot create directory " + staging.toStdString());
        {
            // The mapping lives only inside this block, so the archive is unmapped and closed
            // before the swap.
            const MappedFile archive(archiveFile);
            result.unpacked = extractZip(archive.bytes(), staging, options);
        }
        // Staging is removed only when swapInDirectory returns true; otherwise it stays until the
        // stale sweep of the next install of this bundle.
        if (swapInDirectory(staging, folder))
            QDir(staging).removeRecursively();
    } catch (...) {
        // Catches every exception type, so nothing escapes the worker thread; only the staging
        // folder is removed, never the bundle folder.
        result.error = std::current_exception();
        QDir(staging).removeRecursively();
    }
    return result;
}

// Local time without an offset, to the millisecond, as stored next to each tag.
QString localTimestamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }
}  // namespace

// Marks a bundle folder as taken for the life of one ensureSdk call.
class SdkManager::FolderHold {
public:
    // Inserting into m_busyFolders makes any later ensureSdk for the same folder wait in its loop
    // until this hold is destroyed.
    FolderHold(SdkManager* manager, QString folder) : m_manager(manager), m_folder(std::move(folder))
    {
        m_manager->m_busyFolders.insert(m_folder);
    }
    ~FolderHold()
    {
        // The QPointer is null once the manager is gone, and then there is no set to update and
        // nobody to signal.
        if (!m_manager)
            return;
        m_manager->m_busyFolders.remove(m_folder);
        // Wakes every waiter; each one checks m_busyFolders again, because the signal may be for
        // another folder.
        Q_EMIT m_manager->folderReleased(m_folder);
    }
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;

private:
    QPointer<SdkManager> m_manager;
    QString m_folder;
};

SdkManager::SdkManager(LocalStorageService& store, Options options, QObject* parent)
    : QObject(parent), m_store(store), m_options(std::move(options)),
      m_client(new AppDio(m_options.connectTimeout, m_options.receiveTimeout, this))
{
    if (!m_options.signingKey.isEmpty()) {
        try {
            // On a parse failure m_signingKey stays null while the option is non-empty.
            // downloadArchive still calls checkSignature, which then throws, so every download
            // reports false.
            m_signingKey = std::make_unique<BundleSignatureKey>(m_options.signingKey);
        } catch (const std::exception& e) {
            // Fail closed: with a key configured, no unsigned archive is ever unpacked.
            logger.error(QStringLiteral("Bundle signing key unusable, no bundle will be installed"), e);
        }
    }
}

SdkManager::~SdkManager() = default;

QString SdkManager::bundleRoot() const
{
    return m_store.rootPath() + u'/' + storageFolderName(StorageNamespace::staticSdkAssets);
}

QString SdkManager::bundleFolder(const SdkEntry& entry) const
{
    const QString name = entry.folderName();
    // A name of "." or ".." would resolve to the bundle root or above it, so these names are
    // refused like an empty one.
    if (name.isEmpty() || name == u"." || name == u"..")
        throw RefusedPathError("Bundle local path \"" + entry.localPath.toStdString()
                               + "\" does not name a folder of its own");
    return bundleRoot() + u'/' + name;
}

QString SdkManager::entryFile(const SdkEntry& entry) const
{
    QString path = bundleFolder(entry);
    for (const QString& segment : entry.mainFile.split(u'/'))
        path += u'/' + segment;
    return path;
}

bool SdkManager::isPresent(const SdkEntry& entry) const
{
    // A refused local path counts as absent instead of throwing.
    try {
        return QFileInfo::exists(entryFile(entry));
    } catch (const RefusedPathError&) {
        return false;
    }
}

QCoro::Task<bool> SdkManager::ensureSdk(SdkEntry entry)
{
    // Checked after each await: the manager may be destroyed while this call is suspended, and the
    // call then returns false without touching members.
    QPointer<SdkManager> self(this);
    const QString id = entry.id;
    setStatus(id, SdkStatus::unknown);
    QString folder;
    QString entryPath;
    try {
        folder = bundleFolder(entry);
        entryPath = entryFile(entry);
    } catch (const std::exception& e) {
        logger.error(id, e);
        setStatus(id, SdkStatus::error);
        co_return false;
    }

    // The boot's call and the background pass (or two boots) may ask for one bundle at once;
    // the later call waits and then usually finds the bundle current.
    while (m_busyFolders.contains(folder)) {
        co_await nextSignal(this, &SdkManager::folderReleased);
        if (!self)
            co_return false;
    }
    // The hold is released at every co_return and on exceptions, by its destructor.
    FolderHold hold(this, folder);

    try {
        const bool present = QFileInfo::exists(entryPath);
        // A failed HEAD request gives nullopt, so a present bundle is used as it is, which keeps
        // boots without a network working.
        const std::optional<QString> remoteTag = co_await checkRemoteEtag(entry);
        if (!self)
            co_return false;
        const std::optional<QString> localTag = storedTag(id);
        // Present with remote "abc" and local "abc" is ready; present with no remote tag is ready;
        // present with remote "def" and local "abc", or absent, goes on to download.
        if (present && (!remoteTag || remoteTag == localTag)) {
            setStatus(id, SdkStatus::ready);
            co_return true;
        }

        setStatus(id, SdkStatus::downloading);
        if (!QDir().mkpath(bundleRoot()))
            throw IoError("Cannot create directory " + bundleRoot().toStdString());
        // Beside the bundle folder (one file system for the unpack); a leftover of a crash is
        // removed by the next download of the bundle.
        const QString downloadPrefix = u'.' + QFileInfo(folder).fileName() + QStringLiteral(".download-");
        // Removes archive files left behind by a crashed earlier download of this bundle.
        for (const QString& stale : QDir(bundleRoot()).entryList({downloadPrefix + u'*'}, QDir::Files | QDir::Hidden))
            QFile::remove(bundleRoot() + u'/' + stale);
        // The archive file is deleted when this scope ends, whether the install succeeds, returns
        // early or throws.
        const ArchiveFile archive(bundleRoot() + u'/' + downloadPrefix + randomSuffix());
        const bool downloaded = co_await downloadArchive(entry, archive.path());
        if (!self)
            co_return false;
        if (!downloaded) {
            // A failed download keeps an old copy usable: status ready and true if the entry file
            // already existed.
            setStatus(id, present ? SdkStatus::ready : SdkStatus::error);
            co_return present;
        }

        setStatus(id, SdkStatus::extracting);
        co_await extractArchive(archive.path(), entry, folder);
        if (!self)
            co_return false;
        // The tag is stored only after a successful unpack. Without a remote tag the old record
        // stays, so the bundle is compared against that old tag on the next run.
        if (remoteTag) {
            co_await writeTag(id, *remoteTag);
            if (!self)
                co_return false;
        }
        setStatus(id, SdkStatus::ready);
        co_return true;
    } catch (const std::exception& e) {
        if (!self)
            co_return false;
        logger.error(id, e);
    }
    // Reached only after an error. installBundle leaves the old folder whole, so the bundle's
    // state is whatever is on disk now.
    const bool usable = QFileInfo::exists(entryPath);
    setStatus(id, usable ? SdkStatus::ready : SdkStatus::error);
    co_return usable;
}

QCoro::Task<> SdkManager::prefetchAllSdks(std::vector<SdkEntry> entries)
{
    QPointer<SdkManager> self(this);
    for (SdkEntry& entry : entries) {
        // One bundle at a time, in the given order.
        co_await ensureSdk(std::move(entry));
        if (!self)
            co_return;
    }
}

QCoro::Task<std::optional<QString>> SdkManager::checkRemoteEtag(SdkEntry entry)
{
    try {
        const QUrl url(entry.downloadUrl());
        // The check has its own HTTPS rule. Any failure is logged and gives nullopt, which
        // ensureSdk treats as "no tag known".
        if (!isHttpsOrLoopback(url))
            throw RefusedPathError("Bundles are downloaded over HTTPS only: " + urlForLog(url).toStdString());
        HttpRequest request {.url = url, .method = "HEAD", .deadline = m_options.checkDeadline};
        const HttpResponse response = co_await m_client->request(std::move(request));
        co_return responseEtag(response);
    } catch (const std::exception& e) {
        logger.warn(QStringLiteral("ETag check failed for ") + entry.id + QStringLiteral(": ")
                    + QString::fromUtf8(e.what()));
    }
    co_return std::nullopt;
}

QCoro::Task<bool> SdkManager::downloadArchive(SdkEntry entry, QString file)
{
    QPointer<SdkManager> self(this);
    try {
        const QUrl url(entry.downloadUrl());
        // A bundle is code the shell runs: it never travels in the clear, except from this
        // machine during development.
        if (!isHttpsOrLoopback(url))
            throw RefusedPathError("Bundles are downloaded over HTTPS only: " + urlForLog(url).toStdString());
        HttpRequest request;
        request.url = url;
        request.acceptStatus = [](int status) { return status >= 200 && status < 300; };
        request.maxBodyBytes = m_options.maxArchiveBytes;
        request.deadline = m_options.archiveDeadline;
        const HttpResponse response = co_await m_client->download(request, file);
        if (!self)
            co_return false;
        // Checks the final URL after redirects, since a redirect could move the download off
        // HTTPS.
        if (!isHttpsOrLoopback(response.url))
            throw RefusedPathError("Bundle download redirected away from HTTPS: "
                                   + urlForLog(response.url).toStdString());
        const qint64 size = QFileInfo(file).size();
        if (response.status != 200 || size <= 0)
            throw FormatError("No archive in the response (status " + std::to_string(response.status) + ", "
                              + std::to_string(size) + " bytes)");
        if (!m_options.signingKey.isEmpty()) {
            const bool verified = co_await checkSignature(entry, file);
            // A failed signature check gives false, so ensureSdk handles it like a failed
            // download.
            if (!self || !verified)
                co_return false;
        }
        co_return true;
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Download failed for ") + entry.id, e);
    }
    co_return false;
}

QCoro::Task<bool> SdkManager::checkSignature(SdkEntry entry, QString archiveFile)
{
    try {
        if (!m_signingKey)
            throw FormatError("The bundle signing key is unusable");
        HttpRequest request;
        // The signature is fetched from the archive URL with ".sig" appended.
        request.url = QUrl(entry.downloadUrl() + QStringLiteral(".sig"));
        request.acceptStatus = [](int status) { return status == 200; };
        request.maxBodyBytes = BundleSignatureKey::maxSignatureBytes;
        request.deadline = m_options.checkDeadline;
        const HttpResponse signature = co_await m_client->request(request);
        // Ed25519 reads the whole message at once: the mapped file, not a copy.
        const MappedFile archive(archiveFile);
        // verify throws on a mismatch; the catch logs it and the call returns false.
        m_signingKey->verify(archive.bytes(), signature.body);
        co_return true;
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("Signature check failed for ") + entry.id, e);
    }
    co_return false;
}

QCoro::Task<> SdkManager::extractArchive(QString archiveFile, SdkEntry entry, QString folder)
{
    QPointer<SdkManager> self(this);
    const InstallResult result =
        co_await QtConcurrent::run(installBundle, std::move(archiveFile), folder, m_options.unpack);
    if (!self)
        co_return;
    // Skipped entries are logged even when the install then failed.
    if (!result.unpacked.skipped.isEmpty())
        logger.warn(QStringLiteral("Skipped archive entries outside the bundle folder of ") + entry.id
                    + QStringLiteral(": ") + result.unpacked.skipped.join(QStringLiteral(", ")));
    if (result.error)
        std::rethrow_exception(result.error);
}

std::optional<QString> SdkManager::storedTag(const QString& id) const
{
    const std::optional<Json> record = m_store.readJson(StorageNamespace::global, tagKey(id));
    // A missing or malformed record means no local tag, so a present bundle whose server reports a
    // tag is downloaded again.
    if (!record || !record->is_object())
        return std::nullopt;
    auto it = record->find("etag");
    if (it == record->end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get<std::string>());
}

QCoro::Task<> SdkManager::writeTag(QString id, QString tag) const
{
    // Built outside the await: g++ 12 cannot keep an initializer list's array in a coroutine frame.
    Json record {{"etag", toStd(tag)}, {"updatedAt", toStd(localTimestamp())}};
    co_await m_store.writeJsonAsync(StorageNamespace::global, tagKey(id), std::move(record));
}

void SdkManager::setStatus(const QString& id, SdkStatus status)
{
    // The map is rebuilt and replaced as a whole before statusesChanged carries the full map to
    // listeners.
    SdkStatuses next = m_statuses;
    next.insert(id, status);
    m_statuses = std::move(next);
    Q_EMIT statusesChanged(m_statuses);
}

}  // namespace appshell
