// JSON values and the one place where they meet Qt types.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace appshell {

// Every JSON value in the shell keeps its key order: many answers fix theirs.
using Json = nlohmann::ordered_json;

inline QString toQString(const std::string& utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }
inline std::string toStd(const QString& text) { return text.toStdString(); }

// Parses JSON text; nullopt when it is not valid JSON.
std::optional<Json> parseJson(std::string_view text);
std::optional<Json> parseJson(const QByteArray& text);

// Compact JSON text, the form used on the wire and in stored files. Invalid UTF-8 in strings
// is replaced rather than thrown on.
std::string dumpJson(const Json& value);
QString dumpJsonQ(const Json& value);

// The JSON type name used in error texts ("string", "object", ...).
std::string jsonTypeName(const Json& value);

// The text of a value of the wrong type, worded as the page's SDK words it:
// "type '<JSON type of actual>' is not a subtype of type '<expected>'". The caller appends where
// the value was (" of 'payload'", " in 'args'") and picks the exception to throw.
std::string typeMismatch(const Json& actual, std::string_view expected);

// Accessors that raise TypeError with a readable text when a present value has the wrong type.
// "Absent" means the key is missing or holds null.
std::optional<std::string> optString(const Json& object, std::string_view key);
std::optional<bool> optBool(const Json& object, std::string_view key);
std::optional<double> optNumber(const Json& object, std::string_view key);
std::optional<Json> optObject(const Json& object, std::string_view key);
std::optional<Json> optArray(const Json& object, std::string_view key);
// A list whose members must all be strings; empty when absent.
std::vector<std::string> stringList(const Json& object, std::string_view key);

// Qt conversions.
Json toJson(const QVariant& value);
QVariant toVariant(const Json& value);
Json toJson(const QStringList& list);

}  // namespace appshell
