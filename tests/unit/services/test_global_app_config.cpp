/*
 * Tests parseGlobalAppConfig, which maps a JSON object to GlobalAppConfig and its SDK entries, and
 * the AppParams helpers that build query parameters from AppParamSources and merge them into a
 * URL. Parsing fills defaults for absent SDK fields, derives missing ids and ignores unknown keys,
 * but throws TypeError for a known field of the wrong type. buildAppParams gives a fixed order and
 * skips empty or failing sources. appendAppParams logs an error and returns its input when the URL
 * does not parse.
 */
#include "common/errors.h"
#include "services/global_app_config.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace appshell;

namespace {
Json doc(const char* text) { return Json::parse(text); }
}  // namespace

TEST(GlobalAppConfig, MapsEntriesWithDefaultsInDocumentOrder)
{
    const GlobalAppConfig config = parseGlobalAppConfig(doc(R"({
        "id": "cfg", "base_api_urls": ["https://api"], "base_cdn_urls": null, "extra": {"x": 1},
        "all_flutter_sdks": [
          {"id": "main", "local_path": "sdks/main-web", "main_file": "app/start.html",
           "remote_path": "/b/main.zip", "remote_cdn_url": "https://cdn.example"},
          {"local_path": "sdks/second"}
        ]})"));
    // A null base_cdn_urls and the unknown "extra" key are accepted, and both SDK entries keep
    // their document order.
    ASSERT_EQ(config.sdks.size(), 2u);
    const SdkEntry& first = config.sdks[0];
    EXPECT_EQ(first.id, "main");
    EXPECT_EQ(first.mainFile, "app/start.html");
    EXPECT_EQ(first.downloadUrl(), "https://cdn.example/b/main.zip");
    // folderName is the last segment of local_path, "main-web" from "sdks/main-web".
    EXPECT_EQ(first.folderName(), "main-web");
    const SdkEntry& second = config.sdks[1];
    EXPECT_EQ(second.id, "second");
    // With no main_file the default is index.html, and with no id the id comes from the last
    // segment of local_path.
    EXPECT_EQ(second.mainFile, "index.html");
    EXPECT_EQ(second.remotePath, "");
    EXPECT_EQ(second.remoteCdnUrl, "");
    // defaultSdk gives the first entry, and sdkById matches ids case-sensitively.
    EXPECT_EQ(config.defaultSdk()->id, "main");
    EXPECT_EQ(config.sdkById("second")->localPath, "sdks/second");
    EXPECT_FALSE(config.sdkById("Second").has_value());
}

TEST(GlobalAppConfig, IdRule)
{
    struct Row {
        const char* sdk;
        const char* id;
    };
    // The rows show the rule. A present string id wins even if empty, and a null id counts as
    // absent. Otherwise the id is the last segment of local_path; if that is empty, as with a
    // trailing slash, an explicit main_file is used, and failing that the id is empty.
    const Row rows[] = {
        {R"({"id": "", "local_path": "a/b"})", ""},  // a present id is kept, even empty
        {R"({"id": null, "local_path": "a/b"})", "b"},
        {R"({"local_path": "bundle"})", "bundle"},
        {R"({"local_path": "a/b/", "main_file": "web/index.html"})", "web/index.html"},
        {R"({"local_path": "a/b/"})", ""},  // the default main file does not count
        {R"({"main_file": "x/y.html"})", "x/y.html"},
        {R"({})", ""},
    };
    for (const Row& row : rows) {
        // Each row becomes the only entry of all_flutter_sdks.
        const Json document = {{"all_flutter_sdks", Json::array({Json::parse(row.sdk)})}};
        EXPECT_EQ(parseGlobalAppConfig(document).sdks.at(0).id, row.id) << row.sdk;
    }
}

