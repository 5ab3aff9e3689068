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

// How deeply JSON that comes from outside (the network, the page, stored files) may nest:
// objects and arrays, the outermost counting as one. Real documents stay below ten; the cap
// keeps every recursive walk over a value (copy, dump, conversion) far from the stack's end.
inline constexpr int kMaxJsonDepth = 64;

// Parses JSON text; nullopt when it is not valid JSON or nests deeper than `maxDepth`. The
// parser itself never recurses, so any depth of input is safe to hand it.
std::optional<Json> parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);
std::optional<Json> parseJson(const QByteArray& text, int maxDepth = kMaxJsonDepth);
// As parseJson, but throws FormatError saying why the text was refused.
Json parseJsonOrThrow(std::string_view text, int maxDepth = kMaxJsonDepth);

// For a text that carries several independent values (a batch of calls): an object or array
// that would lie deeper than `maxDepth` is not built; a discarded value (is_discarded()) takes
// its place, so the rest can be used and the deep part refused on its own. nullopt when the
// text is not valid JSON.
std::optional<Json> parseJsonMarkingDeep(std::string_view text, int maxDepth);
// True when `value` holds a place that parseJsonMarkingDeep left empty.
bool holdsTooDeepValue(const Json& value);
// The text of that refusal.
std::string tooDeepText(int maxDepth = kMaxJsonDepth);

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

// Qt conversions. Values nested deeper than kMaxJsonDepth throw FormatError.
Json toJson(const QVariant& value);
QVariant toVariant(const Json& value);
Json toJson(const QStringList& list);

}  // namespace appshell
