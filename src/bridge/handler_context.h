// What every bridge action handler works with, and the one form every handler has.
//
// Handlers reach nothing through instance(): whoever makes a bridge says what its handlers use.
// The composition root wires the production services (CoreServices::handlerServices() in
// app/core_services.h); tests hand in their doubles, so two bridges built on two stores really
// are two stores.
#pragma once

#include "bridge/bridge_actions.h"
#include "bridge/bridge_message.h"
#include "common/json.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

namespace appshell {

class AppBridge;
class AppLinks;
class AppDio;
class AppVariant;
class DevicePlatform;
class FileServer;
class InAppReview;
class LocalStorageService;
class MethodChannels;
class PushNotif;
class SaveDialog;
class StreamSessions;
class SystemUi;
class UrlLauncher;

// "https://localhost:<port>" once the local file server listens, nullopt before.
using LocalServerUrlSource = std::function<std::optional<QString>()>;

// The app-link service's native way to open a URL in the browser.
struct BrowserOpener {
    std::function<bool()> canOpenInBrowser;
    std::function<QCoro::Task<bool>(QUrl url)> openInBrowser;
};

// How EXIT_APP waits and then ends the process.
struct ProcessExit {
    std::function<void(std::chrono::milliseconds delay, std::function<void()> then)> schedule;
    std::function<void(int code)> end;
};

// The collaborators the handlers share with the rest of the process.
//
// The services are references on purpose: the handlers own none of them (they live as long as
// the process, or as long as the test that made them), none of them is optional, and none is
// swapped for another while a bridge uses it. A pointer would say "may be null" or "may change"
// and invite checks that nobody needs. Whoever builds this must keep every service alive for as
// long as any context holds it.
struct HandlerServices {
    LocalStorageService& storage;  // the page's documents and downloaded files
    StreamSessions& streams;       // the decryption sessions of encrypted media
    FileServer& fileServer;        // where the local server serves a downloaded file
    AppVariant& variant;           // the fixed project of this build
    DevicePlatform& device;
    InAppReview& review;
    SystemUi& systemUi;
    UrlLauncher& urlLauncher;
    MethodChannels& channels;  // the native sides the host window registers
    SaveDialog& saveDialog;
    PushNotif& push;  // push messages and desktop notifications
    // GET_APP_SUPPORT_DIR's answer, and the only folder DELETE_PATH deletes in.
    QString appSupportDir;
    // Empty: GET_LOCAL_SERVER_URL answers null.
    LocalServerUrlSource localServerUrl;
    // Empty (or unable to open): LAUNCH_URL hands every URL to the URL launcher.
    BrowserOpener browserOpener;
    // Both parts are required: EXIT_APP calls them without asking.
    ProcessExit processExit;
    // The application's own URL schemes, in lower case: LAUNCH_URL opens them besides http,
    // https, mailto and tel.
    QStringList appUrlSchemes;
    // The most recent app link, for GET_APP_LINK.
    AppLinks& appLinks;
};

// The time-outs of a bridge's own HTTP client: a page's request may take a while to start, and
// a slow download may pause, but a dead connection must not hold the page's promise for ever.
struct BridgeHttpTimeouts {
    std::chrono::milliseconds connect {30'000};
    std::chrono::milliseconds receive {60'000};
};

// Everything a handler of one bridge works with: the page side, the bridge's HTTP client and the
// shared services. One per bridge, made next to it.
//
// Handlers keep a reference to the context across their suspensions, as they do to the bridge:
// the context must outlive every call still in flight on it (the web view host keeps retired
// bridges and their contexts alive for that reason). It cannot be copied: the HTTP client
// belongs to its bridge, not to a copy.
class HandlerContext {
public:
    // Makes the bridge's own HTTP client with `timeouts`, as a child of `page` so that it goes
    // away with the bridge; every network action of the bridge shares it.
    HandlerContext(AppBridge& page, HandlerServices services, BridgeHttpTimeouts timeouts = {});
    HandlerContext(const HandlerContext&) = delete;
    HandlerContext& operator=(const HandlerContext&) = delete;

    AppBridge& page;  // pushToPage and the shell's callbacks
    AppDio& http;
    const HandlerServices services;
};

// One call, as the dispatcher hands it to a handler after decoding it once.
struct BridgeCall {
    BridgeActionFromSdk action;
    // The call's map as the page sent it (a call sent as JSON text arrives parsed).
    Json map;
    // Decoded from `map` only when the action's row asks for it (dispatch_table::Decode); empty
    // otherwise. A handler whose row does not decode must read `map`, never this.
    BridgeMessage message;
};

// The form of every action handler. The call comes by value, as every coroutine takes its
// parameters; the context by reference, since it outlives the call.
using ActionHandler = QCoro::Task<Json> (*)(HandlerContext& ctx, BridgeCall call);

}  // namespace appshell
