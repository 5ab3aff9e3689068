// Named method channels whose native side belongs to the host window ("window_channel",
// "wakelock_channel", "device_security_channel", "app_links_channel"). The window registers a
// handler per channel; without one, a call reports that the channel is not available.
#pragma once

#include "common/errors.h"
#include "common/json.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <map>
#include <string>

namespace appshell {

inline constexpr const char* kWindowChannel = "window_channel";
inline constexpr const char* kWakelockChannel = "wakelock_channel";
inline constexpr const char* kDeviceSecurityChannel = "device_security_channel";
inline constexpr const char* kAppLinksChannel = "app_links_channel";

// The native side answered with an error instead of a value.
class NativeChannelError : public AppError {
public:
    NativeChannelError(std::string code, std::string message);
    const std::string& code() const { return m_code; }
    const std::string& message() const { return m_message; }

private:
    std::string m_code;
    std::string m_message;
};

// The channel has no native side in this process. what(): "<channel> not available on this platform".
class ChannelUnavailableError : public AppError {
public:
    explicit ChannelUnavailableError(const std::string& channel);
};

class MethodChannels {
public:
    // A native side: answers a method call with a value, or throws NativeChannelError. Any other
    // exception reaches the caller as it is.
    using Handler = std::function<QCoro::Task<Json>(std::string method, Json argument)>;
    using SyncHandler = std::function<Json(const std::string& method, const Json& argument)>;

    // Installs (or, with an empty handler, removes) the native side of a channel.
    void setHandler(const std::string& channel, Handler handler);
    void setSyncHandler(const std::string& channel, SyncHandler handler);
    bool hasHandler(const std::string& channel) const;

    // Throws ChannelUnavailableError when the channel has no native side.
    QCoro::Task<Json> invoke(std::string channel, std::string method, Json argument = nullptr);

private:
    std::map<std::string, Handler, std::less<>> m_handlers;
};

}  // namespace appshell
