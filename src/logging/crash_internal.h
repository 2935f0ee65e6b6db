// Internals of the crash reports: the crash log file and the fatal signal handler, written with
// async-signal-safe calls only (no allocation, no locks, write(2) for output). Not for use
// outside the logging package.
#ifndef MAVREL_LOGGING_CRASH_INTERNAL_H_
#define MAVREL_LOGGING_CRASH_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/logging/logging.h"

namespace mavrel::logging::internal {

// Creates `dir` with its parents (0755), appends `report` and one more "\n" to
// "mavrel.crash.log" in it (created 0644). Failures are ignored.
void AppendCrashReport(std::string_view dir, std::string_view report);

// What the signal handler needs to know, kept in fixed buffers.
void SetSignalCrashDir(std::string_view dir);
void SetSignalRecordFormat(Format format);
void InstallFatalSignalHandlers();

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) for the given Unix time and
// zone offset in seconds ("Z" for 0). Writes at most 40 bytes to `buf`; returns the length.
size_t FormatTimeSignalSafe(int64_t sec, int64_t nsec, int64_t gmtoff, char* buf);

// The report text of a fatal signal: "signal SIGSEGV: segmentation violation".
std::string_view SignalDescription(int sig);

}  // namespace mavrel::logging::internal

#endif  // MAVREL_LOGGING_CRASH_INTERNAL_H_
