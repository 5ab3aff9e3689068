#include "app/command_line.h"

#include "build_settings.h"

#include <QFile>
#include <QUrl>
#include <cstdio>

namespace appshell {

namespace {

QString fromView(std::string_view v) { return QString::fromUtf8(v.data(), qsizetype(v.size())); }

QString usageOf(const CommandLineSpec& spec)
{
    QString text = QStringLiteral("usage: ") + spec.program;
    if (!spec.synopsis.isEmpty())
        text += u' ' + spec.synopsis;
    text += QStringLiteral("\n       ") + spec.program + QStringLiteral(" --help | --version\n");
    if (!spec.description.isEmpty())
        text += spec.description + (spec.description.endsWith(u'\n') ? QString() : QStringLiteral("\n"));
    return text;
}

CommandLine usageError(const CommandLineSpec& spec, const QString& problem)
{
    CommandLine result;
    result.exitCode = 2;
    result.error = spec.program + QStringLiteral(": ") + problem + u'\n' + usageOf(spec);
    return result;
}

}  // namespace

int CommandLine::print() const
{
    if (!output.isEmpty()) {
        const QByteArray bytes = output.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    }
    if (!error.isEmpty()) {
        const QByteArray bytes = error.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
    }
    return exitCode.value_or(0);
}

QString versionText(const QString& program)
{
    return program + u' ' + fromView(build::version) + QStringLiteral(" (build ") + fromView(build::buildNumber)
           + QStringLiteral(")\n");
}

CommandLine parseCommandLine(const QStringList& arguments, const CommandLineSpec& spec)
{
    CommandLine result;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == QLatin1String("--help") || argument == QLatin1String("-h"))) {
            result.exitCode = 0;
            result.output = usageOf(spec);
            return result;
        } else if (!optionsEnded && (argument == QLatin1String("--version") || argument == QLatin1String("-v"))) {
            result.exitCode = 0;
            result.output = versionText(spec.program);
            return result;
        } else if (!optionsEnded && argument.startsWith(u'-') && argument != QLatin1String("-")) {
            return usageError(spec, QStringLiteral("unknown option '%1'").arg(argument));
        } else {
            result.arguments << argument;
        }
    }
    const qsizetype count = result.arguments.size();
    if (count < spec.minArguments || (spec.maxArguments >= 0 && count > spec.maxArguments))
        return usageError(spec, count < spec.minArguments ? QStringLiteral("missing argument")
                                                          : QStringLiteral("too many arguments"));
    return result;
}

CommandLine parseShellCommandLine(const QStringList& arguments)
{
    const CommandLineSpec spec {
        .program = QStringLiteral("appshell"),
        .synopsis = QStringLiteral("[URL...]"),
        .description = QStringLiteral(
            "Runs the web application in its window. A URL of the application's own schemes is handed to the\n"
            "page as an app link; when the application already runs on the same data folder, the URL goes to\n"
            "that window, which comes to the front, and this launch ends."),
        .minArguments = 0,
        .maxArguments = -1,
    };
    CommandLine result = parseCommandLine(arguments, spec);
    if (result.exitCode)
        return result;
    for (const QString& argument : result.arguments) {
        const QUrl url(argument, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty() || url.isRelative())
            return usageError(spec, QStringLiteral("'%1' is not a URL").arg(argument));
    }
    return result;
}

QStringList argumentsOf(int argc, char* argv[])
{
    QStringList out;
    for (int i = 1; i < argc; ++i)
        out << QFile::decodeName(argv[i]);
    return out;
}

}  // namespace appshell
