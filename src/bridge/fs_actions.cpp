/*
 * Implements the bridge actions for files and processes. Each handler reads its fields from the
 * decoded payload and answers errorReply for missing or unusable input. Any exception is turned
 * into failureReply, tagged with the action's wire name. The three probes behave differently: they
 * log their failures under FsProbe and answer false or null. DELETE_PATH limits deletion to the
 * application support folder, first by a textual test and then by resolving the parent's real
 * path; extraction runs on a pool thread and commands are awaited through runChild.
 */
#include "bridge/fs_actions.h"

#include "bridge/bridge_reply.h"
#include "bridge/zip_extraction.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "common/path_util.h"
#include "platform/child_process.h"
#include "services/local_storage_service.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

namespace appshell::fs_actions {

namespace {
// Shared by the probes and readFileAsString, so every logged probe failure carries this one tag.
constexpr Logger kProbeLog("FsProbe");

// Each entry of the payload's "args" list becomes one argument as it stands, with no splitting or
// quoting.
QStringList argsOf(const Json& payload)
{
    QStringList out;
    for (const std::string& arg : stringList(payload, "args"))
        out << toQString(arg);
    return out;
}

// The probes' path: the payload text, "" when absent. Another type fails the call.
QString probePath(const BridgeMessage& message)
{
    // The payload is wrapped in a one-field object so that optString applies its type check to it.
    // An absent payload is wrapped as null and ends as "" through value_or.
    return toQString(optString(Json {{"payload", message.payload.value_or(Json(nullptr))}}, "payload").value_or(""));
}

// FILE_EXISTS and DIR_EXISTS: `test` on the path's file info; a failure is logged under the
// probe's name and answers false.
bool probe(const QString& path, bool (QFileInfo::*test)() const, const char* name)
{
    try {
        // A NUL is refused before the filesystem sees the path; the throw lands in the catch below
        // and becomes a logged false.
        if (path.contains(QChar(0)))
            throw IoError("Invalid path (NUL character)");
        // Calls the QFileInfo test through a member pointer, for example &QFileInfo::isFile for
        // fileExists.
        return (QFileInfo(path).*test)();
    } catch (const std::exception& e) {
        // The log names the probe and the path, e.g. "fileExists(/tmp/a)", along with the
        // exception.
        kProbeLog.error(QString::fromLatin1(name) + u'(' + path + u')', e);
        return false;
    }
}

Json readFileAsString(const QString& path)
{
    try {
        if (path.contains(QChar(0)))
            throw IoError("Invalid path (NUL character)");
        // A missing path or a folder answers null without a log entry; only real failures are
        // logged.
        if (!QFileInfo(path).isFile())
            return nullptr;
        const QByteArray bytes = readFile(path);
        // Strict UTF-8; a byte-order mark is kept as a character.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        // The whole file is decoded in one call; invalid byte sequences set hasError, which turns
        // into a logged null below.
        const QString text = decoder(bytes);
        if (decoder.hasError())
            throw FormatError("Invalid UTF-8 in file");
        return toStd(text);
    } catch (const std::exception& e) {
        kProbeLog.error(QStringLiteral("readFileAsString(") + path + u')', e);
        return nullptr;
    }
}
}  // namespace

// wipeDest defaults to true. Without destDir, or with a blank one, the files go into "extracted"
// next to the archive: zipPath /a/b.zip extracts to /a/extracted.
QCoro::Task<Json> extractZip(HandlerContext&, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        const QString zipPath = toQString(optString(payload, "zipPath").value_or(""));
        const std::optional<std::string> destDir = optString(payload, "destDir");
        const bool wipeDest = optBool(payload, "wipeDest").value_or(true);
        if (zipPath.isEmpty())
            co_return errorReply(QStringLiteral("Missing \"zipPath\" in payload"));
        if (!QFileInfo(zipPath).isFile())
            co_return errorReply(QStringLiteral("ZIP not found at ") + zipPath);
        const QString dest = destDir && !toQString(*destDir).trimmed().isEmpty()
                                 ? toQString(*destDir)
                                 : QFileInfo(zipPath).path() + QStringLiteral("/extracted");
        if (wipeDest)
            removeTree(dest);  // a link at dest goes, not what it points to
        // mkpath also succeeds when the folder already exists, which is the case when wipeDest is
        // false.
        if (!QDir().mkpath(dest))
            throw IoError(QStringLiteral("Cannot create folder '") + dest + u'\'');
        // Extraction runs on a pool thread so the event loop keeps running. Its error comes back
        // as a value and is rethrown as AppError so that failureReply reports it.
        const ZipExtraction result = co_await QtConcurrent::run(extractZipArchive, zipPath, dest);
        if (result.error)
            throw AppError(*result.error);
        co_return Json {{"success", true}, {"extractDir", toStd(dest)}, {"fileCount", result.fileCount}};
    } catch (...) {
        co_return failureReply("EXTRACT_ZIP", std::current_exception());
    }
}

