// Starting other programs: RUN_COMMAND, SPAWN_DETACHED_PROCESS and the desktop's URL opener all
// start their children here, so that every child starts the same clean way:
// - in a session of its own (no terminal, not in the shell's process group);
// - with standard input on the null device and nothing open above descriptor 2: the browser's
//   sockets and files never reach a child, so a child cannot keep browser processes alive;
// - with every signal at its default disposition and none blocked;
// - with the environment the shell was started with (captureLaunchEnvironment), so the
//   switches the shell sets for its browser stay out of it.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

namespace appshell {

// Keeps the process's environment as it is now, for the children. Call first thing in main,
// before anything changes the environment. Without it children get the environment of the
// moment they start.
void captureLaunchEnvironment();

// The environment children get, as NAME=value texts.
QStringList childEnvironment();

struct ChildExit {
    // The exit status, or the negated signal number for a program killed by a signal.
    int exitCode = 0;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs `program` with `arguments` (no shell reads them) and waits for it to end, collecting what
// it writes to standard output and standard error. A program without a slash is looked up on the
// children's PATH. Throws IoError "Cannot start '<program>': <reason>" when it cannot start.
QCoro::Task<ChildExit> runChild(QString program, QStringList arguments);

// Starts `program` so that it outlives the shell: standard streams on the null device, and not
// the shell's child (nothing waits for it). Returns its process id. Throws IoError as runChild.
qint64 startDetachedChild(const QString& program, const QStringList& arguments);

}  // namespace appshell
