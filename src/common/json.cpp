/*
 * Parses JSON text under a nesting limit, reads typed members with readable type errors, and
 * converts between Json values and Qt variants. Parsing goes through the library's SAX interface
 * into DepthLimitedBuilder, which builds the value on an explicit stack so that no recursion
 * depends on the input. When a container would exceed the limit, the builder either aborts or
 * plants discarded placeholders, and parseLimited turns its outcome into a value or an error text.
 * The opt accessors share member() and wrongType(), so a null and a missing key mean the same and
 * every message is worded alike. The Qt conversions recurse, counting depth from one and throwing
 * FormatError beyond kMaxJsonDepth.
 */
#include "common/json.h"

#include "common/errors.h"

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>

namespace appshell {

namespace {
// Builds the value from the parser's events with an explicit stack, like the library's own
// builder, and counts the depth on the way. Too deep: either stop at once (`markDeep` false) or
// skip the deep part, leaving a discarded value in its place, and carry on.
class DepthLimitedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    DepthLimitedBuilder(Json& root, int maxDepth, bool markDeep)
        : m_root(root), m_maxDepth(maxDepth), m_markDeep(markDeep)
    {
    }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    // The number's original text is ignored; only the parsed double is kept.
    bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
    // Moves out of the parser's buffer instead of copying each string.
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& name)
    {
        // Inside a skipped part there is no built object to hold the key; otherwise operator[]
        // creates the member as null and m_member remembers it, so place() writes the next value
        // or container there.
        if (m_skipping == 0)
            m_member = &(*m_stack.back())[name];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        // Keeps the library's message for parseLimited; returning false ends the parse.
        m_error = error.what();
        return false;
    }

    bool tooDeep() const { return m_tooDeep; }
    const std::string& error() const { return m_error; }

private:
    // Places a finished or freshly opened value; returns where it now lives.
    Json* place(Json value)
    {
        // An empty stack means no container is open, so this is the top-level value.
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        // In an array the value is appended; in an object it fills the member that key() just
        // created.
        if (m_stack.back()->is_array()) {
            m_stack.back()->push_back(std::move(value));
            return &m_stack.back()->back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    bool put(Json value)
    {
        if (m_skipping == 0)
            place(std::move(value));
        return true;
    }

    bool open(Json container)
    {
        // The stack holds exactly the open containers, so with maxDepth 2 the text [[[1]]] opens
        // two arrays and the third finds size 2 and is refused. Once skipping, every container
        // nested in the skipped part is refused as well.
        if (m_skipping > 0 || int(m_stack.size()) >= m_maxDepth) {
            // Returning false stops sax_parse at once, and m_tooDeep lets parseLimited report the
            // depth rather than the library's error text.
            if (!m_markDeep) {
                m_tooDeep = true;
                return false;
            }
            // Only the outermost refused container leaves a discarded placeholder, while
            // m_skipping counts the containers open inside the skipped part; with maxDepth 2,
            // [[[1]]] becomes [[discarded]] and the 1 is dropped by put().
            if (m_skipping++ == 0)
                place(Json(Json::value_t::discarded));
            return true;
        }
        // The pointer stays valid while the container is open, because its parent gains no member
        // until this one is closed and popped.
        m_stack.push_back(place(std::move(container)));
        return true;
    }

    bool close()
    {
        // A close inside a skipped part only unwinds the skip count; the stack is popped only for
        // containers that were built.
        if (m_skipping > 0)
            --m_skipping;
        else
            m_stack.pop_back();
        return true;
    }

    Json& m_root;
    const int m_maxDepth;
    const bool m_markDeep;
    std::vector<Json*> m_stack;
    Json* m_member = nullptr;
    std::size_t m_skipping = 0;
    bool m_tooDeep = false;
    std::string m_error;
};

struct ParseOutcome {
    std::optional<Json> value;
    std::string error;
};

ParseOutcome parseLimited(std::string_view text, int maxDepth, bool markDeep)
{
    Json root;
    DepthLimitedBuilder builder(root, maxDepth, markDeep);
    // sax_parse returns false both on a syntax error and when the builder refused to go deeper;
    // the builder's flag decides which message applies.
    if (Json::sax_parse(text.begin(), text.end(), &builder))
        return {std::move(root), {}};
    return {std::nullopt, builder.tooDeep() ? tooDeepText(maxDepth) : builder.error()};
}

// Walks at most depthLeft levels; a structured value past that bound counts as holding no
// placeholder rather than being walked further.
bool holdsTooDeepValue(const Json& value, int depthLeft)
{
    if (value.is_discarded())
        return true;
    if (!value.is_structured() || depthLeft <= 0)
        return false;
    for (const Json& item : value)
        if (holdsTooDeepValue(item, depthLeft - 1))
            return true;
    return false;
}
}  // namespace

std::string tooDeepText(int maxDepth) { return "JSON nested deeper than " + std::to_string(maxDepth) + " levels"; }

std::optional<Json> parseJson(std::string_view text, int maxDepth) { return parseLimited(text, maxDepth, false).value; }

std::optional<Json> parseJson(const QByteArray& text, int maxDepth)
{
    return parseJson(std::string_view(text.constData(), size_t(text.size())), maxDepth);
}

Json parseJsonOrThrow(std::string_view text, int maxDepth)
{
    ParseOutcome outcome = parseLimited(text, maxDepth, false);
    if (!outcome.value)
        throw FormatError(outcome.error);
    return std::move(*outcome.value);
}

std::optional<Json> parseJsonMarkingDeep(std::string_view text, int maxDepth)
{
    return parseLimited(text, maxDepth, true).value;
}

// Values made by parseJsonMarkingDeep are at most its depth deep; the bound keeps this walk
// shallow for any other value too.
bool holdsTooDeepValue(const Json& value) { return holdsTooDeepValue(value, 4 * kMaxJsonDepth); }

// Indent -1 gives compact output, false keeps non-ASCII characters as UTF-8 instead of escaping
// them, and replace swaps invalid UTF-8 for U+FFFD instead of throwing.
std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

QString dumpJsonQ(const Json& value) { return toQString(dumpJson(value)); }

std::string jsonTypeName(const Json& value) { return value.type_name(); }

std::string typeMismatch(const Json& actual, std::string_view expected)
{
    return "type '" + jsonTypeName(actual) + "' is not a subtype of type '" + std::string(expected) + "'";
}

namespace {
// Returns null for a non-object, a missing key and a key holding JSON null alike, so every
// accessor below treats all three as absent.
const Json* member(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

[[noreturn]] void wrongType(std::string_view key, std::string_view wanted, const Json& got)
{
    throw TypeError(typeMismatch(got, wanted) + " of '" + std::string(key) + "'");
}
}  // namespace

std::optional<std::string> optString(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "String?", *v);
    return v->get<std::string>();
}

std::optional<bool> optBool(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        wrongType(key, "bool?", *v);
    return v->get<bool>();
}

std::optional<double> optNumber(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        wrongType(key, "num?", *v);
    // Integers are converted to double, so integers beyond 2^53 may lose precision.
    return v->get<double>();
}

std::optional<Json> optObject(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_object())
        wrongType(key, "Map<String, dynamic>?", *v);
    return *v;
}