TEST(GlobalAppConfig, TypeRules)
{
    struct Row {
        const char* document;
        bool valid;
        size_t sdks;
    };
    // Null or non-list values for the top-level fields are ignored. A list holding a non-string, a
    // non-string id, an all_flutter_sdks that is not a list of objects, or any SDK field of the
    // wrong type throws TypeError. A null SDK id and unknown SDK keys are fine.
    const Row rows[] = {
        {R"({})", true, 0},
        {R"({"all_flutter_sdks": null})", true, 0},
        {R"({"id": null, "base_api_urls": 5, "base_cdn_urls": "x"})", true, 0},  // non-lists are ignored
        {R"({"base_api_urls": {"a": 1}})", true, 0},
        {R"({"id": 7})", false, 0},
        {R"({"id": ["x"]})", false, 0},
        {R"({"base_api_urls": ["a", 1]})", false, 0},
        {R"({"base_cdn_urls": [null]})", false, 0},
        {R"({"all_flutter_sdks": {"id": "a"}})", false, 0},
        {R"({"all_flutter_sdks": "a"})", false, 0},
        {R"({"all_flutter_sdks": ["a"]})", false, 0},
        {R"({"all_flutter_sdks": [null]})", false, 0},
        {R"({"all_flutter_sdks": [{"id": 1}]})", false, 0},
        {R"({"all_flutter_sdks": [{"local_path": true}]})", false, 0},
        {R"({"all_flutter_sdks": [{"main_file": {}}]})", false, 0},
        {R"({"all_flutter_sdks": [{"remote_path": 2.5}]})", false, 0},
        {R"({"all_flutter_sdks": [{"remote_cdn_url": []}]})", false, 0},
        {R"({"all_flutter_sdks": [{"id": "a", "other": 5}, {"id": null}]})", true, 2},
    };
    for (const Row& row : rows) {
        if (row.valid)
            EXPECT_EQ(parseGlobalAppConfig(doc(row.document)).sdks.size(), row.sdks) << row.document;
        else
            EXPECT_THROW(parseGlobalAppConfig(doc(row.document)), TypeError) << row.document;
    }
    // A top-level array instead of an object is also a TypeError.
    EXPECT_THROW(parseGlobalAppConfig(Json::array()), TypeError);
}

TEST(AppParams, BuiltInOrderWithoutEmptyValues)
{
    AppParamSources sources;
    // The third Package field is empty, so it gives no entry; the projectId with a space is kept.
    sources.packageInfo = [] { return AppParamSources::Package {"dev.app", "1.2.0", ""}; };
    sources.projectId = QStringLiteral("proj 1");
    sources.platform = QStringLiteral("linux");
    sources.osVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm); kernel 6.1.0");
    const AppParams params = buildAppParams(sources);
    const AppParams expected {{"bundleId", "dev.app"},
                              {"appVersion", "1.2.0"},
                              {"projectId", "proj 1"},
                              {"platform", "linux"},
                              {"osVersion", "Debian GNU/Linux 12 (bookworm); kernel 6.1.0"}};
    EXPECT_EQ(params, expected);
    // Values are form-encoded: a space becomes +, and "/", "(", ")" and ";" are percent-encoded.
    EXPECT_EQ(appendAppParams("https://m1.example/pub-json-data/doc", params),
              "https://m1.example/pub-json-data/doc?bundleId=dev.app&appVersion=1.2.0&projectId=proj+1"
              "&platform=linux&osVersion=Debian+GNU%2FLinux+12+%28bookworm%29%3B+kernel+6.1.0");
}

TEST(AppParams, FailingPackageInfoIsLoggedAndLeftOut)
{
    test::LogCapture log;
    AppParamSources sources;
    sources.packageInfo = []() -> AppParamSources::Package { throw IoError("no package"); };
    sources.platform = QStringLiteral("linux");
    // A throwing packageInfo drops its entries and logs the error; unset sources such as projectId
    // and osVersion give nothing.
    EXPECT_EQ(buildAppParams(sources), (AppParams {{"platform", "linux"}}));
    EXPECT_TRUE(log.containsBody("App [ERR] GlobalStateService: read package info: no package"))
        << log.lines().join("\n").toStdString();
}

TEST(AppParams, MergeIntoExistingQuery)
{
    const AppParams params {{"platform", "linux"}, {"x y", "ä&=+~"}};
    // Empty params return the URL unchanged, without an added "?".
    EXPECT_EQ(appendAppParams("https://h/p", {}), "https://h/p");
    // An existing key is replaced where it stands (platform=web becomes linux), and new keys are
    // appended in order. The fragment stays last, ä is percent-encoded as UTF-8, and ~ is left as
    // is.
    EXPECT_EQ(appendAppParams("https://h/p?a=1&platform=web&b=2#frag", params),
              "https://h/p?a=1&platform=linux&b=2&x+y=%C3%A4%26%3D%2B~#frag");
    // The existing query is kept as written; only the new pair is encoded.
    EXPECT_EQ(appendAppParams("https://h/p?q=a+b%21", {{"k", "v"}}), "https://h/p?q=a+b%21&k=v");
}

TEST(AppParams, UnparsableUrlIsLoggedAndKept)
{
    test::LogCapture log;
    // A space in the host and a port above 65535 make this URL unparsable.
    const QString bad = QStringLiteral("https://exa mple.com:99999/x");
    EXPECT_EQ(appendAppParams(bad, {{"platform", "linux"}}), bad);
    ASSERT_EQ(log.bodies().size(), 1);
    // Only the prefix is checked; the parser's own reason follows it.
    EXPECT_TRUE(log.bodies()[0].startsWith("App [ERR] GlobalStateService: append app params to " + bad + ": "))
        << log.lines().join("\n").toStdString();
}
