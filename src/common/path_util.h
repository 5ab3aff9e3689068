// Lexical path checks for names that come from outside (document keys, relative file paths,
// archive entry names) and must stay inside the folder they are joined to.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace appshell {

// Resolves "." and ".." in `relative`, taking both "/" and "\" as separators and leaving out
// empty segments. Returns the resulting segments (empty: the folder itself), or nullopt when
// the name climbs above its start, starts with a separator, has a drive-qualified segment
// ("C:...") or holds a NUL character.
std::optional<QStringList> containedSegments(const QString& relative);

// Lexical normal form of an absolute path: "." and ".." collapsed, repeated "/" merged, no
// trailing "/". Only "/" separates; the disk is not consulted.
QString normalizedAbsolute(const QString& path);

// True when `path` equals `folder` or lies below it (both already normal, case-sensitive).
bool isSameOrInside(const QString& path, const QString& folder);

// Whether the file that `path` names on disk, with every symbolic link followed, is `folder`'s
// real location or lies below it. False when either does not exist.
bool resolvesInside(const QString& path, const QString& folder);

// The real location of the file already open at `descriptor` (opened from `path`), every link
// followed: the file that was opened, whatever `path` leads to by now. Empty when unknown.
QString openFileRealLocation(int descriptor, const QString& path);

// Whether `realPath` (a real location, as above) is `folder`'s real location or lies below it.
// False when either is unknown.
bool realLocationInside(const QString& realPath, const QString& folder);

// `path` for use as the path of a URL: every "/"-separated segment percent-encoded as UTF-8
// (only letters, digits and "-._~" stay), the "/" separators kept. A name with a space, "%",
// "#", "?" or non-ASCII letters then comes back unchanged when the server decodes the path.
QString percentEncodePath(const QString& path);

}  // namespace appshell
