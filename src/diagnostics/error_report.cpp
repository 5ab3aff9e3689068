#include "diagnostics/error_report.h"

#include "common/errors.h"
#include "common/logger.h"
#include "common/settings.h"
#include "diagnostics/log_store.h"

#include <QDir>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace appshell {

namespace {
// True while a captured or error line is being written on this thread, so that whatever the
// logging itself prints is not captured a second time. Per thread: another thread's line
// written meanwhile is its own and is kept.
thread_local bool captureGuard = false;

struct GuardScope {
    GuardScope() { captureGuard = true; }
    ~GuardScope() { captureGuard = false; }
};

struct ErrorFlushClock {
    std::mutex lock;  // errors are reported from any thread
    MonotonicClock now;
    std::optional<qint64> lastFlushNs;
};

ErrorFlushClock& errorFlushClock()
{
    static ErrorFlushClock clock;
    return clock;
}

qint64 steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True at most once a second: the first error of each second forces a flush.
bool errorFlushDue()
{
    ErrorFlushClock& clock = errorFlushClock();
    std::lock_guard lock(clock.lock);
    const qint64 now = clock.now ? clock.now() : steadyNowNs();
    if (clock.lastFlushNs && now - *clock.lastFlushNs < 1'000'000'000LL)
        return false;
    clock.lastFlushNs = now;
    return true;
}

QtMessageHandler previousHandler = nullptr;

void writeStderr(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

void appendPanicFile(const QString& record)
{
    const QString path = panicFilePath();
    if (path.isEmpty())
        return;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        const QByteArray bytes = record.toUtf8() + '\n';
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        ::fsync(fd);
    }
    ::close(fd);
}

namespace {
QCoro::Task<> openAndFlushAfterPanic()
{
    try {
        co_await LogStore::instance().open();
        co_await LogStore::instance().flush();
    } catch (...) {
    }
}
}  // namespace

QString panicFilePath()
{
    const QString dir = settings::tempDir();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(QStringLiteral("qx_app_panic.log"));
}

void setErrorFlushClock(MonotonicClock clock)
{
    ErrorFlushClock& current = errorFlushClock();
    std::lock_guard lock(current.lock);
    current.now = std::move(clock);
    current.lastFlushNs.reset();
}

void reportError(const QString& source, const QString& error, const QString& stack, Echo echo)
{
    try {
        GuardScope guard;
        const QString stackPart = stack.trimmed().isEmpty() ? QString() : QStringLiteral("\n") + stack;
        const QString body = source + QStringLiteral(" [ERR] ") + error + stackPart;
        const QString record = logTimestamp() + u' ' + body;
        writeLogLine(record);
        LogStore& store = LogStore::instance();
        if (store.isOpen()) {
            if (errorFlushDue())
                store.requestFlush();
        } else {
            appendPanicFile(record);
            // The store's folder depends on the application's identity: opened before it is set,
            // the store would write under another folder for the rest of the run. Start-up opens
            // it later in any case.
            if (settings::applicationIdentityApplied()) {
                // On the store's thread. Not through startDetached: a failure here must not
                // report another error.
                if (QThread::currentThread() == store.thread())
                    openAndFlushAfterPanic();
                else
                    QMetaObject::invokeMethod(
                        &store, [] { openAndFlushAfterPanic(); }, Qt::QueuedConnection);
            }
        }
        if (echo == Echo::yes)
            writeStderr(QStringLiteral("✗ ") + body);
    } catch (...) {
    }
}

void reportError(const QString& source, const std::exception_ptr& error, Echo echo)
{
    reportError(source, errorTextQ(error), QString(), echo);
}

QString stripAnsi(const QString& text)
{
    static const QRegularExpression ansi(QStringLiteral("\x1b\\[[0-9;]*m"));
    if (!text.contains(QChar(0x1b)))
        return text;
    QString out = text;
    out.remove(ansi);
    return out;
}

void captureConsoleLine(const QString& text)
{
    if (captureGuard)
        return;
    try {
        GuardScope guard;
        writeLogLine(logTimestamp() + QStringLiteral(" Console [PRN] ") + stripAnsi(text));
    } catch (...) {
    }
}

namespace {
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        reportError(QString(kFrameworkErrorLabel), message, QString(), Echo::no);
        // Qt aborts the process after a fatal report: write the record while we can.
        if (type == QtFatalMsg)
            LogStore::instance().flushSync();
        GuardScope guard;
        if (previousHandler)
            previousHandler(type, context, message);
        return;
    }
    captureConsoleLine(message);
    if (previousHandler) {
        // The console presentation is not captured again.
        GuardScope guard;
        previousHandler(type, context, message);
    }
}

[[noreturn]] void terminateHandler()
{
    QString text = QStringLiteral("terminate called without an active exception");
    if (auto current = std::current_exception())
        text = errorTextQ(current);
    reportError(QStringLiteral("Platform"), text);
    LogStore::instance().flushSync();
    std::abort();
}
}  // namespace

void installCaptureHooks()
{
    static std::atomic_bool installed = false;
    if (installed.exchange(true))
        return;
    // Made here, on the main thread, whose event loop schedules the store's writes.
    LogStore& store = LogStore::instance();
    setStoreSink([&store](const QString& line) { store.append(line); });
    previousHandler = qInstallMessageHandler(messageHandler);
    std::set_terminate(terminateHandler);
}

}  // namespace appshell
