// A process killed while it saves a document never leaves that document missing or corrupt.
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>

using namespace appshell;

TEST(LocalStorageCrash, KilledWriterNeverLeavesABrokenDocument)
{
    QTemporaryDir tmp;
    CryptoService crypto("crash-test");
    crypto.init();
    LocalStorageService storage(tmp.path(), crypto);
    storage.init();
    test::LogCapture log;  // a broken document would be logged as "readJson error for ..."

    QElapsedTimer elapsed;
    elapsed.start();
    int kills = 0;
    long long lastSeen = -1;
    // A fixed number of kills (not a time window), so that a loaded machine only makes it slower.
    while (kills < 12 && elapsed.elapsed() < 20000) {
        QProcess writer;
        writer.start(QStringLiteral(STORAGE_CRASH_HELPER), {tmp.path()});
        ASSERT_TRUE(writer.waitForStarted());
        // After one finished save, kill at a random point of the saves that follow: a 256 KB
        // document takes milliseconds to encrypt, write and sync, so kills land mid-save.
        auto nextLine = [&writer]() -> QByteArray {
            while (!writer.canReadLine())
                if (!writer.waitForReadyRead(10000))
                    return {};
            return writer.readLine();
        };
        ASSERT_EQ(nextLine(), "saved\n");
        ASSERT_EQ(nextLine(), "w\n");
        QThread::usleep(QRandomGenerator::global()->bounded(0, 30000));
        ::kill(pid_t(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished());
        ++kills;

        const std::optional<Json> doc = storage.readJson(StorageNamespace::projects, "p1/doc");
        ASSERT_TRUE(doc) << "document missing after kill " << kills;
        const Json& data = doc->at("data");
        const long long n = data.at("n").get<long long>();
        EXPECT_EQ(data.at("blob"), std::string(256 * 1024, char('a' + n % 26))) << "kill " << kills;
        lastSeen = std::max(lastSeen, n);
    }
    RecordProperty("kills", kills);
    RecordProperty("saves", int(lastSeen + 1));
    EXPECT_GE(kills, 10);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
    // Only the document (and temporary files of interrupted writes) in its folder.
    for (const QString& name : QDir(tmp.filePath("projects/p1")).entryList(QDir::Files))
        EXPECT_TRUE(name == "doc.enc" || name.startsWith("doc.enc.tmp-")) << name.toStdString();
}
