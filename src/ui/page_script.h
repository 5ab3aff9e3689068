// Running a script in a web page and awaiting its end, with a bound.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <chrono>

class QWebEnginePage;

namespace appshell {

// How long a script pushed into the page may wait for the renderer. A page busy for longer is
// not coming back soon, and a push that waits for ever holds its caller (and the bridge the
// caller belongs to) for ever. The same bound as a page's call without a connection.
inline constexpr std::chrono::milliseconds kPageScriptLimit {10'000};

// Runs `script` in the main world of `page` and completes when the page has answered it (a
// script that throws in the page counts as run: the page's own console reports it). Throws
// StateError when the page is gone already, goes away unanswered, or has not answered within
// `limit`. Ends in every case: the page's answer, its destruction and the limit each settle the
// wait, and the waiting coroutine resumes from the event loop, never from inside the page's
// destructor. (A page that goes with scripts pending answers them on its way out, without a
// value; those count as run, as they always have.)
QCoro::Task<> runPageScript(QPointer<QWebEnginePage> page, QString script,
                            std::chrono::milliseconds limit = kPageScriptLimit);

}  // namespace appshell