// Non-recursive by default. Hidden and system entries are listed, while "." and ".." are not.
QCoro::Task<Json> listDir(HandlerContext&, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        const QString path = toQString(optString(payload, "path").value_or(""));
        const bool recursive = optBool(payload, "recursive").value_or(false);
        if (path.isEmpty())
            co_return errorReply(QStringLiteral("Missing \"path\" in payload"));
        if (!QFileInfo(path).isDir())
            co_return errorReply(QStringLiteral("Directory not found: ") + path);
        // Recursive listings follow links; QDirIterator visits each real folder once, so a
        // link loop ends.
        QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        recursive ? QDirIterator::Subdirectories | QDirIterator::FollowSymlinks
                                  : QDirIterator::NoIteratorFlags);
        Json entries = Json::array();
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            // QFileInfo answers isFile and isDir through the link. The guard makes a link report
            // isFile and isDir as false with a null size: a link to a 10-byte file gives size
            // null.
            const bool link = info.isSymLink();
            const bool isFile = !link && info.isFile();
            Json entry = Json::object();
            entry["name"] = toStd(info.fileName());
            entry["path"] = toStd(info.filePath());
            entry["isFile"] = isFile;
            entry["isDir"] = !link && info.isDir();
            // Only regular files have a size; folders and links send null.
            entry["size"] = isFile ? Json(info.size()) : Json(nullptr);
            entries.push_back(std::move(entry));
        }
        co_return Json {{"success", true}, {"entries", std::move(entries)}};
    } catch (...) {
        co_return failureReply("LIST_DIR", std::current_exception());
    }
}

// Answers {success, deleted}, where deleted is whatever removeTree reports.
QCoro::Task<Json> deletePath(HandlerContext& ctx, BridgeCall call)
{
    try {
        const QString& sandbox = ctx.services.appSupportDir;
        const QString raw = toQString(optString(call.message.payloadOrEmpty(), "path").value_or(""));
        if (raw.isEmpty())
            co_return errorReply(QStringLiteral("Missing \"path\" in payload"));
        // Raised as RefusedPathError, so it ends in failureReply rather than in errorReply.
        if (raw.contains(QChar(0)))
            throw RefusedPathError("Invalid path (NUL character)");
        // Lexical and case-sensitive: on Linux "/", and only "/", separates, and names that
        // differ in case are different files.
        const QString path = normalizedAbsolute(QDir::current().absoluteFilePath(raw));
        // A relative path or sandbox resolves against the process's current folder, so both texts
        // are compared in the same absolute form.
        const QString box = normalizedAbsolute(QDir::current().absoluteFilePath(sandbox));
        const QString refusal = QStringLiteral("Refusing to delete outside app support dir. path=") + path
                                + QStringLiteral(", sandbox=") + box;
        // The first, textual test compares the normalised paths and touches no file.
        if (!isSameOrInside(path, box))
            co_return errorReply(refusal);
        // A link among the folders between the sandbox and the target would lead elsewhere.
        if (path != box) {
            // Only the parent's real location is checked; when the target is the sandbox itself
            // this check is skipped, and the sandbox folder can be removed.
            const QFileInfo parent(QFileInfo(path).path());
            // With no parent folder there is nothing to delete, and the call succeeds with deleted
            // false.
            if (!parent.exists())
                co_return Json {{"success", true}, {"deleted", false}};
            // canonicalFilePath is empty when the sandbox does not exist, and that case is
            // refused.
            const QString realBox = QFileInfo(box).canonicalFilePath();
            // Both sides are resolved through links. A folder inside the sandbox that links
            // outside resolves to a parent outside the sandbox, which is refused.
            if (realBox.isEmpty() || !isSameOrInside(parent.canonicalFilePath(), realBox))
                co_return errorReply(refusal);
        }
        // The target itself is removed without following links.
        const bool deleted = removeTree(path);
        co_return Json {{"success", true}, {"deleted", deleted}};
    } catch (...) {
        co_return failureReply("DELETE_PATH", std::current_exception());
    }
}

