#pragma once

#include <optional>
#include <string>

namespace qw {

// The whole content of the file at path. Raises std::system_error naming the call and the
// path ("open(<path>)", "read(<path>)"): ENOENT when it is missing, EISDIR for a folder,
// EINVAL for anything else that is not a regular file (a pipe, a device).
std::string ReadWholeFile(const std::string& path);

// The same, or nothing when the file cannot be read for any reason: for callers that
// report the failure in their own words or go on without it.
std::optional<std::string> TryReadWholeFile(const std::string& path);

}  // namespace qw
