#include "diagnostics/crash_record.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace appshell::crash_record {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxFrames = 64;
// What the next start reads back; a record is a few kilobytes.
constexpr qint64 kMaxRecordBytes = 64 * 1024;
// Enough for the handler's frames and backtrace()'s unwinder, whatever SIGSTKSZ says.
constexpr size_t kAltStackBytes = 64 * 1024;

// Everything the handler reads is made before it can run; none of it is freed.
std::atomic<int> g_fd {-1};
char g_version[128] = {};
std::atomic<bool> g_handling {false};
alignas(16) char g_altStack[kAltStackBytes];

// The writers below call nothing but write(2).
void put(int fd, const char* text, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        size -= size_t(n);
    }
}

void put(int fd, const char* text)
{
    size_t size = 0;
    while (text[size] != '\0')
        ++size;
    put(fd, text, size);
}

void putNumber(int fd, unsigned long long value, unsigned base, int minDigits)
{
    char digits[32];
    int n = 0;
    do {
        const unsigned digit = unsigned(value % base);
        digits[n++] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0 || n < minDigits);
    char text[32];
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    put(fd, text, size_t(n));
}

const char* nameOf(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "?";
    }
}

// Lets the signal do what it would have done without us: the default action, which ends the
// process (with a core file where the system keeps them).
[[noreturn]] void endWithDefaultAction(int signal)
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
    // A signal the process may not take as raised (SIGFPE/SIGILL blocked by a thread's mask)
    // still must not return into the fault.
    ::_exit(128 + signal);
}

void onFatalSignal(int signal, siginfo_t* info, void*)
{
    // Another thread's fault while the first is being written: that one ends the process.
    if (g_handling.exchange(true)) {
        const timespec pause {0, 50'000'000};
        for (int i = 0; i < 40; ++i)
            ::nanosleep(&pause, nullptr);
        endWithDefaultAction(signal);
    }
    const int fd = g_fd.load();
    if (fd >= 0) {
        put(fd, "signal ");
        putNumber(fd, unsigned(signal), 10, 1);
        put(fd, " (");
        put(fd, nameOf(signal));
        put(fd, "), code ");
        if (info->si_code < 0) {
            put(fd, "-");
            putNumber(fd, unsigned(-info->si_code), 10, 1);
        } else {
            putNumber(fd, unsigned(info->si_code), 10, 1);
        }
        if (info->si_code > 0) {
            // A fault: the address it was about.
            put(fd, ", address 0x");
            putNumber(fd, reinterpret_cast<std::uintptr_t>(info->si_addr), 16, 1);
        } else {
            // Sent (abort() sends it to itself): who sent it.
            put(fd, ", sent by pid ");
            putNumber(fd, unsigned(info->si_pid), 10, 1);
        }
        put(fd, "\nversion ");
        put(fd, g_version);
        put(fd, "\nbacktrace:\n");
        void* frames[kMaxFrames];
        const int count = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, count, fd);
        ::fsync(fd);
    }
    endWithDefaultAction(signal);
}

}  // namespace

QString fileIn(const QString& appSupportDir)
{
    return QDir(appSupportDir).filePath(QStringLiteral("crash_record.txt"));
}

std::optional<QString> takePrevious(const QString& file)
{
    QFile f(file);
    std::optional<QString> record;
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray text = f.read(kMaxRecordBytes).trimmed();
        f.close();
        if (!text.isEmpty())
            record = QString::fromUtf8(text);
    }
    QFile::remove(file);
    return record;
}

bool install(const QString& file, const QByteArray& version)
{
    const QByteArray path = QFile::encodeName(file);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // A file left by an older version may have been open to others.
    ::fchmod(fd, 0600);
    if (const int old = g_fd.exchange(fd); old >= 0)
        ::close(old);

    static std::atomic<bool> installed {false};
    if (installed.exchange(true))
        return true;
    const qsizetype length = std::min<qsizetype>(version.size(), qsizetype(sizeof g_version) - 1);
    std::copy_n(version.constData(), length, g_version);
    g_version[length] = '\0';
    // The first backtrace() loads the unwinder (and allocates): never inside the handler.
    void* warm[2];
    ::backtrace(warm, 2);
    // The handler runs on this stack in the thread that installs it (the main thread), so a
    // stack overflow there is recorded too.
    stack_t stack {};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (const int signal : kFatalSignals)
        ::sigaction(signal, &action, nullptr);
    return true;
}

}  // namespace appshell::crash_record
