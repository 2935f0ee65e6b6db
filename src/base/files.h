// Small file-system steps that several packages take the same way. Thread-safe (no state).
#ifndef MAVREL_BASE_FILES_H_
#define MAVREL_BASE_FILES_H_

#include <string>

#include "src/base/error.h"

namespace mavrel {

// Creates `dir` and every missing parent, each with rwxr-xr-x less the umask; an existing
// directory is no error. Errors read "mkdir <path>: <reason>" for the step that failed, or
// "mkdir <dir>: not a directory" when `dir` exists as something else.
Status MakeDirs(const std::string& dir);

}  // namespace mavrel

#endif  // MAVREL_BASE_FILES_H_
