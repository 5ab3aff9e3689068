// The main web view in a real browser (under Xvfb): the page that the boot loads while the view
// is still on its first about:blank must count as loaded, or its READY timer never starts.
#include "app/core_startup.h"
#include "support/test_support.h"
#include "ui/browser_environment.h"
#include "ui/web_view_host.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

using namespace appshell;
using namespace appshell::test;

namespace {

class FakeShell : public WebViewShell {
public:
    bool onScreen() const override { return true; }
    void showError(const QString& message) override { errors << message; }
    void pageStarting() override {}
    void pageReady() override {}
    void setBackgroundColor(const QColor&) override {}
    std::optional<GlobalAppConfig> config() const override { return std::nullopt; }
    QStringList errors;
};

QString g_pageFolder;

}  // namespace

TEST(WebViewHost, APageLoadedRightAfterTheViewIsMadeCountsAsLoaded)
{
    ASSERT_TRUE(run(BrowserEnvironment::instance().create()));
    FakeShell shell;
    WebViewHost host(shell);
    host.setHandlerServices(productionHandlerServices());
    QWidget window;
    window.resize(400, 300);
    window.show();
    QWebEngineView* view = host.createView(&window);
    ASSERT_NE(view, nullptr);
    bool blankStarted = false;
    QObject::connect(view->page(), &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus && info.url() == QUrl(QStringLiteral("about:blank")))
            blankStarted = true;
    });
    ASSERT_TRUE(spinUntil([&] { return blankStarted; }, 20000));

    // The boot asks for the page while the view's first load is still under way.
    SdkEntry entry;
    entry.id = QStringLiteral("page");
    entry.localPath = QStringLiteral("static-sdk-assets/page");
    host.loadSdk(entry);

    EXPECT_TRUE(spinUntil([&] { return host.pageLoaded(); }, 20000)) << "the page never counted as loaded";
    EXPECT_TRUE(shell.errors.isEmpty()) << shell.errors.join(u'|').toStdString();
}

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    g_pageFolder = home.filePath(QStringLiteral("pages"));
    QDir().mkpath(g_pageFolder);
    QFile page(g_pageFolder + QStringLiteral("/index.html"));
    page.open(QIODevice::WriteOnly);
    page.write("<!doctype html><title>page</title><p>page</p>");
    page.close();
    WebViewHost::setLocalServer({
        [] { return std::optional<QString>(QStringLiteral("file://")); },
        [](const QString&, const QString& file) {
            return std::optional<QString>(QUrl::fromLocalFile(g_pageFolder + u'/' + file).toString());
        },
    });
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
