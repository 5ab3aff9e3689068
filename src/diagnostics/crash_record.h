// The record of the shell's own fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL).
//
// A crash leaves the process in a state where nothing may be trusted: no allocation, no lock, no
// Qt, no log store. So the record is written by a signal handler with async-signal-safe calls
// only, into a file opened when the handler was installed, and read by the next start, which
// logs it through the log store (and so into Share logs) and removes it. Everything the handler
// needs is made beforehand: the file, the version text, an alternate stack (a stack overflow
// leaves none to run on) and the unwinder behind backtrace(), whose first call loads a library.
//
// The file is emptied when it is opened: a run that ends cleanly leaves it empty, and an empty
// record is no record, so a crash is reported once.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace appshell::crash_record {

// The record's file in the data folder.
QString fileIn(const QString& appSupportDir);

// What a previous run left in `file`: its text, or nullopt when there is none (no file, or an
// empty one). The file is removed either way.
std::optional<QString> takePrevious(const QString& file);

// Opens `file` (created 0600, emptied) and installs the handler of the fatal signals, which
// writes the signal, the fault address, `version` and a backtrace there, then lets the signal
// end the process as it would have without the handler. A later call points the handler at a
// new file. False when the file cannot be opened; the handler is not installed then.
bool install(const QString& file, const QByteArray& version);

}  // namespace appshell::crash_record
