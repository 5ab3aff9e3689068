// Test doubles of the platform interfaces and a bridge to dispatch calls through.
#pragma once

#include "bridge/app_bridge.h"
#include "bridge/bridge_hooks.h"
#include "bridge/dispatcher.h"
#include "common/errors.h"
#include "platform/device_platform.h"
#include "platform/in_app_review.h"
#include "platform/method_channels.h"
#include "platform/system_ui.h"
#include "platform/url_launcher.h"
#include "support/test_support.h"

#include <functional>
#include <optional>

namespace appshell::test {

// What a call ended with: an answer or a failure text.
struct Outcome {
    std::optional<Json> answer;
    std::optional<std::string> failure;
};

class FakeDevicePlatform : public DevicePlatform {
public:
    QString name() const override { return QStringLiteral("linux"); }
    std::optional<QString> productUuid() override { return uuid; }
    Json deviceInfo() override
    {
        if (infoError)
            throw IoError(*infoError);
        return info;
    }
    qint64 uptimeMs() override
    {
        if (uptimeError)
            throw IoError(*uptimeError);
        return uptime;
    }
    QList<InterfaceAddress> interfaceAddresses() override
    {
        if (addressError)
            throw IoError(*addressError);
        return addresses;
    }

    std::optional<QString> uuid;
    Json info = Json {{"deviceId", ""}};
    std::optional<std::string> infoError;
    qint64 uptime = 0;
    std::optional<std::string> uptimeError;
    QList<InterfaceAddress> addresses;
    std::optional<std::string> addressError;
};

class FakeReview : public InAppReview {
public:
    QCoro::Task<bool> isAvailable() override { co_return available; }
    QCoro::Task<> requestReview() override
    {
        ++requests;
        if (requestError)
            throw AppError(*requestError);
        co_return;
    }
    bool available = true;
    std::optional<std::string> requestError;
    int requests = 0;
};

class RecordingSystemUi : public SystemUi {
public:
    void setPreferredOrientations(const QList<Orientation>& o) override { orientations = o; }
    void setMode(Mode m) override { mode = m; }
    void setEnabledOverlays(const QList<Overlay>& o) override { overlays = o; }
    void setOverlayStyle(OverlayStyle s) override { style = s; }
    void haptic(Haptic h) override { haptics.push_back(h); }
    Insets safeAreaInsets() override
    {
        if (insetsError)
            throw AppError(*insetsError);
        return insets;
    }

    std::optional<QList<Orientation>> orientations;
    std::optional<Mode> mode;
    std::optional<QList<Overlay>> overlays;
    std::optional<OverlayStyle> style;
    QList<Haptic> haptics;
    Insets insets;
    std::optional<std::string> insetsError;
};

class RecordingLauncher : public UrlLauncher {
public:
    bool launch(const QUrl& url, Mode mode) override
    {
        launched.push_back({url, mode});
        return accept;
    }
    QList<std::pair<QUrl, Mode>> launched;
    bool accept = true;
};

// Installs the doubles for the lifetime of a test and removes every channel and hook after it.
class BridgeFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        DevicePlatform::setInstance(&platform);
        InAppReview::setInstance(&review);
        SystemUi::setInstance(&ui);
        UrlLauncher::setInstance(&launcher);
        bridge_hooks::setProcessExit({
            .schedule = [this](std::chrono::milliseconds delay, std::function<void()> then) {
                scheduledDelays.push_back(delay);
                scheduled.push_back(std::move(then));
            },
            .end = [this](int code) { endedWith.push_back(code); },
        });
    }

    void TearDown() override
    {
        DevicePlatform::setInstance(nullptr);
        InAppReview::setInstance(nullptr);
        SystemUi::setInstance(nullptr);
        UrlLauncher::setInstance(nullptr);
        bridge_hooks::resetProcessExit();
        bridge_hooks::setLocalServerUrlSource({});
        bridge_hooks::setBrowserOpener({});
        for (const char* channel : {kWindowChannel, kWakelockChannel, kDeviceSecurityChannel, kAppLinksChannel})
            MethodChannels::instance().setHandler(channel, {});
    }

    Outcome call(Json args)
    {
        try {
            return {run(dispatch(bridge, std::move(args))), std::nullopt};
        } catch (const std::exception& e) {
            return {std::nullopt, std::string(e.what())};
        }
    }
    Outcome callAction(const Json& message) { return call(Json::array({message})); }

    FakeDevicePlatform platform;
    FakeReview review;
    RecordingSystemUi ui;
    RecordingLauncher launcher;
    std::vector<std::chrono::milliseconds> scheduledDelays;
    std::vector<std::function<void()>> scheduled;
    std::vector<int> endedWith;

    int readyCalls = 0;
    std::vector<Json> navigations;
    std::vector<std::optional<std::string>> closes;
    std::vector<std::string> sdkErrors;
    std::vector<std::optional<std::string>> navColors;
    AppBridge bridge {AppBridge::ScriptRunner {}, AppBridge::Callbacks {
        .onNavigate = [this](Json route) { navigations.push_back(std::move(route)); },
        .onClose = [this](std::optional<std::string> reason) { closes.push_back(std::move(reason)); },
        .onReady = [this] { ++readyCalls; },
        .onSdkError = [this](std::string error) { sdkErrors.push_back(std::move(error)); },
        .onNavColor = [this](std::optional<std::string> c) { navColors.push_back(std::move(c)); },
    }};
};

}  // namespace appshell::test
