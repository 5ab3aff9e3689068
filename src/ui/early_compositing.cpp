#include "ui/early_compositing.h"

#include "app/browser_switches.h"
#include "app/compositing.h"
#include "common/settings.h"

#include <QString>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>

namespace appshell {

std::optional<bool> xServerDirectRendering()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return std::nullopt;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return std::nullopt;
    }
    // All questions go out before the first answer is read: one round trip.
    static constexpr const char* kExtensions[] = {"DRI3", "DRI2", "NV-GLX"};
    std::vector<xcb_query_extension_cookie_t> cookies;
    for (const char* name : kExtensions)
        cookies.push_back(xcb_query_extension(connection, uint16_t(qstrlen(name)), name));
    bool present = false;
    bool answered = true;
    for (const xcb_query_extension_cookie_t& cookie : cookies) {
        xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
        answered = answered && reply;
        present = present || (reply && reply->present);
        std::free(reply);
    }
    xcb_disconnect(connection);
    if (!answered && !present)
        return std::nullopt;
    return present;
}

EarlyCompositing prepareCompositing()
{
    EarlyCompositing early;
    early.directRendering = xServerDirectRendering();
    if (qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        return early;
    // The facts the browser environment decides with later, as far as they are known now: the
    // switches Chromium will keep and the X server's answer. The platform is taken to be X: the
    // setting below reaches Qt's X platform only, and on X the later decision comes out the same.
    CompositingFacts facts;
    facts.setting = qEnvironmentVariable("APPSHELL_COMPOSITING");
    facts.chromiumFlags =
        filterBrowserSwitches(qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS"),
                              qEnvironmentVariable("QTWEBENGINE_REMOTE_DEBUGGING"), settings::devToolsEnabled())
            .chromiumFlags;
    facts.platform = QStringLiteral("xcb");
    facts.directRendering = early.directRendering;
    if (chooseCompositing(facts).mode != Compositing::software)
        return early;
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    early.openGlOff = true;
    return early;
}

namespace {
QtMessageHandler previousHandler = nullptr;

void dropOpenGlOffWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg
        && (message.startsWith(QLatin1String("QXcbIntegration: Cannot create platform OpenGL context"))
            || message.trimmed() == QLatin1String("No suitable graphics backend found")))
        return;
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}
}  // namespace

QuietOpenGlOff::QuietOpenGlOff(bool active) : m_active(active)
{
    if (m_active)
        previousHandler = qInstallMessageHandler(dropOpenGlOffWarning);
}

QuietOpenGlOff::~QuietOpenGlOff()
{
    if (m_active)
        qInstallMessageHandler(previousHandler);
}

}  // namespace appshell
