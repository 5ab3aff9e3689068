// One process per data folder: the shell and the headless bridge both take an exclusive lock on a
// file in the data folder before they touch anything in it, so that two processes never share a
// browser profile, a log store or the documents.
#pragma once

#include <QString>

namespace appshell {

class DataFolderLock {
public:
    enum class Outcome {
        acquired,  // this process holds the lock until it ends
        busy,      // another process holds it
        failed,    // the lock file cannot be opened or locked (error() says why)
    };
    struct Result {
        Outcome outcome;
        QString error;
    };

    // Takes the lock of `folder` (which must exist) without waiting. The kernel releases it when
    // the process ends, however it ends, so a lock left by a crashed or killed process is simply
    // taken by the next one. Taking it twice in one process answers `acquired` again.
    static Result acquire(const QString& folder);

    // The lock file inside a data folder.
    static QString lockFilePath(const QString& folder);
};

}  // namespace appshell
