// The few file-system calls the configuration search makes, behind one header per platform.
#pragma once

#include <cstddef>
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

// The platform's unbuffered calls under readWholeFile; failures leave errno set.
namespace rawfile {
int openForReading(const std::string& path);            // a descriptor, or -1
long readSome(int fd, char* buffer, std::size_t size);  // the bytes read, 0 at the end, or -1
void closeFile(int fd);
}  // namespace rawfile

}  // namespace tolvane
