// The few file-system calls the configuration search makes, behind one header per platform.
#pragma once

#include <string>

#include "core/result.h"

namespace tolvane {

// True when path names something that exists and is not a directory.
bool existsAndIsNoDirectory(const std::string& path);

// The whole content of a file, byte for byte; the error text names the step and the reason
// ("open PATH: REASON", "read PATH: REASON").
Result<std::string> readWholeFile(const std::string& path);

// The process's working directory with '/' between its parts, or "" when it cannot be told.
std::string currentDirectory();

}  // namespace tolvane
