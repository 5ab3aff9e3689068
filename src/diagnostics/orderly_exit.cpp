/*
 * Turns SIGTERM and SIGINT into one byte written on a socket pair whose read end the event loop
 * watches; the event loop then flushes the log store before it runs the caller's handler or quits.
 * exitProcess flushes the same store and the standard streams, then ends the process at once.
 */
#include "diagnostics/orderly_exit.h"

#include "diagnostics/log_store.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace appshell {

namespace {
// Read end [0] for the notifier, write end [1] for the signal handler; -1 until installed, which
// makes a second install return early.
int signalPipe[2] = {-1, -1};

void onPosixSignal(int)
{
    const char byte = 1;
    // A signal handler may only make async-signal-safe calls such as write(), so the flushing
    // waits for the event loop.
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

void installTerminationSignals(std::function<void()> onSignal)
{
    if (signalPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onSignal = std::move(onSignal)] {
        char byte = 0;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
        LogStore::instance().flushSync();
        // The default quit uses code 143 (128 + 15) for SIGINT as well.
        if (onSignal)
            onSignal();
        else
            QCoreApplication::exit(128 + SIGTERM);
    });
    struct sigaction action {};
    action.sa_handler = onPosixSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void exitProcess(int code)
{
    LogStore::instance().flushSync();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace appshell
