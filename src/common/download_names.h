// Where files the user downloads go and what they are called: the user's download folder, a
// name a page cannot turn into a path, and a number added ("report (1).pdf") so that a download
// never replaces a file that is there already. The browser's downloads and the Save As dialog of
// SAVE_FILE_TO_DOWNLOADS both take their folder and names from here.
#pragma once

#include <QSet>
#include <QString>

namespace appshell {

// Longest file name this gives, in UTF-8 bytes: below the 255 bytes of common file systems with
// room for " (9999)".
inline constexpr int kMaxDownloadNameBytes = 200;

// The user's download folder (XDG_DOWNLOAD_DIR, else ~/Downloads); empty when the desktop names
// none. Not created here.
QString userDownloadFolder();

// `suggested` (from a page or a server: data, never a path) as a plain file name: separators
// and control characters become "_", leading dots and surrounding blanks go, trailing dots go,
// and a name longer than kMaxDownloadNameBytes is cut before its extension. "download" when
// nothing is left.
QString safeDownloadName(const QString& suggested);

// The path in `folder` for `name` (already safe) that names no existing file and none of
// `reserved` (paths promised to downloads still under way): `name`, else "stem (1).ext",
// "stem (2).ext", ... Throws IoError when even the 9999th is taken.
QString freeDownloadPath(const QString& folder, const QString& name, const QSet<QString>& reserved = {});

}  // namespace appshell
