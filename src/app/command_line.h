// The command lines of the three programs, as users expect them: --help and --version answer on
// standard output and end with 0; anything the program does not take is a usage error, reported
// on standard error with the usage, status 2. Read before any Qt application object exists, so
// that --help and --version work without a display.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace appshell {

struct CommandLineForm {
    QString program;      // "appshell-logs"
    QString synopsis;     // what follows the program's name in the usage line: "<log folder | logs.zip>"
    QString description;  // the lines after the usage line
    int minArguments = 0;
    int maxArguments = 0;  // -1: no limit
};

struct CommandLine {
    // Set: the program ends at once with this status, after printing `output` to standard output
    // and `error` to standard error.
    std::optional<int> exitCode;
    QString output;
    QString error;
    // The positional arguments, when the program runs.
    QStringList arguments;

    // Prints `output` and `error`; returns the exit code (0 when the program runs on).
    int print() const;
};

// `arguments` without the program's own name. "--" ends the options.
CommandLine parseCommandLine(const QStringList& arguments, const CommandLineForm& form);

// appshell [URL...]: every argument must be an absolute URL (the desktop entry's "%u").
CommandLine parseShellCommandLine(const QStringList& arguments);

// "<program> <version> (build <n>)".
QString versionText(const QString& program);

// argv[1..] as texts, in the local encoding.
QStringList argumentsOf(int argc, char* argv[]);

}  // namespace appshell
