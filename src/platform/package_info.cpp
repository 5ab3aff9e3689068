/*
 * Converts the build settings to QString once, into a function-local static that every caller
 * shares.
 */
#include "platform/package_info.h"

#include "build_settings.h"

namespace appshell {

namespace {
// The size is passed explicitly because a string_view need not be null-terminated.
QString fromView(std::string_view v) { return QString::fromUtf8(v.data(), qsizetype(v.size())); }
}  // namespace

const PackageInfo& packageInfo()
{
    static const PackageInfo info {
        .appName = fromView(build::appName),
        .packageName = fromView(build::appId),
        .version = fromView(build::version),
        .buildNumber = fromView(build::buildNumber),
    };
    return info;
}

}  // namespace appshell
