/*
 * Builds the text on the first call and returns the cached copy afterwards.
 */
#include "platform/os_version.h"

#include <QSysInfo>

namespace appshell {

QString osVersionText()
{
    static const QString text = QSysInfo::prettyProductName() + QStringLiteral(", Linux ") + QSysInfo::kernelVersion();
    return text;
}

}  // namespace appshell
