#include "bridge/app_bridge.h"

#include "common/errors.h"

namespace appshell {

AppBridge::AppBridge(ScriptRunner runScript, Callbacks callbacks, QObject* parent)
    : QObject(parent), m_runScript(std::move(runScript)), m_callbacks(std::move(callbacks)),
      m_listeners(new QObject(this))
{
}

void AppBridge::retire()
{
    if (m_retired)
        return;
    m_retired = true;
    delete m_listeners;
    m_listeners = nullptr;
}

const AppBridge::Callbacks& AppBridge::callbacks() const
{
    // The callbacks themselves stay: retire() may run inside one of them.
    static const Callbacks none;
    return m_retired ? none : m_callbacks;
}

QString AppBridge::pushScript(const Json& message)
{
    // The message goes in as JSON, so quotes and line breaks inside its texts reach the page
    // intact; the page may not have defined its receiver yet, hence the postMessage fallback.
    const QString json = dumpJsonQ(message);
    return QStringLiteral("        if (window.") + QStringLiteral("SdkReceiveMessage")
           + QStringLiteral(") {\n          window.") + QStringLiteral("SdkReceiveMessage") + QStringLiteral("(") + json
           + QStringLiteral(");\n        } else {\n          window.postMessage(") + json
           + QStringLiteral(", '*');\n        }\n      ");
}

QCoro::Task<> AppBridge::pushToPage(Json message)
{
    // A retired bridge's page is gone; a script run now would land in whatever page came next.
    if (m_retired)
        throw StateError("The web view is gone");
    if (m_pushTap)
        m_pushTap(message);
    if (!m_runScript)
        co_return;
    // Copy the runner: the bridge may go away with its view while the script runs.
    ScriptRunner run = m_runScript;
    co_await run(pushScript(message));
}

}  // namespace appshell
