// Feeds arbitrary bytes to the bridge: as a message object to the decoder, and as an argument
// list (and as a single text argument) to the dispatcher. Any crash, sanitizer report, escaped
// non-application exception, encode/decode mismatch or call that does not finish is a finding.
// Data goes to a temporary folder; actions that run programs are not dispatched.
#include "app/core_services.h"
#include "bridge/app_bridge.h"
#include "bridge/bridge_message.h"
#include "bridge/dispatcher.h"
#include "bridge/handler_context.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/settings.h"
#include "diagnostics/log_store.h"
#include "platform/desktop_notifications.h"
#include "platform/device_platform.h"
#include "platform/disk_space.h"
#include "platform/in_app_review.h"
#include "platform/method_channels.h"
#include "platform/push_distributor.h"
#include "platform/save_dialog.h"
#include "platform/screen_saver.h"
#include "platform/system_ui.h"
#include "platform/url_launcher.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "services/push_notif.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

using namespace appshell;

namespace {
// Never hands a URL to the desktop.
class RefusingLauncher final : public UrlLauncher {
public:
    bool openUrl(const QUrl&, Mode) override { return false; }
};

HandlerContext* context = nullptr;

QCoro::Task<> settle(QCoro::Task<Json> task, bool* done)
{
    try {
        co_await std::move(task);
    } catch (const AppError&) {
        // A failure the page sees as a rejected promise: expected for bad input.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "non-application exception escaped the dispatcher: %s\n", e.what());
        std::abort();
    }
    *done = true;
}

// The action text the dispatcher will route on, when it can be read.
std::optional<std::string> actionOf(const Json& args)
{
    if (!args.is_array() || args.empty())
        return std::nullopt;
    std::optional<Json> call = args[0];
    if (call->is_string())
        call = parseJson(call->get_ref<const std::string&>());
    if (!call || !call->is_object())
        return std::nullopt;
    auto it = call->find("action");
    if (it == call->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A notification server that shows everything and is never clicked.
class OffBusNotifications : public DesktopNotifications {
public:
    QCoro::Task<> probe() override { co_return; }
    QCoro::Task<uint32_t> show(Request) override { co_return ++m_next; }
    void setActivationHandler(ActivationHandler) override {}
    void setServerResetHandler(std::function<void()>) override {}

private:
    uint32_t m_next = 0;
};

// No distributor: every registration fails at once.
class OffBusDistributor : public PushDistributor {
public:
    void setHandlers(Handlers) override {}
    QCoro::Task<QString> registerApp(QString, QString) override
    {
        throw AppError("No UnifiedPush distributor (fuzzing)");
        co_return QString();
    }
    void setChosenDistributor(QString) override {}
    QString chosenDistributor() const override { return {}; }
};

void dispatchOnce(Json args)
{
    // Random input must never start programs on the fuzzing machine.
    const auto action = actionOf(args);
    if (action == "RUN_COMMAND" || action == "SPAWN_DETACHED_PROCESS")
        return;
    bool done = false;
    auto task = settle(dispatch(*context, std::move(args)), &done);
    QElapsedTimer waited;
    waited.start();
    while (!done) {
        if (waited.elapsed() > 10'000) {
            std::fprintf(stderr, "call did not finish within 10 s\n");
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

void checkRoundTrip(const Json& object)
{
    try {
        const BridgeMessage message = BridgeMessage::fromJson(object);
        const Json encoded = message.toJson();
        if (BridgeMessage::fromJson(encoded).toJson() != encoded) {
            std::fprintf(stderr, "encode/decode mismatch: %s\n", encoded.dump().c_str());
            std::abort();
        }
        (void)message.toString();
        (void)message.payloadObject();
    } catch (const AppError&) {
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    static QCoreApplication app(*argc, *argv);
    settings::applyApplicationIdentity();
    setLogSink([](const QString&) {});
    // The shell's own root on the scratch folder, except that no URL reaches the desktop and
    // notifications and push stay off the bus: random calls must not reach the machine's desktop.
    static CryptoService crypto(settings::cryptoPassphrase());
    crypto.init();
    static LogStore log(LogStore::Options {.appSupportDir = data.path(), .crypto = &crypto});
    CoreServices::Options options = CoreServices::Options::fromSettings();
    options.appSupportDir = data.path();
    static CoreServices core(
        PlatformServices {
            .device = DevicePlatform::create(),
            .diskSpace = DiskSpace::create(),
            .screenSaver = ScreenSaver::create(),
            .urlLauncher = std::make_unique<RefusingLauncher>(),
            .review = InAppReview::create(),
            .systemUi = std::make_unique<SystemUi>(),
            .notifications = std::make_unique<OffBusNotifications>(),
            .pushDistributor = std::make_unique<OffBusDistributor>(),
        },
        log, options);
    core.storage().init();
    static const std::unique_ptr<SaveDialog> saveDialog = SaveDialog::unavailable();
    // Native sides that answer, fail natively, and fail otherwise, so that every branch is reachable.
    MethodChannels& channels = core.channels();
    channels.setSyncHandler(kDeviceSecurityChannel, [](const std::string& method, const Json&) -> Json {
        if (method == "getMonitorDiagonalInches")
            return 23.8;
        return 4;
    });
    channels.setSyncHandler(kWakelockChannel,
                            [](const std::string&, const Json&) -> Json { throw NativeChannelError("E", "refused"); });
    static AppBridge bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {
                                                            .onNavigate = [](Json) {},
                                                            .onClose = [](std::optional<std::string>) {},
                                                            .onReady = [] {},
                                                            .onSdkError = [](std::string) {},
                                                            .onNavColor = [](std::optional<std::string>) {},
                                                        });
    // The root's services, except that EXIT_APP ends nothing.
    const HandlerServices process = core.handlerServices(*saveDialog);
    static HandlerContext instance(
        bridge,
        HandlerServices {
            .storage = process.storage,
            .streams = process.streams,
            .fileServer = process.fileServer,
            .variant = process.variant,
            .device = process.device,
            .review = process.review,
            .systemUi = process.systemUi,
            .urlLauncher = process.urlLauncher,
            .channels = process.channels,
            .saveDialog = process.saveDialog,
            .push = process.push,
            .appSupportDir = process.appSupportDir,
            .localServerUrl = process.localServerUrl,
            .browserOpener = {},
            .processExit = {.schedule = [](std::chrono::milliseconds, std::function<void()>) {}, .end = [](int) {}},
            .appUrlSchemes = {},
            .appLinks = process.appLinks,
        });
    context = &instance;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = parseJson(text);
    if (parsed) {
        if (parsed->is_object())
            checkRoundTrip(*parsed);
        if (parsed->is_array() && !parsed->empty() && (*parsed)[0].is_object())
            checkRoundTrip((*parsed)[0]);
        dispatchOnce(*parsed);
        dispatchOnce(Json::array({*parsed}));
    }
    dispatchOnce(Json::array({text}));
    return 0;
}
