// The application's own identity, from the build settings.
#pragma once

#include <QString>

namespace appshell {

struct PackageInfo {
    QString appName;
    QString packageName;
    QString version;
    QString buildNumber;
};

const PackageInfo& packageInfo();

}  // namespace appshell
