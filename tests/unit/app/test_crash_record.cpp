// The shell's own crash, round trip: a process of the shell that ends by a fatal signal leaves a
// record (signal, address, version, backtrace) in its data folder, 0600; the next start logs it
// through the log store at error level once and removes it; a clean run leaves nothing to report.
#include "build_settings.h"
#include "common/settings.h"
#include "diagnostics/log_reader.h"
#include "services/crypto_service.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

using namespace appshell;

namespace {

struct Ended {
    bool signalled = false;
    int code = -1;  // the signal, or the exit code
};

// Runs the helper with its data under `xdg` until it ends, without a core file.
Ended runHelper(const QTemporaryDir& xdg, const char* how)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("XDG_DATA_HOME=") && !std::string_view(*e).starts_with("APPSHELL_"))
            env.emplace_back(*e);
    env.push_back("XDG_DATA_HOME=" + xdg.path().toStdString());
    // Nothing answers there: the configuration fails at once, after the record is in place.
    env.push_back("APPSHELL_CONFIG_MIRRORS=http://127.0.0.1:9/config.json");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = CRASH_RECORD_HELPER;
    std::string mode = how;
    char* argv[] = {program.data(), mode.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return {};
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return {};
    if (WIFSIGNALED(status))
        return {true, WTERMSIG(status)};
    return {false, WEXITSTATUS(status)};
}

QString dataFolder(const QTemporaryDir& xdg)
{
    return QDir(xdg.path()).filePath(QString::fromUtf8(build::appId.data(), qsizetype(build::appId.size())));
}

QString recordFile(const QTemporaryDir& xdg)
{
    return QDir(dataFolder(xdg)).filePath(QStringLiteral("crash_record.txt"));
}

// Everything the log store of the data folder under `xdg` kept.
QString logText(const QTemporaryDir& xdg)
{
    CryptoService crypto(settings::cryptoPassphrase());
    crypto.init();
    QString all;
    readLogs(dataFolder(xdg), crypto, [&](const LogFile& file) { all += file.text; });
    return all;
}

struct Case {
    const char* how;
    int signal;
    const char* firstLine;
};

}  // namespace

class CrashRecord : public ::testing::TestWithParam<Case> {};

TEST_P(CrashRecord, TheNextStartLogsTheRecordOnceAndRemovesIt)
{
    const Case c = GetParam();
    QTemporaryDir xdg;
    ASSERT_TRUE(xdg.isValid());

    const Ended crashed = runHelper(xdg, c.how);
    ASSERT_TRUE(crashed.signalled) << "the helper exited with " << crashed.code;
    // The handler let the signal end the process as it would have without it.
    EXPECT_EQ(crashed.code, c.signal);

    QFile record(recordFile(xdg));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly)) << "no record after the crash";
    const QString text = QString::fromUtf8(record.readAll());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(record.fileName()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(text.startsWith(QLatin1String(c.firstLine))) << text.toStdString();
    const QString version =
        QStringLiteral("\nversion %1 %2 (build %3)\n")
            .arg(QString::fromUtf8(build::appName.data(), qsizetype(build::appName.size())),
                 QString::fromUtf8(build::version.data(), qsizetype(build::version.size())),
                 QString::fromUtf8(build::buildNumber.data(), qsizetype(build::buildNumber.size())));
    EXPECT_TRUE(text.contains(version)) << text.toStdString();
    // At least the handler's own frame and the helper's below it.
    const QStringList frames =
        text.section(QStringLiteral("backtrace:\n"), 1).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_GE(frames.size(), 3) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("crash_record_helper"))) << text.toStdString();

    // The next start: the whole record is in its log at error level; the file is this run's,
    // empty.
    const Ended clean = runHelper(xdg, "clean");
    ASSERT_FALSE(clean.signalled);
    EXPECT_EQ(clean.code, 0);
    const QString logged = logText(xdg);
    EXPECT_EQ(logged.count(QStringLiteral("Previous run ended with ")), 1) << logged.toStdString();
    EXPECT_TRUE(logged.contains(QStringLiteral("AppShell [ERR] Previous run ended with ") + text.trimmed()))
        << logged.toStdString();
    EXPECT_EQ(QFileInfo(recordFile(xdg)).size(), 0);

    // A clean run leaves nothing: the start after it reports no crash again.
    ASSERT_EQ(runHelper(xdg, "clean").code, 0);
    EXPECT_EQ(logText(xdg).count(QStringLiteral("Previous run ended with ")), 1);
}

INSTANTIATE_TEST_SUITE_P(FatalSignals, CrashRecord,
                         ::testing::Values(Case {"segv", SIGSEGV, "signal 11 (SIGSEGV), code 1, address 0x0\n"},
                                           Case {"abort", SIGABRT, "signal 6 (SIGABRT), code -6, sent by pid "}),
                         [](const auto& info) { return std::string(info.param.how); });