// The storage service finds and deletes the file; success is its boolean answer.
QCoro::Task<Json> deleteFile(HandlerContext& ctx, BridgeCall call)
{
    try {
        const std::optional<std::string> path = optString(call.message.payloadOrEmpty(), "path");
        // Only absence is checked here; an empty path goes on to the store.
        if (!path)
            co_return errorReply(QStringLiteral("Missing path"));
        co_return Json {{"success", ctx.services.storage.deleteDownloadedFile(toQString(*path))}};
    } catch (...) {
        co_return failureReply("DELETE_FILE", std::current_exception());
    }
}

// Unlike the other handlers, this one needs an object payload and answers errorReply for anything
// else.
QCoro::Task<Json> runCommand(HandlerContext&, BridgeCall call)
{
    const BridgeMessage& message = call.message;
    try {
        if (!message.payload || !message.payload->is_object())
            co_return errorReply(QStringLiteral("Missing payload with command"));
        const Json& payload = *message.payload;
        const QString command = toQString(optString(payload, "command").value_or(""));
        const QStringList args = argsOf(payload);
        if (command.isEmpty())
            co_return errorReply(QStringLiteral("Missing \"command\" in payload"));
        // The program itself with its arguments: no shell reads them.
        const ChildExit ran = co_await runChild(command, args);
        // Both output streams are decoded with the local 8-bit encoding. A non-zero exit code
        // still gives success true.
        co_return Json {{"success", true},
                        {"exitCode", ran.exitCode},
                        {"stdout", toStd(QString::fromLocal8Bit(ran.standardOutput))},
                        {"stderr", toStd(QString::fromLocal8Bit(ran.standardError))}};
    } catch (...) {
        co_return failureReply("RUN_COMMAND", std::current_exception());
    }
}

// Answers the pid of the started process.
QCoro::Task<Json> spawnDetachedProcess(HandlerContext&, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        const QString exePath = toQString(optString(payload, "exePath").value_or(""));
        const QStringList args = argsOf(payload);
        if (exePath.isEmpty())
            co_return errorReply(QStringLiteral("Missing \"exePath\" in payload"));
        // exists accepts any existing path, folders included; a path that cannot be run fails
        // later in startDetachedChild.
        if (!QFileInfo::exists(exePath))
            co_return errorReply(QStringLiteral("Executable not found: ") + exePath);
        // A session of its own, not our child, standard streams on the null device: it outlives
        // the shell and holds nothing of it.
        const qint64 pid = startDetachedChild(exePath, args);
        co_return Json {{"success", true}, {"pid", pid}};
    } catch (...) {
        co_return failureReply("SPAWN_DETACHED_PROCESS", std::current_exception());
    }
}

// An empty path answers false without touching the disk or the log.
QCoro::Task<Json> fileExists(HandlerContext&, BridgeCall call)
{
    const QString path = probePath(call.message);
    co_return !path.isEmpty() && probe(path, &QFileInfo::isFile, "fileExists");
}

QCoro::Task<Json> directoryExists(HandlerContext&, BridgeCall call)
{
    const QString path = probePath(call.message);
    co_return !path.isEmpty() && probe(path, &QFileInfo::isDir, "directoryExists");
}

QCoro::Task<Json> readSystemFile(HandlerContext&, BridgeCall call)
{
    const QString path = probePath(call.message);
    // An empty path answers null; otherwise the answer is the file's text or null.
    co_return path.isEmpty() ? Json(nullptr) : readFileAsString(path);
}

}  // namespace appshell::fs_actions
