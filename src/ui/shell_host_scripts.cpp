#include "ui/shell_host_scripts.h"

#include "app/host_channel.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

static void initPageHostResource() { Q_INIT_RESOURCE(page_host); }

namespace appshell {

namespace {

// The script world of the shell's side of window.shellHost, the only one with the transport.
constexpr quint32 kHostWorld = QWebEngineScript::ApplicationWorld;

QString resourceText(const QString& path)
{
    initPageHostResource();
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

}  // namespace

QString pageHostScriptSource()
{
    static const QString source = resourceText(QStringLiteral(":/appshell/page_host.js"));
    return source;
}

QString hostWorldScriptSource()
{
    static const QString source = [] {
        // qwebchannel.js goes inside the script's scope: nothing of it is left on the window.
        QString hostText = resourceText(QStringLiteral(":/appshell/host_world.js"));
        const QString marker = QStringLiteral("'use strict';");
        hostText.replace(hostText.indexOf(marker), marker.size(),
                         marker + QStringLiteral("\n") + resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")));
        return hostText;
    }();
    return source;
}

QWebChannel* attachShellHost(QWebEnginePage* page, HostChannel* channel)
{
    // window.shellHost in every frame, in the page's world; the channel to the shell only in a
    // world of the shell's own in the main frame, out of reach of every page's scripts.
    QWebEngineScript pageScript;
    pageScript.setName(QStringLiteral("shellHost"));
    pageScript.setSourceCode(pageHostScriptSource());
    pageScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
    pageScript.setWorldId(QWebEngineScript::MainWorld);
    pageScript.setRunsOnSubFrames(true);
    page->scripts().insert(pageScript);
    QWebEngineScript hostScript;
    hostScript.setName(QStringLiteral("shellHostChannel"));
    hostScript.setSourceCode(hostWorldScriptSource());
    hostScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
    hostScript.setWorldId(kHostWorld);
    hostScript.setRunsOnSubFrames(false);
    page->scripts().insert(hostScript);

    auto* webChannel = new QWebChannel(page);
    webChannel->registerObject(QStringLiteral("shellHost"), channel);
    page->setWebChannel(webChannel, kHostWorld);
    return webChannel;
}

}  // namespace appshell
