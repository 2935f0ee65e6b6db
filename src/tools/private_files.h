// The file tools' view of the runtime's private files (src/base/private_files.h).
#ifndef MAVREL_TOOLS_PRIVATE_FILES_H_
#define MAVREL_TOOLS_PRIVATE_FILES_H_

#include "src/base/private_files.h"

namespace mavrel::tools {

using ::mavrel::PrivateFileRefusal;
using ::mavrel::PrivateFiles;

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_PRIVATE_FILES_H_