std::optional<Json> optArray(const Json& object, std::string_view key)
{
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_array())
        wrongType(key, "List<dynamic>?", *v);
    return *v;
}

std::vector<std::string> stringList(const Json& object, std::string_view key)
{
    std::vector<std::string> out;
    auto list = optArray(object, key);
    if (!list)
        return out;
    for (const Json& item : *list) {
        if (!item.is_string())
            throw TypeError(typeMismatch(item, "String") + " in '" + std::string(key) + "'");
        out.push_back(item.get<std::string>());
    }
    return out;
}

namespace {
// Depth 1 is the outermost container, so a 64th level passes and a 65th throws.
void checkDepth(int depth)
{
    if (depth > kMaxJsonDepth)
        throw FormatError(tooDeepText());
}

Json toJson(const QVariant& value, int depth);

Json listToJson(const QVariantList& list, int depth)
{
    checkDepth(depth);
    Json out = Json::array();
    for (const QVariant& item : list)
        out.push_back(toJson(item, depth + 1));
    return out;
}

Json mapToJson(const QVariantMap& map, int depth)
{
    checkDepth(depth);
    Json out = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it)
        out[toStd(it.key())] = toJson(it.value(), depth + 1);
    return out;
}

Json toJson(const QVariant& value, int depth)
{
    // Scalars need no depth check; only lists and maps recurse.
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    // An invalid QVariant becomes JSON null, just like an explicit nullptr.
    case QMetaType::Nullptr: return nullptr;
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short: return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort: return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    case QMetaType::QString: return toStd(value.toString());
    // The raw bytes become a JSON string as they are; invalid UTF-8 is only replaced later, when
    // dumped.
    case QMetaType::QByteArray: return value.toByteArray().toStdString();
    case QMetaType::QDateTime: return toStd(value.toDateTime().toString(Qt::ISODateWithMs));
    case QMetaType::QStringList: return appshell::toJson(value.toStringList());
    case QMetaType::QVariantList: return listToJson(value.toList(), depth);
    case QMetaType::QVariantMap: return mapToJson(value.toMap(), depth);
    // Any other type falls back to whatever its QVariant string form is.
    default: return toStd(value.toString());
    }
}

QVariant toVariant(const Json& value, int depth)
{
    switch (value.type()) {
    case Json::value_t::null:
    // Placeholders left by parseJsonMarkingDeep become null variants.
    case Json::value_t::discarded: return {};
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return qlonglong(value.get<int64_t>());
    case Json::value_t::number_unsigned: return qulonglong(value.get<uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return toQString(value.get<std::string>());
    case Json::value_t::binary:
        return QByteArray(reinterpret_cast<const char*>(value.get_binary().data()),
                          qsizetype(value.get_binary().size()));
    case Json::value_t::array: {
        checkDepth(depth);
        QVariantList list;
        for (const Json& item : value)
            list.push_back(toVariant(item, depth + 1));
        return list;
    }
    case Json::value_t::object: {
        checkDepth(depth);
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(toQString(it.key()), toVariant(it.value(), depth + 1));
        return map;
    }
    }
    // Reached only for a type value that the switch does not list.
    return {};
}
}  // namespace

// Both public conversions start at depth 1, matching kMaxJsonDepth's count where the outermost
// level is one.
Json toJson(const QVariant& value) { return toJson(value, 1); }
QVariant toVariant(const Json& value) { return toVariant(value, 1); }

Json toJson(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(toStd(s));
    return out;
}

}  // namespace appshell
