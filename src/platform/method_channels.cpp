/*
 * Keeps one coroutine handler per channel name. Synchronous handlers are wrapped so invoke awaits
 * both kinds the same way.
 */
#include "platform/method_channels.h"

namespace appshell {

namespace {
// Arguments are held in the coroutine frame. An exception from the handler is rethrown to whoever
// awaits the task.
QCoro::Task<Json> runSync(MethodChannels::SyncHandler handler, std::string method, Json argument)
{
    co_return handler(method, argument);
}
}  // namespace

// what() is "code: message", or only the code when the message is empty.
NativeChannelError::NativeChannelError(std::string code, std::string message)
    : AppError(message.empty() ? code : code + ": " + message), m_code(std::move(code)), m_message(std::move(message))
{
}

ChannelUnavailableError::ChannelUnavailableError(const std::string& channel)
    : AppError(channel + " not available on this platform")
{
}

void MethodChannels::setHandler(const std::string& channel, Handler handler)
{
    if (handler)
        m_handlers[channel] = std::move(handler);
    else
        m_handlers.erase(channel);
}

void MethodChannels::setSyncHandler(const std::string& channel, SyncHandler handler)
{
    if (!handler) {
        m_handlers.erase(channel);
        return;
    }
    // The wrapper owns the handler, so the caller's function object need not stay alive.
    m_handlers[channel] = [handler = std::move(handler)](std::string method, Json argument) {
        return runSync(handler, std::move(method), std::move(argument));
    };
}

bool MethodChannels::hasHandler(const std::string& channel) const { return m_handlers.contains(channel); }

QCoro::Task<Json> MethodChannels::invoke(std::string channel, std::string method, Json argument)
{
    auto it = m_handlers.find(channel);
    // The throw happens inside the coroutine, so the caller sees it when it awaits the task.
    if (it == m_handlers.end())
        throw ChannelUnavailableError(channel);
    // A copy: the window may replace or remove its side while the call is in flight.
    Handler handler = it->second;
    co_return co_await handler(std::move(method), std::move(argument));
}

}  // namespace appshell
