#include "ui/page_script.h"

#include "common/errors.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <memory>

namespace appshell {

namespace {

enum class Settled { ran, pageGone, timedOut };

// Whichever of the script's callback, the page's end and the limit comes first settles the
// wait; the others find it settled. The callback may outlive the coroutine (the page keeps it
// until the renderer answers), hence shared.
struct Wait {
    QPromise<Settled> promise;
    bool settled = false;

    void settle(Settled how)
    {
        if (settled)
            return;
        settled = true;
        promise.addResult(how);
        promise.finish();
    }
};

}  // namespace

QCoro::Task<> runPageScript(QPointer<QWebEnginePage> page, QString script, std::chrono::milliseconds limit)
{
    if (!page)
        throw StateError("The web view is gone");
    auto wait = std::make_shared<Wait>();
    wait->promise.start();
    QFuture<Settled> settled = wait->promise.future();
    // Not the page: connections made with it as their context would go with it, unfired. Not a
    // signal of the page awaited through QCoro either: QCoro resumes through a queued call to
    // the object it watches, which Qt drops when that object is being destroyed.
    QObject watcher;
    QObject::connect(page, &QObject::destroyed, &watcher, [wait] { wait->settle(Settled::pageGone); });
    QTimer limiter;
    limiter.setSingleShot(true);
    QObject::connect(&limiter, &QTimer::timeout, &watcher, [wait] { wait->settle(Settled::timedOut); });
    limiter.start(limit);
    page->runJavaScript(script, QWebEngineScript::MainWorld, [wait](const QVariant&) { wait->settle(Settled::ran); });
    // QCoro watches the future through a watcher of its own, alive until this resumes.
    const Settled how = co_await settled;
    if (how == Settled::pageGone)
        throw StateError("The web view went away before the script ran");
    if (how == Settled::timedOut)
        throw StateError("The page did not run the script within " + std::to_string(limit.count()) + " ms");
}

}  // namespace appshell
