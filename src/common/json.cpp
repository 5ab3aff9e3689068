#include "common/json.h"

#include "common/errors.h"

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>

namespace appshell {

std::optional<Json> parseJson(std::string_view text)
{
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> parseJson(const QByteArray& text)
{
    return parseJson(std::string_view(text.constData(), size_t(text.size())));
}

std::string dumpJson(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString dumpJsonQ(const Json& value) { return toQString(dumpJson(value)); }

std::string jsonTypeName(const Json& value) { return value.type_name(); }

std::string typeMismatch(const Json& actual, std::string_view expected)
{
    return "type '" + jsonTypeName(actual) + "' is not a subtype of type '" + std::string(expected) + "'";
}

namespace {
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

Json toJson(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return nullptr;
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return toStd(value.toString());
    case QMetaType::QByteArray:
        return value.toByteArray().toStdString();
    case QMetaType::QDateTime:
        return toStd(value.toDateTime().toString(Qt::ISODateWithMs));
    case QMetaType::QStringList:
        return toJson(value.toStringList());
    case QMetaType::QVariantList: {
        Json list = Json::array();
        for (const QVariant& item : value.toList())
            list.push_back(toJson(item));
        return list;
    }
    case QMetaType::QVariantMap: {
        Json map = Json::object();
        const QVariantMap m = value.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            map[toStd(it.key())] = toJson(it.value());
        return map;
    }
    default:
        return toStd(value.toString());
    }
}

QVariant toVariant(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return {};
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return qlonglong(value.get<int64_t>());
    case Json::value_t::number_unsigned:
        return qulonglong(value.get<uint64_t>());
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return toQString(value.get<std::string>());
    case Json::value_t::binary:
        return QByteArray(reinterpret_cast<const char*>(value.get_binary().data()), qsizetype(value.get_binary().size()));
    case Json::value_t::array: {
        QVariantList list;
        for (const Json& item : value)
            list.push_back(toVariant(item));
        return list;
    }
    case Json::value_t::object: {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it)
            map.insert(toQString(it.key()), toVariant(it.value()));
        return map;
    }
    }
    return {};
}

Json toJson(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(toStd(s));
    return out;
}

}  // namespace appshell
