// The global configuration document: which web bundles exist and where they come from, and the
// query parameters that tell the mirrors which application is asking.
#pragma once

#include "common/json.h"

#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace appshell {

// One bundle named by the document. Every field is set (defaults applied).
struct SdkEntry {
    QString id;
    QString localPath;
    QString mainFile = QStringLiteral("index.html");
    QString remotePath;
    QString remoteCdnUrl;

    // The archive's URL: the CDN base and the remote path joined as they stand.
    QString downloadUrl() const { return remoteCdnUrl + remotePath; }
    // The last slash-separated segment of the local path: the bundle's folder name on disk and
    // in the local server's "/sdk/<folder>/" URLs.
    QString folderName() const;

    friend bool operator==(const SdkEntry&, const SdkEntry&) = default;
};

struct GlobalAppConfig {
    // In document order; the first is the bundle shown by default.
    std::vector<SdkEntry> sdks;

    std::optional<SdkEntry> defaultSdk() const;
    std::optional<SdkEntry> sdkById(const QString& id) const;

    friend bool operator==(const GlobalAppConfig&, const GlobalAppConfig&) = default;
};

// Checks the document's types and maps its bundle list. Throws TypeError when a value has a
// type the document may not hold there; "base_api_urls" / "base_cdn_urls" that are not lists
// are tolerated, as older documents carry other values there.
GlobalAppConfig parseGlobalAppConfig(const Json& document);

// The document's "version" when it has one (a non-negative integer); nullopt when absent or
// null. Throws TypeError for any other value. Signed documents carry it so that a mirror cannot
// hand out an older signed document than the one already stored.
std::optional<qint64> configVersion(const Json& document);

// Ordered query parameters sent to the mirrors.
using AppParams = QList<QPair<QString, QString>>;

// What the parameters are built from. `packageInfo` may throw; the package keys are then left
// out.
struct AppParamSources {
    struct Package {
        QString bundleId;
        QString appVersion;
        QString buildNumber;
    };
    std::function<Package()> packageInfo;
    std::optional<QString> projectId;
    QString platform;
    QString osVersion;
};

// bundleId, appVersion, buildNumber, projectId, platform, osVersion, in that order; a key with
// an empty value is left out.
AppParams buildAppParams(const AppParamSources& sources);

// The URL with the parameters merged into its query (a parameter replaces an existing one of
// the same name), form-encoded. An unparsable URL is logged and given back unchanged.
QString appendAppParams(const QString& url, const AppParams& params);

// Form encoding of one query key or value: unreserved characters stay, a space becomes "+",
// everything else is UTF-8 percent-encoded with upper-case hex digits.
QString encodeQueryComponent(const QString& text);

}  // namespace appshell
