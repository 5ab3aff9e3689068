#include "ui/shell_window.h"

#include "common/allocator.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/signal_wait.h"
#include "diagnostics/log_store.h"
#include "diagnostics/task.h"
#include "services/app_links.h"
#include "ui/browser_environment.h"
#include "ui/dev_tools.h"
#include "ui/error_view.h"
#include "ui/loading_overlay.h"
#include "ui/native_channels.h"
#include "ui/shell_theme.h"

#include <QGuiApplication>
#include <QPainter>
#include <QTimer>
#include <QWebEngineView>
#include <functional>
#include <utility>

namespace appshell {

namespace {

const Logger kLog("AppShell");

// The bottom layer: the page's navColor, else the theme's background.
class Stage : public QWidget {
public:
    explicit Stage(QWidget* parent) : QWidget(parent) {}
    std::optional<QColor> colour;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), colour.value_or(ShellTheme::shell().background));
        if (painted)
            std::exchange(painted, {})();
    }

public:
    std::function<void()> painted;
};

// How long the boot lets the window show its first frame before Chromium starts: a display that
// never shows the window must not hold the start.
constexpr std::chrono::milliseconds kFirstFrameWait {250};

}  // namespace

ShellWindow::ShellWindow(ShellWindowServices services, QWidget* parent)
    : QMainWindow(parent), m_services(services), m_boot(*this, services.boot)
{
    setWindowTitle(QString());
    setPalette(ShellTheme::shell().palette());
    resize(1280, 800);
    auto* stage = new Stage(this);
    stage->painted = [this] {
        kLog.debug(QStringLiteral("First frame on screen"));
        m_painted = true;
        Q_EMIT firstFramePainted();
    };
    m_stage = stage;
    setCentralWidget(m_stage);
    m_host = std::make_unique<WebViewHost>(static_cast<WebViewShell&>(*this), WebViewHost::Collaborators {
                                                                                  .browser = services.browser,
                                                                                  .localServer = services.localServer,
                                                                                  .variant = services.variant,
                                                                              });
    m_channels = std::make_unique<NativeChannels>(this, services.channels, services.screenSaver, services.diskSpace);
    m_channels->install();
    // New app links go to the page while it is live; before that they wait for GET_APP_LINK.
    m_services.appLinks.setLinkListener([this](const QString& url) { m_host->deliverAppLink(url); });
    if (settings::devToolsEnabled())
        m_devTools = new DevTools(this, [this]() -> QWebEnginePage* {
            QWebEngineView* view = m_host->view();
            return view ? view->page() : nullptr;
        });
    render();
}

ShellWindow::~ShellWindow()
{
    m_services.appLinks.setLinkListener({});
    m_mounted = false;
    m_host->destroyView();
}

void ShellWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    m_mounted = true;
    if (!m_booted) {
        m_booted = true;
        startDetached(m_boot.boot());
    }
}

void ShellWindow::closeEvent(QCloseEvent* event)
{
    m_mounted = false;
    QMainWindow::closeEvent(event);
}

void ShellWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    layoutLayers();
}

