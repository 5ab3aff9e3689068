#include "bridge/app_bridge.h"

namespace appshell {

AppBridge::AppBridge(ScriptRunner runScript, Callbacks callbacks, QObject* parent)
    : QObject(parent), m_runScript(std::move(runScript)), m_callbacks(std::move(callbacks))
{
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
    if (m_pushTap)
        m_pushTap(message);
    if (!m_runScript)
        co_return;
    // Copy the runner: the bridge may go away with its view while the script runs.
    ScriptRunner run = m_runScript;
    co_await run(pushScript(message));
}

}  // namespace appshell
