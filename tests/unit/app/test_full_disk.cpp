// A full disk: every write the shell makes for the page (SAVE, SAVE_BASE64_FILE, DOWNLOAD_FILE,
// DOWNLOAD_TO_PATH, SAVE_FILE_TO_DOWNLOADS), the log store's flush and a bundle install, on a
// small file system that is full. Each fails with the cause in its answer, what was stored before
// still reads back whole, nothing half-written is left, and each works again once there is space.
//
// The file system is a tmpfs of a few MiB mounted by the test, which needs root; elsewhere the
// cases are skipped and say why.
#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "bridge/handler_context.h"
#include "common/base64.h"
#include "common/errors.h"
#include "diagnostics/log_reader.h"
#include "diagnostics/log_store.h"
#include "fixtures/http_fixture_server.h"
#include "platform/save_dialog.h"
#include "services/local_storage_service.h"
#include "services/sdk_manager.h"
#include "support/test_core.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <unistd.h>

using namespace appshell;
using namespace appshell::test;
using namespace std::chrono_literals;

namespace {

// A tmpfs of `bytes` on a fresh folder, unmounted at the end.
class SmallFileSystem {
public:
    explicit SmallFileSystem(qint64 bytes)
    {
        if (::geteuid() != 0) {
            m_reason = QStringLiteral("mounting a small file system needs root");
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0, options.constData()) != 0) {
            m_reason = QStringLiteral("mount tmpfs failed: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_mounted = true;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const QString& reason() const { return m_reason; }
    QString path() const { return m_dir.path(); }

    // Takes every free byte, until the file system refuses.
    void fill()
    {
        const int fd = ::open(QFile::encodeName(fillerPath()).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray block(4096, 'f');
        for (;;) {
            if (::write(fd, block.constData(), size_t(block.size())) <= 0)
                break;
        }
        // The last bytes of a page: single bytes until nothing more fits.
        while (::write(fd, "f", 1) == 1) {}
        ::close(fd);
    }
    // Space returns.
    void release() { QFile::remove(fillerPath()); }

    // Names below the mount that a write left half-done: temporary, staging and download files.
    QStringList leftovers() const
    {
        QStringList found;
        for (QDirIterator it(path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString name = it.next();
            const QString base = QFileInfo(name).fileName();
            if (base.contains(QLatin1String(".tmp-")) || base.contains(QLatin1String(".staging-"))
                || base.contains(QLatin1String(".download-")))
                found << QDir(path()).relativeFilePath(name);
        }
        return found;
    }

private:
    QString fillerPath() const { return QDir(path()).filePath(QStringLiteral("filler")); }

    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_reason;
};

class FixedSaveDialog : public SaveDialog {
public:
    explicit FixedSaveDialog(QString path) : m_path(std::move(path)) {}
    QCoro::Task<std::optional<QString>> askSavePath(QString) override
    {
        std::optional<QString> given = m_path;
        co_return given;
    }

private:
    QString m_path;
};

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// One operation of the table: what it stores while there is room (`small`), what it answers for
// a write that does not fit (`big`), and how to read back what it stored.
struct Operation {
    const char* name;
    // Runs the operation with `content`; its answer as text (the error text of a call that failed).
    std::function<QString(const QByteArray& content)> run;
    // What is stored now, as it reads back.
    std::function<QByteArray()> stored;
    // Whether `answer` says the operation succeeded.
    std::function<bool(const QString& answer)> succeeded;
};

bool replySucceeded(const QString& answer) { return answer.contains(QLatin1String("\"success\":true")); }

}  // namespace

TEST(FullDisk, EveryWriteFailsWithItsCauseKeepsWhatWasStoredAndRecovers)
{
    SmallFileSystem disk(16 * 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason().toStdString();
    const QString folder = QDir(disk.path()).filePath(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(folder));
    TestCore root(folder);
    root.saveDialog = std::make_unique<FixedSaveDialog>(QDir(folder).filePath(QStringLiteral("saved.pdf")));
    root.core.storage().init();
    run(root.log.open());
    HandlerServices services = root.handlerServices();
    AppBridge bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(bridge, services);

    HttpFixtureServer server;
    QByteArray served;
    server.on("/file",
              [&](const FixtureRequest&) { return FixtureResponse::text(served, "application/octet-stream"); });
    QByteArray archive;
    QByteArray etag;
    server.on("/b/main.zip", [&](const FixtureRequest&) {
        return FixtureResponse::text(archive, "application/zip").header("ETag", etag);
    });
    SdkManager bundles(root.core.storage(), SdkManager::Options {.connectTimeout = 2000ms, .receiveTimeout = 2000ms});
    SdkEntry entry;
    entry.id = QStringLiteral("main");
    entry.localPath = QStringLiteral("sdk/main-web");
    entry.remoteCdnUrl = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    entry.remotePath = QStringLiteral("/b/main.zip");

    const auto call = [&](Json message) -> QString {
        try {
            return dumpJsonQ(run(dispatch(context, Json::array({std::move(message)}))));
        } catch (...) {
            return QStringLiteral("failed: ") + errorTextQ(std::current_exception());
        }
    };
    const QString downloaded = QDir(root.core.storage().downloadedFilesDir()).filePath(QStringLiteral("p/file.bin"));
    const QString base64File = QDir(root.core.storage().downloadedFilesDir()).filePath(QStringLiteral("p/b64.bin"));
    const QString toPath = QDir(folder).filePath(QStringLiteral("dl/file.bin"));
    const QString saved = QDir(folder).filePath(QStringLiteral("saved.pdf"));
    const std::string url = server.url(QStringLiteral("/file")).toString().toStdString();
    const QString bundleFile = QDir(folder).filePath(QStringLiteral("static-sdk-assets/main-web/data.bin"));

    const std::vector<Operation> operations = {
        {"SAVE",
         [&](const QByteArray& content) {
             return call(Json {{"action", "SAVE"},
                               {"namespace", "global"},
                               {"key", "doc"},
                               {"payload", content.toBase64().toStdString()}});
         },
         [&] {
             const auto doc = root.core.storage().readJson(StorageNamespace::global, QStringLiteral("doc"));
             return doc ? QByteArray::fromBase64(QByteArray::fromStdString(doc->at("data").get<std::string>()))
                        : QByteArray("<missing>");
         },
         [](const QString& answer) { return answer == QLatin1String("null"); }},
        {"SAVE_BASE64_FILE",
         [&](const QByteArray& content) {
             return call(Json {{"action", "SAVE_BASE64_FILE"},
                               {"payload", {{"base64", content.toBase64().toStdString()}, {"path", "p/b64.bin"}}}});
         },
         [&] { return fileBytes(base64File); }, replySucceeded},
        {"DOWNLOAD_FILE",
         [&](const QByteArray& content) {
             served = content;
             return call(Json {{"action", "DOWNLOAD_FILE"}, {"payload", {{"url", url}, {"path", "p/file.bin"}}}});
         },
         [&] { return fileBytes(downloaded); }, replySucceeded},
        {"SAVE_FILE_TO_DOWNLOADS",
         [&](const QByteArray& content) {
             return call(Json {{"action", "SAVE_FILE_TO_DOWNLOADS"},
                               {"payload", {{"filename", "saved.pdf"}, {"base64", content.toBase64().toStdString()}}}});
         },
         [&] { return fileBytes(saved); }, replySucceeded},
        // Its target is removed before the download starts (an old file never passes for the new
        // one): what must survive is everything else, and nothing of the failed download.
        {"DOWNLOAD_TO_PATH",
         [&](const QByteArray& content) {
             served = content;
             return call(
                 Json {{"action", "DOWNLOAD_TO_PATH"}, {"payload", {{"url", url}, {"destPath", toStd(toPath)}}}});
         },
         [&] { return QFileInfo::exists(toPath) ? fileBytes(toPath) : QByteArray("<removed>"); }, replySucceeded},
        {"log store flush",
         [&](const QByteArray& content) {
             root.log.append(QStringLiteral("line ") + QString::fromLatin1(content.toBase64()) + u'\n');
             const QString failure = run(root.log.flush());
             return failure.isEmpty() ? QStringLiteral("written") : failure;
         },
         [&] {
             QString text;
             readLogs(folder, root.crypto, [&](const LogFile& file) {
                 text += file.error.isEmpty() ? file.text : QStringLiteral("<unreadable %1>").arg(file.name);
             });
             return text.toUtf8();
         },
         [](const QString& answer) { return answer == QLatin1String("written"); }},
        {"bundle install",
         [&](const QByteArray& content) {
             archive = buildZip({{"index.html", "page"}, {"data.bin", content}});
             etag = '"' + QByteArray::number(qHash(content)) + '"';
             LogCapture log;
             const bool usable = run(bundles.ensureSdk(entry));
             const QStringList errors = log.bodies().filter(QStringLiteral("[ERR]"));
             return errors.isEmpty() ? QStringLiteral("installed, usable=%1").arg(usable)
                                     : QStringLiteral("usable=%1; %2").arg(usable).arg(errors.join(u'\n'));
         },
         [&] { return fileBytes(bundleFile); },
         [](const QString& answer) { return answer.startsWith(QLatin1String("installed, usable=1")); }},
    };

    // Room enough: each stores a first version.
    std::vector<QByteArray> before;
    for (const Operation& op : operations) {
        const QByteArray small = randomBytes(16 * 1024);
        const QString answer = op.run(small);
        ASSERT_TRUE(op.succeeded(answer)) << op.name << ": " << answer.toStdString();
        before.push_back(op.stored());
    }

    disk.fill();
    std::printf("operation | answer on a full disk | left on disk\n");
    for (size_t i = 0; i < operations.size(); ++i) {
        const Operation& op = operations[i];
        const QString answer = op.run(randomBytes(512 * 1024));
        const QStringList left = disk.leftovers();
        const QByteArray after = op.stored();
        std::printf("%s | %s | %s; stored before %lld B, now %s\n", op.name, qPrintable(answer.left(220)),
                    left.isEmpty() ? "no temporary file" : qPrintable(left.join(QStringLiteral(", "))),
                    qint64(before[i].size()),
                    after == before[i]                 ? "the same"
                    : after == QByteArray("<removed>") ? "removed"
                                                       : qPrintable(QStringLiteral("%1 B, changed").arg(after.size())));
        EXPECT_FALSE(op.succeeded(answer)) << op.name << " reported success on a full disk";
        EXPECT_TRUE(answer.contains(QLatin1String("No space left on device")))
            << op.name << " does not name the cause: " << answer.toStdString();
        EXPECT_TRUE(left.isEmpty()) << op.name << " left " << left.join(u' ').toStdString();
        if (std::strcmp(op.name, "DOWNLOAD_TO_PATH") == 0)
            EXPECT_EQ(after, QByteArray("<removed>")) << op.name << " left part of its file";
        else
            EXPECT_TRUE(after == before[i]) << op.name << ": what was stored before changed";
    }
    EXPECT_TRUE(before[5].contains("line ")) << "no log line was stored before";

    // Space returns: every operation works again, on the same shell objects.
    disk.release();
    for (const Operation& op : operations) {
        const QByteArray big = randomBytes(512 * 1024);
        const QString answer = op.run(big);
        EXPECT_TRUE(op.succeeded(answer)) << op.name << " after space returned: " << answer.toStdString();
        if (std::strcmp(op.name, "log store flush") == 0) {
            const QByteArray text = op.stored();
            EXPECT_TRUE(text.contains(big.toBase64())) << "the new lines are not in the log";
            EXPECT_TRUE(text.contains("batch(es) of log lines before this one were lost: ")) << "the loss is not noted";
        } else {
            EXPECT_TRUE(op.stored() == big) << op.name << " stored something else after space returned";
        }
        disk.release();  // keep room for the next one: these files are large for the disk
    }
    EXPECT_TRUE(disk.leftovers().isEmpty()) << disk.leftovers().join(u' ').toStdString();
}
