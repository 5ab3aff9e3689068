/*
 * Tests AppVariant's loading of a JSON variant file that holds a fixed project id and a named,
 * ordered set of dev servers. Any fault in the file or its fields falls back to production mode
 * with no project id or with fewer values. Each test writes a file into a temporary folder with
 * writeFile and calls loadFrom, then reads the accessors. Every load writes one log line that
 * names the resulting mode.
 */
#include "services/app_variant.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>

using namespace appshell;

namespace {
// Writes content to app_variant.json in dir, replacing any earlier file there, and returns its
// path. A failed open is recorded as a test failure, but the path is still returned.
QString writeFile(const QTemporaryDir& dir, const QByteArray& content)
{
    const QString path = dir.filePath("app_variant.json");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
}
}  // namespace

TEST(AppVariant, LoadsTheFileOrFallsBackToProductionWithoutAProject)
{
    // The rows show that unknown keys are ignored. A single non-string server value discards both
    // the servers and the project id, while a devServers that is not an object still lets a valid
    // project id through.
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        std::optional<QString> fixedProjectId;
        int devServers;
        const char* logLine;
    } cases[] = {
        {"project, no servers", R"({"fixedProjectId":"p1"})", QString("p1"), 0, "AppVariant [INF] Production mode"},
        {"dev servers", R"({"devServers":{"a":"http://x","b":"http://y"},"other":1})", std::nullopt, 2,
         "AppVariant [INF] DEV MODE — 2 servers"},
        {"number as a server", R"({"fixedProjectId":"p1","devServers":{"a":5}})", std::nullopt, 0,
         "AppVariant [INF] Production mode"},
        {"devServers not an object", R"({"fixedProjectId":"p2","devServers":[1]})", QString("p2"), 0,
         "AppVariant [INF] Production mode"},
        {"fixedProjectId not a string", R"({"fixedProjectId":7})", std::nullopt, 0, "AppVariant [INF] Production mode"},
        {"not JSON", "{nope", std::nullopt, 0, "AppVariant [INF] Production mode"},
        {"not an object", "[1,2]", std::nullopt, 0, "AppVariant [INF] Production mode"},
        {"missing file", nullptr, std::nullopt, 0, "AppVariant [INF] Production mode"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        // A null content gives a path to a file that is never created, which is the missing-file
        // case.
        const QString path = c.content ? writeFile(dir, c.content) : dir.filePath("missing.json");
        test::LogCapture log;
        AppVariant variant;
        variant.loadFrom(path);
        EXPECT_EQ(variant.fixedProjectId(), c.fixedProjectId) << c.name;
        EXPECT_EQ(variant.devServers().size(), c.devServers) << c.name;
        // isDevMode holds exactly when at least one dev server was loaded.
        EXPECT_EQ(variant.isDevMode(), c.devServers > 0) << c.name;
        EXPECT_EQ(log.bodies(), QStringList {QString::fromUtf8(c.logLine)}) << c.name;
    }
}

TEST(AppVariant, AFailedLoadKeepsTheDevServersItHad)
{
    QTemporaryDir dir;
    AppVariant variant;
    variant.loadFrom(writeFile(dir, R"({"devServers":{"main":"http://localhost:5173"}})"));
    ASSERT_EQ(variant.devServer("main"), QString("http://localhost:5173"));
    // Loading invalid content after a good load leaves the earlier servers in place.
    variant.loadFrom(writeFile(dir, "garbage"));
    EXPECT_EQ(variant.devServer("main"), QString("http://localhost:5173"));
    EXPECT_EQ(variant.devServer("other"), std::nullopt);
}

TEST(AppVariant, DevServersKeepTheOrderOfTheFile)
{
    QTemporaryDir dir;
    AppVariant variant;
    variant.loadFrom(writeFile(dir, R"({"devServers":{"zeta":"http://z:1","alpha":"http://a:2","mid":"http://m:3"}})"));
    // DevServers compares in insertion order, so this checks that the file's order is kept rather
    // than sorted.
    const AppVariant::DevServers expected {{"zeta", "http://z:1"}, {"alpha", "http://a:2"}, {"mid", "http://m:3"}};
    EXPECT_EQ(variant.devServers(), expected);
    EXPECT_EQ(variant.devServer("alpha"), QString("http://a:2"));
}