void ShellWindow::raiseAndActivate(const QString& activationToken)
{
    // On Wayland the compositor lets a window take the focus only with the token of the launch
    // that asked; the platform plugin reads it from the environment when the window activates
    // (xdg-activation; a compositor without it leaves the window where it is).
    if (!activationToken.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    // Whether a token came along is what decides if a Wayland window may come forward.
    kLog.info(QStringLiteral("Window brought forward (") + QGuiApplication::platformName()
              + (activationToken.isEmpty() ? QStringLiteral(", no activation token)")
                                           : QStringLiteral(", activation token given)")));
    // Before start-up has shown it there is nothing to raise: it comes up in front anyway.
    if (!isVisible())
        return;
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void ShellWindow::setHandlerServices(HandlerServices services) { m_host->setHandlerServices(std::move(services)); }

void ShellWindow::setServicesReady(bool ready)
{
    m_servicesReady = ready;
    render();
}

bool ShellWindow::onScreen() const { return m_mounted; }

void ShellWindow::resetForBoot()
{
    m_host->resetForBoot();
    m_phase = ShellPhase::loadingConfig;
    m_shellMessage.reset();
    m_overlayFinished = false;
    render();
}

void ShellWindow::setPhase(ShellPhase phase)
{
    m_phase = phase;
    render();
}

void ShellWindow::showError(const QString& message)
{
    m_phase = ShellPhase::error;
    m_shellMessage = message;
    render();
}

QCoro::Task<bool> ShellWindow::createBrowserEnvironment()
{
    // Chromium's start holds the event loop for a few hundred milliseconds: the window (the
    // loading overlay's surface; its logo and bar fade in after) goes on screen before it, not
    // after.
    if (!m_painted && !m_services.browser.exists()) {
        QPointer<ShellWindow> self(this);
        co_await nextSignal(this, &ShellWindow::firstFramePainted, kFirstFrameWait);
        if (!self)
            co_return false;
    }
    co_return co_await m_services.browser.create();
}

void ShellWindow::showWebView()
{
    if (m_showWebView)
        return;
    m_showWebView = true;
    render();
}

void ShellWindow::loadSdk(const SdkEntry& entry) { m_host->loadSdk(entry); }

void ShellWindow::pageStarting()
{
    // A fresh overlay covers the next page until it, too, sends READY.
    if (m_overlayFinished || (m_overlay && m_overlay->exiting())) {
        if (m_overlay)
            m_overlay->deleteLater();
        m_overlay = nullptr;
    }
    m_overlayFinished = false;
    m_phase = ShellPhase::running;
    render();
}

void ShellWindow::pageReady()
{
    render();
    // Start-up's garbage (the bundle check, the page's first answers) is free by now; without a
    // trim the heap keeps it for as long as the shell runs.
    QTimer::singleShot(1000, this, [] { allocator::releaseFreeMemory(); });
}

void ShellWindow::setBackgroundColor(const QColor& colour)
{
    static_cast<Stage*>(m_stage)->colour = colour;
    m_stage->update();
    render();
}

std::optional<GlobalAppConfig> ShellWindow::config() const { return m_services.boot.config(); }

void ShellWindow::render()
{
    const bool error = m_phase == ShellPhase::error;

    if (!error && m_showWebView) {
        if (!m_host->view() && m_services.browser.exists())
            m_host->createView(m_stage);
        if (QWebEngineView* view = m_host->view())
            view->show();
    } else if (m_host->view()) {
        m_host->destroyView();
    }

    if (!error && !m_overlayFinished) {
        if (!m_overlay) {
            m_overlay = new LoadingOverlay(shareLogs(), m_stage);
            connect(m_overlay, &LoadingOverlay::finished, this, [this] {
                if (!m_mounted)
                    return;
                m_overlayFinished = true;
                render();
            });
        }
        m_overlay->setServicesReady(m_servicesReady);
        m_overlay->setReady(m_host->readyReceived());
        m_overlay->show();
        m_overlay->raise();
    } else if (m_overlay) {
        m_overlay->deleteLater();
        m_overlay = nullptr;
    }

    if (error) {
        if (!m_errorView) {
            m_errorView = new ErrorView(shareLogs(), m_stage);
            connect(m_errorView, &ErrorView::retryRequested, this, [this] { startDetached(m_boot.retry()); });
        }
        m_errorView->setMessage(m_shellMessage.value_or(QString()));
        m_errorView->show();
        m_errorView->raise();
        m_errorView->findChild<QWidget*>(QStringLiteral("tryAgainButton"))->setFocus();
    } else if (m_errorView) {
        m_errorView->deleteLater();
        m_errorView = nullptr;
    }
    layoutLayers();
}

ShareLogsButton::ShareFunction ShellWindow::shareLogs() const
{
    return [&logs = m_services.logs, &launcher = m_services.urlLauncher] { return logs.shareLogs(launcher); };
}

void ShellWindow::layoutLayers()
{
    const QRect area = m_stage->rect();
    if (QWebEngineView* view = m_host->view())
        view->setGeometry(area);
    if (m_overlay)
        m_overlay->setGeometry(area);
    if (m_errorView)
        m_errorView->setGeometry(area);
}

}  // namespace appshell
