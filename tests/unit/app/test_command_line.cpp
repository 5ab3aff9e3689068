// The three programs' command lines: help and version on stdout with 0, usage errors on stderr
// with 2, and what the shell takes as links.
#include "app/command_line.h"
#include "build_settings.h"
#include "support/test_support.h"

using namespace appshell;

namespace {

// A form for a program taking exactly one positional argument. It is used by the cases that go
// through parseCommandLine rather than the shell parser.
const CommandLineForm kLogs {
    .program = QStringLiteral("appshell-logs"),
    .synopsis = QStringLiteral("<folder>"),
    .description = QStringLiteral("Prints the lines."),
    .minArguments = 1,
    .maxArguments = 1,
};

// One row gives the arguments and which parser reads them. It also gives the expected exit code,
// the beginnings of stdout and stderr, and the positional arguments kept.
struct Case {
    const char* name;
    QStringList arguments;
    bool shell;                   // parseShellCommandLine, else kLogs
    std::optional<int> exitCode;  // nullopt: the program runs
    const char* outputStart;      // stdout begins with this ("" when nothing is printed)
    const char* errorStart;       // stderr begins with this
    // Empty by default, so rows that exit need not set it. It is compared only when exitCode is
    // nullopt.
    QStringList positional = {};
};

// Built from data() and size(), so the expected text holds exactly the version's characters.
const QString kVersion = QString::fromUtf8(appshell::build::version.data(), qsizetype(appshell::build::version.size()));

// "--" ends the options, so the link after it is positional. "-h" after a link still prints help
// and exits 0. A lone "-" is an argument, not an option. Two arguments against kLogs' maximum of
// one give exit 2.
const Case kCases[] = {
    {"ShellPlain", {}, true, std::nullopt, "", ""},
    {"ShellLink", {"appshell://open/item?id=7"}, true, std::nullopt, "", "", {"appshell://open/item?id=7"}},
    {"ShellLinkAfterDashes", {"--", "appshell://x"}, true, std::nullopt, "", "", {"appshell://x"}},
    {"ShellHelp", {"--help"}, true, 0, "usage: appshell [URL...]\n", ""},
    {"ShellShortHelp", {"appshell://x", "-h"}, true, 0, "usage: appshell [URL...]\n", ""},
    {"ShellVersion", {"--version"}, true, 0, "appshell ", ""},
    {"ShellUnknownOption", {"--frobnicate"}, true, 2, "", "appshell: unknown option '--frobnicate'\nusage: appshell"},
    {"ShellNotAUrl", {"open/item"}, true, 2, "", "appshell: 'open/item' is not a URL\nusage: appshell"},
    {"LogsHelp",
     {"--help"},
     false,
     0,
     "usage: appshell-logs <folder>\n       appshell-logs --help | --version\nPrints",
     ""},
    {"LogsVersion", {"-v"}, false, 0, "appshell-logs ", ""},
    {"LogsMissing", {}, false, 2, "", "appshell-logs: missing argument\nusage: appshell-logs <folder>"},
    {"LogsTooMany", {"a", "b"}, false, 2, "", "appshell-logs: too many arguments\n"},
    {"LogsOne", {"a"}, false, std::nullopt, "", "", {"a"}},
    {"LogsDashIsAnArgument", {"-"}, false, std::nullopt, "", "", {"-"}},
};

class CommandLineCases : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineCases, ExitsPrintsAndKeeps)
{
    const Case& c = GetParam();
    // c.shell picks the shell parser. Otherwise the generic parser reads the arguments against
    // kLogs.
    const CommandLine line = c.shell ? parseShellCommandLine(c.arguments) : parseCommandLine(c.arguments, kLogs);
    EXPECT_EQ(line.exitCode, c.exitCode);
    const QString output = QString::fromUtf8(c.outputStart);
    const QString error = QString::fromUtf8(c.errorStart);
    // Only a prefix is compared, via left(size), so a row need not spell out the full usage text.
    // For example, ShellVersion checks just "appshell ".
    EXPECT_EQ(line.output.left(output.size()), output) << line.output.toStdString();
    EXPECT_EQ(line.error.left(error.size()), error) << line.error.toStdString();
    // An empty expected start matches any output as a prefix, so in that case the whole stream
    // must be empty.
    if (!*c.outputStart) {
        EXPECT_TRUE(line.output.isEmpty()) << line.output.toStdString();
    }
    if (!*c.errorStart) {
        EXPECT_TRUE(line.error.isEmpty()) << line.error.toStdString();
    }
    // Positional arguments are checked only when the program runs, since an exiting command line
    // keeps none worth comparing.
    if (!c.exitCode) {
        EXPECT_EQ(line.arguments, c.positional);
    }
}

// The fourth argument names each instantiated test after its row, so row names must be unique and
// valid gtest names.
INSTANTIATE_TEST_SUITE_P(All, CommandLineCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CommandLine, VersionNamesVersionAndBuild)
{
    // The whole version line is "appshell", the version, then the build number in parentheses
    // after "build", ending in a newline.
    EXPECT_EQ(
        parseShellCommandLine({QStringLiteral("--version")}).output,
        QStringLiteral("appshell ") + kVersion + QStringLiteral(" (build ")
            + QString::fromUtf8(appshell::build::buildNumber.data(), qsizetype(appshell::build::buildNumber.size()))
            + QStringLiteral(")\n"));
}

}  // namespace
