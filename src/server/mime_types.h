// Content types of served files, chosen by file extension.
#pragma once

#include <QByteArrayView>
#include <QStringView>

namespace appshell {

// `path` may be a bare file name or a path; only its file name counts. The extension is the text
// after the last "." of the file name, lower-cased ("a.tar.gz" -> "gz"). Unknown or missing
// extensions give "application/octet-stream".
QByteArrayView mimeTypeFor(QStringView path);

}  // namespace appshell
