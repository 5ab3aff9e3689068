#include "common/errors.h"
#include "common/signal_wait.h"
#include "platform/child_process.h"

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace appshell {

namespace {

std::optional<QStringList>& launchEnvironment()
{
    static std::optional<QStringList> captured;
    return captured;
}

QStringList currentEnvironment()
{
    QStringList out;
    for (char** entry = environ; entry && *entry; ++entry)
        out << QString::fromLocal8Bit(*entry);
    return out;
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

struct Pipe {
    Fd read;
    Fd write;
};

[[noreturn]] void failToStart(const QString& program, int error)
{
    throw IoError(QStringLiteral("Cannot start '") + program + QStringLiteral("': ")
                  + QString::fromLocal8Bit(std::strerror(error)));
}

void openPipe(Pipe& pipe, const QString& program)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        failToStart(program, errno);
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
}

// Everything the child needs, made before fork: after it only async-signal-safe calls are allowed.
struct ExecImage {
    QByteArray path;
    std::vector<QByteArray> argStore;
    std::vector<QByteArray> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// A program without a slash is looked up on the PATH the child gets, as a shell would.
QByteArray resolveProgram(const QString& program, const QStringList& env)
{
    if (program.contains(u'/'))
        return QFile::encodeName(program);
    QString path = QStringLiteral("/usr/local/bin:/usr/bin:/bin");
    for (const QString& entry : env)
        if (entry.startsWith(QLatin1String("PATH=")))
            path = entry.mid(5);
    int error = ENOENT;
    for (const QString& dir : path.split(u':')) {
        const QFileInfo candidate(QDir(dir.isEmpty() ? QStringLiteral(".") : dir).filePath(program));
        if (!candidate.isFile())
            continue;
        if (candidate.isExecutable())
            return QFile::encodeName(candidate.filePath());
        error = EACCES;
    }
    failToStart(program, error);
}

ExecImage prepare(const QString& program, const QStringList& arguments)
{
    if (program.isEmpty())
        failToStart(program, ENOENT);
    const QStringList env = childEnvironment();
    ExecImage image;
    image.path = resolveProgram(program, env);
    image.argStore.push_back(QFile::encodeName(program));
    for (const QString& arg : arguments)
        image.argStore.push_back(arg.toLocal8Bit());
    for (const QString& entry : env)
        image.envStore.push_back(entry.toLocal8Bit());
    for (QByteArray& arg : image.argStore)
        image.argv.push_back(arg.data());
    image.argv.push_back(nullptr);
    for (QByteArray& entry : image.envStore)
        image.envp.push_back(entry.data());
    image.envp.push_back(nullptr);
    return image;
}

// What a child tells its parent through the report pipe.
struct Report {
    enum Kind : int { childPid, startError } kind;
    int value;
};

void sendReport(int fd, Report report)
{
    // One write of a few bytes to a pipe is atomic; nothing can be done if it fails.
    [[maybe_unused]] const ssize_t written = ::write(fd, &report, sizeof report);
}

// Moves `fd` above the standard descriptors when it is one of them, so that the dup2 calls
// below cannot overwrite it before it is used.
int aboveStandard(int fd) { return fd >= 0 && fd <= 2 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

// In the child, after fork: only async-signal-safe calls from here on.
[[noreturn]] void execChild(const ExecImage& image, int outFd, int errFd, int reportFd)
{
    int nullFd = aboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
    outFd = aboveStandard(outFd);
    errFd = aboveStandard(errFd);
    if (nullFd < 0 || ::dup2(nullFd, 0) < 0 || ::dup2(outFd >= 0 ? outFd : nullFd, 1) < 0
        || ::dup2(errFd >= 0 ? errFd : nullFd, 2) < 0) {
        sendReport(reportFd, {Report::startError, errno});
        ::_exit(127);
    }

    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &defaults, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and libc's own
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Everything above 2 closes at exec, the report pipe included, whatever flags it had.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit limit {};
        const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? int(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                             : 1 << 16;
        for (int fd = 3; fd < last; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }

    ::execve(image.path.constData(), image.argv.data(), image.envp.data());
    sendReport(reportFd, {Report::startError, errno});
    ::_exit(127);
}

void waitForExit(pid_t pid, int* status)
{
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {}
}

// Forks the child (through a short-lived middle process when `detached`, so that the child is not
// ours), with a session of its own. Returns the child's process id once it has run exec; throws
// when it could not.
pid_t launch(const QString& program, const ExecImage& image, int outFd, int errFd, bool detached)
{
    Pipe report;
    openPipe(report, program);
    // No handler of ours may run in the child before its dispositions are reset: signals stay
    // blocked across fork, and the child unblocks them once they are at their defaults.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t forked = ::fork();
    const int forkError = errno;
    if (forked != 0)
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (forked < 0)
        failToStart(program, forkError);
    if (forked == 0) {
        ::setsid();
        if (detached) {
            const pid_t child = ::fork();
            if (child != 0) {
                sendReport(report.write.get(),
                           child < 0 ? Report {Report::startError, errno} : Report {Report::childPid, child});
                ::_exit(0);
            }
        }
        execChild(image, outFd, errFd, report.write.get());
    }

    report.write.reset();
    pid_t pid = detached ? -1 : forked;
    int startError = 0;
    Report message {};
    for (;;) {
        const ssize_t n = ::read(report.read.get(), &message, sizeof message);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != ssize_t(sizeof message))
            break;  // end of the pipe: exec succeeded
        if (message.kind == Report::childPid)
            pid = message.value;
        else
            startError = message.value;
    }
    if (detached) {
        int status = 0;
        waitForExit(forked, &status);
    } else if (startError != 0) {
        int status = 0;
        waitForExit(forked, &status);
    }
    if (startError != 0 || pid <= 0)
        failToStart(program, startError != 0 ? startError : ECHILD);
    return pid;
}

// Reads what is there without blocking; stops reading at the end of the stream.
void drain(int fd, QByteArray& into, QSocketNotifier& notifier)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            notifier.setEnabled(false);
        return;
    }
}

// Kills and reaps a child that nothing waits for any more (its task was dropped).
struct ReapGuard {
    pid_t pid;
    bool reaped = false;
    ~ReapGuard()
    {
        if (reaped)
            return;
        ::kill(pid, SIGKILL);
        int status = 0;
        waitForExit(pid, &status);
    }
};

}  // namespace

// Tells when a file descriptor (here a process's pidfd) becomes readable.
class ChildExitWatch : public QObject {
    Q_OBJECT
public:
    explicit ChildExitWatch(int pidFd) : m_notifier(pidFd, QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] {
            m_notifier.setEnabled(false);
            Q_EMIT exited();
        });
    }

