/*
 * Keeps the latest link whose scheme is registered, stamped with a UTC arrival time, and passes
 * each one to an optional listener. ensureStarted runs the source start once; any caller arriving
 * while it runs waits for the started signal instead of starting it again. openInBrowser forwards
 * the URL to the native channel.
 */
#include "services/app_links.h"

#include "common/errors.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/signal_wait.h"
#include "common/url_text.h"
#include "platform/method_channels.h"

#include <QPointer>

namespace appshell {

namespace {
const Logger kLog("AppLinks");
}  // namespace

AppLinks::AppLinks(QStringList schemes, MethodChannels& channels, Clock clock)
    : m_schemes(std::move(schemes)), m_channels(channels), m_clock(std::move(clock))
{
    // The default clock is the current UTC time, so arrival times work without an injected clock.
    if (!m_clock)
        m_clock = [] { return QDateTime::currentDateTimeUtc(); };
}

void AppLinks::setSource(SourceStart start) { m_start = std::move(start); }

QCoro::Task<> AppLinks::ensureStarted()
{
    if (m_startState == StartState::done)
        co_return;
    if (m_startState == StartState::running) {
        co_await nextSignal(this, &AppLinks::started);
        co_return;
    }
    m_startState = StartState::running;
    QPointer<AppLinks> self(this);
    std::exception_ptr failure;
    if (m_start) {
        try {
            QCoro::Task<> starting = m_start();
            co_await std::move(starting);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The object may be destroyed while the start is awaited; no member is touched after that.
    if (!self)
        co_return;
    // A source that failed to start delivers what it can; the links that do arrive are kept.
    if (failure)
        kLog.warn(QStringLiteral("The link source did not start: ") + errorTextQ(failure));
    // The state becomes done even after a failure, so later calls return at once and never retry
    // the start.
    m_startState = StartState::done;
    Q_EMIT started();
}

void AppLinks::receive(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    // The scheme is lower-cased before the lookup, so "MyApp:open" matches only if m_schemes holds
    // "myapp".
    if (!parsed.isValid() || scheme.isEmpty() || !m_schemes.contains(scheme)) {
        kLog.warn(QStringLiteral("Link ignored, its scheme is not registered: ") + urlForLog(url));
        return;
    }
    // A new link replaces any earlier one that was not taken.
    m_link = Link {url, m_clock().toUTC().toString(Qt::ISODateWithMs)};
    kLog.info(QStringLiteral("Link received: ") + urlForLog(url));
    if (m_listener)
        m_listener(url);
}

// Returns the stored link and leaves both fields nullopt.
AppLinks::Link AppLinks::take() { return std::exchange(m_link, Link {}); }

void AppLinks::setLinkListener(LinkListener listener) { m_listener = std::move(listener); }

QCoro::Task<bool> AppLinks::openInBrowser(QUrl url)
{
    try {
        Json argument = Json::object();
        argument["url"] = toStd(url.toString(QUrl::FullyEncoded));
        QCoro::Task<Json> invoking = m_channels.invoke(kAppLinksChannel, "openInBrowser", std::move(argument));
        const Json answer = co_await std::move(invoking);
        // A null or non-boolean answer counts as false.
        co_return answer.is_boolean() && answer.get<bool>();
    } catch (...) {
        kLog.error(QStringLiteral("openInBrowser failed"), std::current_exception());
        co_return false;
    }
}

}  // namespace appshell
