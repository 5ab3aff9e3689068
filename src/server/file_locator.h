// Where the server finds the files of its routes. The local store owns that layout; the server
// only asks.
#pragma once

#include <QString>

namespace appshell {

enum class ServedArea { global, projects, staticSdkAssets, downloadedFiles };

class FileLocator {
public:
    virtual ~FileLocator() = default;
    // The file for a relative path ("/"-separated, no empty segments) in an area. Throws
    // StateError when the store is not ready and RefusedPathError when the path leaves the area.
    virtual QString filePath(ServedArea area, const QString& relativePath) const = 0;
    // A downloaded file, looked up in the download root first and then in the default folder.
    virtual QString resolveDownloadedFile(const QString& relativePath) const = 0;
};

}  // namespace appshell

namespace appshell {

// The area folders as plain paths, with containment checks only. Used until the local storage
// service provides the lookup, and by hosts (benchmarks) that serve fixed folders.
class FolderLocator : public FileLocator {
public:
    struct Folders {
        QString global;
        QString projects;
        QString staticSdkAssets;
        QString downloadedFiles;
    };
    explicit FolderLocator(Folders folders);
    // The default layout below a root folder.
    static Folders under(const QString& root);

    QString filePath(ServedArea area, const QString& relativePath) const override;
    QString resolveDownloadedFile(const QString& relativePath) const override;

private:
    Folders m_folders;
};

// `base` joined with `relativePath`, refused (RefusedPathError) when "." and ".." segments take
// it out of `base`.
QString joinContained(const QString& base, const QString& relativePath);

}  // namespace appshell