Q_SIGNALS:
    void exited();

private:
    QSocketNotifier m_notifier;
};

void captureLaunchEnvironment()
{
    if (!launchEnvironment())
        launchEnvironment() = currentEnvironment();
}

QStringList childEnvironment() { return launchEnvironment().value_or(currentEnvironment()); }

QCoro::Task<ChildExit> runChild(QString program, QStringList arguments)
{
    const ExecImage image = prepare(program, arguments);
    Pipe out;
    Pipe err;
    openPipe(out, program);
    openPipe(err, program);
    ReapGuard child {launch(program, image, out.write.get(), err.write.get(), false)};
    out.write.reset();
    err.write.reset();
    const Fd pidFd(int(::syscall(SYS_pidfd_open, child.pid, 0)));
    if (pidFd.get() < 0)
        failToStart(program, errno);
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    ChildExit result;
    QSocketNotifier outNotifier(out.read.get(), QSocketNotifier::Read);
    QSocketNotifier errNotifier(err.read.get(), QSocketNotifier::Read);
    QObject::connect(&outNotifier, &QSocketNotifier::activated, &outNotifier,
                     [&] { drain(out.read.get(), result.standardOutput, outNotifier); });
    QObject::connect(&errNotifier, &QSocketNotifier::activated, &errNotifier,
                     [&] { drain(err.read.get(), result.standardError, errNotifier); });
    ChildExitWatch watch(pidFd.get());
    co_await nextSignal(&watch, &ChildExitWatch::exited);
    // Whatever the program wrote is in the pipes now; a descendant that still holds them open
    // does not hold up the answer.
    drain(out.read.get(), result.standardOutput, outNotifier);
    drain(err.read.get(), result.standardError, errNotifier);

    int status = 0;
    waitForExit(child.pid, &status);
    child.reaped = true;
    result.exitCode = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    co_return result;
}

qint64 startDetachedChild(const QString& program, const QStringList& arguments)
{
    const ExecImage image = prepare(program, arguments);
    return launch(program, image, -1, -1, true);
}

}  // namespace appshell

#include "child_process_linux.moc"
