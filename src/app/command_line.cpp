/*
 * Turns argument lists into a CommandLine that either lets the program run with its positional
 * arguments or carries an exit status with text to print. parseCommandLine makes one pass.
 * --help/-h and --version/-v end at once with 0, while an unknown dash option or a wrong argument
 * count gives status 2 with the usage. parseShellCommandLine adds a check that every argument is
 * an absolute URL. print writes the texts and hands the status back to main.
 */
#include "app/command_line.h"

#include "build_settings.h"

#include <QFile>
#include <QUrl>
#include <cstdio>

namespace appshell {

namespace {

// The length is passed explicitly, so the view need not end in a NUL.
QString fromView(std::string_view v) { return QString::fromUtf8(v.data(), qsizetype(v.size())); }

QString usageOf(const CommandLineForm& form)
{
    // Example: program "appshell" with synopsis "[URL...]" gives "usage: appshell [URL...]", then
    // "       appshell --help | --version"; the seven spaces line up under the name after "usage:
    // ".
    QString text = QStringLiteral("usage: ") + form.program;
    if (!form.synopsis.isEmpty())
        text += u' ' + form.synopsis;
    text += QStringLiteral("\n       ") + form.program + QStringLiteral(" --help | --version\n");
    if (!form.description.isEmpty())
        text += form.description + (form.description.endsWith(u'\n') ? QString() : QStringLiteral("\n"));
    return text;
}

CommandLine usageError(const CommandLineForm& form, const QString& problem)
{
    CommandLine result;
    // Status 2 marks a usage error; the message goes to `error`, and so to standard error, with
    // the usage after it.
    result.exitCode = 2;
    result.error = form.program + QStringLiteral(": ") + problem + u'\n' + usageOf(form);
    return result;
}

}  // namespace

int CommandLine::print() const
{
    if (!output.isEmpty()) {
        // Written in the local encoding and flushed at once, before the caller exits.
        const QByteArray bytes = output.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    }
    if (!error.isEmpty()) {
        const QByteArray bytes = error.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
    }
    // An empty exitCode means the program runs on, reported as 0.
    return exitCode.value_or(0);
}

QString versionText(const QString& program)
{
    return program + u' ' + fromView(build::version) + QStringLiteral(" (build ") + fromView(build::buildNumber)
           + QStringLiteral(")\n");
}

CommandLine parseCommandLine(const QStringList& arguments, const CommandLineForm& form)
{
    CommandLine result;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        // After "--", every argument, even "--help" or "-x", is positional.
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == QLatin1String("--help") || argument == QLatin1String("-h"))) {
            result.exitCode = 0;
            result.output = usageOf(form);
            return result;
        } else if (!optionsEnded && (argument == QLatin1String("--version") || argument == QLatin1String("-v"))) {
            result.exitCode = 0;
            result.output = versionText(form.program);
            return result;
        } else if (!optionsEnded && argument.startsWith(u'-') && argument != QLatin1String("-")) {
            return usageError(form, QStringLiteral("unknown option '%1'").arg(argument));
        } else {
            result.arguments << argument;
        }
    }
    const qsizetype count = result.arguments.size();
    // A maxArguments of -1 removes the upper bound; with min 1 and max 1, two arguments give "too
    // many arguments".
    if (count < form.minArguments || (form.maxArguments >= 0 && count > form.maxArguments))
        return usageError(form, count < form.minArguments ? QStringLiteral("missing argument")
                                                          : QStringLiteral("too many arguments"));
    return result;
}

CommandLine parseShellCommandLine(const QStringList& arguments)
{
    const CommandLineForm form {
        .program = QStringLiteral("appshell"),
        .synopsis = QStringLiteral("[URL...]"),
        .description = QStringLiteral(
            "Runs the web application in its window. A URL of the application's own schemes is handed to the\n"
            "page as an app link; when the application already runs on the same data folder, the URL goes to\n"
            "that window, which comes to the front, and this launch ends."),
        .minArguments = 0,
        .maxArguments = -1,
    };
    CommandLine result = parseCommandLine(arguments, form);
    // This tests whether the optional is set, not its value, so help and version (status 0) also
    // return here.
    if (result.exitCode)
        return result;
    for (const QString& argument : result.arguments) {
        const QUrl url(argument, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty() || url.isRelative())
            return usageError(form, QStringLiteral("'%1' is not a URL").arg(argument));
    }
    return result;
}

QStringList argumentsOf(int argc, char* argv[])
{
    QStringList out;
    // Starts at 1 to skip the program's own name; decodeName uses the local file-name encoding.
    for (int i = 1; i < argc; ++i)
        out << QFile::decodeName(argv[i]);
    return out;
}

}  // namespace appshell
