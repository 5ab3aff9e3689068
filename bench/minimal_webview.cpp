// The comparison program: a bare QWebEngineView that loads one URL and prints, on stdout, the
// milliseconds from process start until the page set its title to "READY".
#include <QApplication>
#include <QElapsedTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdio>

int main(int argc, char** argv)
{
    // Started before the application object exists, so every printed time includes Qt's start-up.
    QElapsedTimer clock;
    clock.start();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Progress times go to stderr so stdout holds only READY lines.
    std::fprintf(stderr, "app made %lld\n", static_cast<long long>(clock.elapsed()));
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal_webview <url>\n");
        return 2;
    }
    QWebEngineView view;
    view.resize(1280, 800);
    // Prints on each title change containing READY, not only the first.
    QObject::connect(view.page(), &QWebEnginePage::titleChanged, [&](const QString& title) {
        if (title.contains(QLatin1String("READY"))) {
            std::printf("READY %lld\n", static_cast<long long>(clock.elapsed()));
            std::fflush(stdout);
        }
    });
    std::fprintf(stderr, "view made %lld\n", static_cast<long long>(clock.elapsed()));
    QObject::connect(view.page(), &QWebEnginePage::loadStarted,
                     [&] { std::fprintf(stderr, "loadStarted %lld\n", static_cast<long long>(clock.elapsed())); });
    QObject::connect(view.page(), &QWebEnginePage::loadFinished, [&](bool ok) {
        std::fprintf(stderr, "loadFinished %d %lld\n", int(ok), static_cast<long long>(clock.elapsed()));
    });
    // The URL argument is decoded with the local 8-bit encoding; loading begins before the view is
    // shown.
    view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    view.show();
    return app.exec();
}
