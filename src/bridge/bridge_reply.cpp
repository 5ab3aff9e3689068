/*
 * Builds the standard {"success": false, "error": ...} answers and the text form of JSON values
 * for log lines. failureReply turns an exception into text once, logs it under the action and
 * returns that same text in the answer. textForm recurses through arrays and objects.
 */
#include "bridge/bridge_reply.h"

#include "common/errors.h"
#include "common/logger.h"

namespace appshell {

namespace {
const Logger bridgeLog("Bridge");
}

Json failureReply(std::string_view action, const std::exception_ptr& error)
{
    const std::string text = errorText(error);
    bridgeLog.error(toQString(std::string(action)), toQString(text));
    return errorReply(text);
}

Json errorReply(std::string_view error) { return Json {{"success", false}, {"error", std::string(error)}}; }

Json errorReply(const QString& error) { return errorReply(toStd(error)); }

QString textForm(const Json& value)
{
    switch (value.type()) {
    // Strings lose their quotes here, unlike the JSON text used for numbers, booleans and null;
    // ["a", 1] shows as [a, 1].
    case Json::value_t::string: return toQString(value.get_ref<const std::string&>());
    case Json::value_t::array: {
        QStringList items;
        for (const Json& item : value)
            items << textForm(item);
        return u'[' + items.join(QStringLiteral(", ")) + u']';
    }
    case Json::value_t::object: {
        QStringList items;
        for (auto it = value.begin(); it != value.end(); ++it)
            items << toQString(it.key()) + QStringLiteral(": ") + textForm(it.value());
        return u'{' + items.join(QStringLiteral(", ")) + u'}';
    }
    default: return dumpJsonQ(value);
    }
}

}  // namespace appshell
