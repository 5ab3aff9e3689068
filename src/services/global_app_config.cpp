/*
 * Turns the configuration document into typed bundle entries, and builds, merges and form-encodes
 * the query parameters sent to mirrors. parseGlobalAppConfig type-checks the document and maps
 * each bundle through parseSdkEntry, which fills in defaults; configVersion reads the version
 * separately. buildAppParams collects non-empty values in a fixed order, and appendAppParams
 * merges them into a URL's existing query, decoding the old pairs and re-encoding every pair with
 * encodeQueryComponent.
 */
#include "services/global_app_config.h"

#include "common/errors.h"
#include "common/logger.h"
#include "common/url_text.h"

#include <QUrl>
#include <limits>

namespace appshell {

namespace {
const Logger logger("App");

QString lastSegment(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    // Text without a slash is returned whole, and a trailing slash gives an empty segment:
    // "sdks/web" yields "web", "sdks/web/" yields "".
    return slash < 0 ? path : path.mid(slash + 1);
}

QString optText(const Json& object, std::string_view key, const QString& fallback)
{
    const std::optional<std::string> value = optString(object, key);
    return value ? toQString(*value) : fallback;
}

// A list of strings when the value is a list; any other value is ignored.
void checkUrlList(const Json& document, std::string_view key)
{
    auto it = document.find(key);
    if (it == document.end() || !it->is_array())
        return;
    for (const Json& item : *it)
        if (!item.is_string())
            throw TypeError(typeMismatch(item, "String") + " in '" + std::string(key) + "'");
}

SdkEntry parseSdkEntry(const Json& object)
{
    if (!object.is_object())
        throw TypeError(typeMismatch(object, "Map<String, dynamic>") + " in 'all_flutter_sdks'");
    SdkEntry entry;
    const std::optional<std::string> id = optString(object, "id");
    entry.localPath = optText(object, "local_path", QString());
    const std::optional<std::string> mainFile = optString(object, "main_file");
    entry.mainFile = mainFile ? toQString(*mainFile) : QStringLiteral("index.html");
    entry.remotePath = optText(object, "remote_path", QString());
    entry.remoteCdnUrl = optText(object, "remote_cdn_url", QString());
    if (id) {
        entry.id = toQString(*id);
    } else {
        // The default id follows the folder, and a document that names only its entry page
        // still gets a usable key.
        const QString folder = lastSegment(entry.localPath);
        // With no id, local_path "bundles/shop" gives "shop"; an empty path or a trailing slash
        // falls back to main_file only when the document gave one, and otherwise the id stays
        // empty.
        entry.id = !folder.isEmpty() ? folder : (mainFile ? toQString(*mainFile) : QString());
    }
    return entry;
}

bool isUnreserved(char16_t c)
{
    // Only the RFC 3986 unreserved set; the caller percent-encodes every other ASCII character
    // except the space.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.'
           || c == u'_' || c == u'~';
}

QString decodeQueryComponent(QString text)
{
    // '+' becomes a space before percent-decoding, so an encoded "%2B" still decodes to a literal
    // plus.
    text.replace(u'+', u' ');
    return QUrl::fromPercentEncoding(text.toUtf8());
}
}  // namespace

QString SdkEntry::folderName() const { return lastSegment(localPath); }

std::optional<SdkEntry> GlobalAppConfig::defaultSdk() const
{
    if (sdks.empty())
        return std::nullopt;
    // Copies the first entry; an empty list, as from a document without all_flutter_sdks, gives
    // nullopt.
    return sdks.front();
}

std::optional<SdkEntry> GlobalAppConfig::sdkById(const QString& id) const
{
    for (const SdkEntry& entry : sdks)
        if (entry.id == id)
            return entry;
    return std::nullopt;
}

GlobalAppConfig parseGlobalAppConfig(const Json& document)
{
    if (!document.is_object())
        throw TypeError(typeMismatch(document, "Map<String, dynamic>"));
    optString(document, "id");
    checkUrlList(document, "base_api_urls");
    checkUrlList(document, "base_cdn_urls");
    GlobalAppConfig config;
    if (const std::optional<Json> list = optArray(document, "all_flutter_sdks"))
        for (const Json& item : *list)
            config.sdks.push_back(parseSdkEntry(item));
    return config;
}

std::optional<qint64> configVersion(const Json& document)
{
    auto it = document.is_object() ? document.find("version") : document.end();
    if (it == document.end() || it->is_null())
        return std::nullopt;
    // nlohmann keeps non-negative integers as unsigned: 3 gives 3. An unsigned value above the
    // qint64 maximum fails here and, read as signed below, turns negative, so it reaches the
    // throw; -1, 2.5 and "3" throw too.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max()))
        return qint64(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return it->get<std::int64_t>();
    throw TypeError(typeMismatch(*it, "int") + " of 'version'");
}

AppParams buildAppParams(const AppParamSources& sources)
{
    AppParams params;
    // Empty values are dropped, so a missing projectId or a blank platform adds no key.
    const auto put = [&params](const QString& key, const QString& value) {
        if (!value.isEmpty())
            params.append({key, value});
    };
    try {
        if (!sources.packageInfo)
            throw StateError("no package information service");
        const AppParamSources::Package package = sources.packageInfo();
        put(QStringLiteral("bundleId"), package.bundleId);
        put(QStringLiteral("appVersion"), package.appVersion);
        put(QStringLiteral("buildNumber"), package.buildNumber);
    } catch (const std::exception& e) {
        // A failing or missing package source only loses the three package keys; the remaining
        // keys are still added.
        logger.error(QStringLiteral("GlobalStateService: read package info"), e);
    }
    put(QStringLiteral("projectId"), sources.projectId.value_or(QString()));
    put(QStringLiteral("platform"), sources.platform);
    put(QStringLiteral("osVersion"), sources.osVersion);
    return params;
}

QString encodeQueryComponent(const QString& text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    QString out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size() * 3);
    for (const char byte : utf8) {
        const auto c = static_cast<unsigned char>(byte);
        // Only single-byte ASCII is tested, so each byte of a multi-byte character is encoded: "é"
        // gives "%C3%A9" and "a b" gives "a+b".
        if (c < 0x80 && isUnreserved(char16_t(c))) {
            out += QChar(c);
        } else if (c == ' ') {
            out += u'+';
        } else {
            out += u'%';
            out += QChar(hex[c >> 4]);
            out += QChar(hex[c & 0xF]);
        }
    }
    return out;
}

QString appendAppParams(const QString& url, const AppParams& params)
{
    if (params.isEmpty())
        return url;
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) {
        logger.error(QStringLiteral("GlobalStateService: append app params to ") + urlForLog(url),
                     parsed.errorString());
        return url;
    }
    // Split the text itself so that everything but the query stays exactly as given.
    const qsizetype hash = url.indexOf(u'#');
    // The fragment is cut first because a '?' inside it does not start a query.
    const QString beforeFragment = hash < 0 ? url : url.left(hash);
    const QString fragment = hash < 0 ? QString() : url.mid(hash);
    const qsizetype question = beforeFragment.indexOf(u'?');
    const QString base = question < 0 ? beforeFragment : beforeFragment.left(question);
    const QString query = question < 0 ? QString() : beforeFragment.mid(question + 1);

    // Existing parameters keep their place; a repeated name keeps its first place and last value.
    AppParams merged;
    const auto set = [&merged](const QString& key, const QString& value) {
        for (auto& pair : merged)
            if (pair.first == key) {
                pair.second = value;
                return;
            }
        merged.append({key, value});
    };
    // Empty pieces from "&&" or a trailing '&' are skipped; a piece without '=' keeps its key with
    // an empty value and is later written as "key=".
    for (const QString& piece : query.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(u'=');
        set(decodeQueryComponent(eq < 0 ? piece : piece.left(eq)),
            eq < 0 ? QString() : decodeQueryComponent(piece.mid(eq + 1)));
    }
    for (const auto& [key, value] : params)
        set(key, value);

    QStringList pairs;
    for (const auto& [key, value] : merged)
        pairs << encodeQueryComponent(key) + u'=' + encodeQueryComponent(value);
    // Every pair is re-encoded, so an original "%20" comes back as "+", and a URL without a query
    // gains one.
    return base + u'?' + pairs.join(u'&') + fragment;
}

}  // namespace appshell
