// An error reported before the application's identity is set, in a process of its own: the
// identity is process-wide and every other test binary sets it first thing.
#include "common/file_util.h"
#include "common/settings.h"
#include "diagnostics/error_report.h"
#include "diagnostics/log_store.h"
#include "services/crypto_service.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

using namespace appshell;

TEST(EarlyError, AnErrorBeforeTheIdentityLeavesTheStoreForStartUpToOpen)
{
    LogStore& store = LogStore::instance();
    store.crypto().init();
    reportError("Uncaught", "before the identity", {}, Echo::no);
    QCoreApplication::processEvents();
    EXPECT_FALSE(store.isOpen()) << "opened under " << store.root().toStdString();

    settings::applyApplicationIdentity();
    test::run(store.open());
    const QString expectedRoot = QDir(settings::appSupportDir()).filePath(QStringLiteral("k9m2x7f4"));
    EXPECT_EQ(store.root(), expectedRoot);
    test::run(store.flush());
    // The early record waited in the buffer and went where every later line goes.
    const QString file = QDir(expectedRoot).filePath(store.day() + QStringLiteral("/a1.bin"));
    const QString text = store.crypto().decryptString(QString::fromLatin1(readFile(file)));
    EXPECT_TRUE(text.contains(QStringLiteral(" Uncaught [ERR] before the identity\n"))) << text.toStdString();
}

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("TMPDIR", home.path().toUtf8());
    installCaptureHooks();
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
