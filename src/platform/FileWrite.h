#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qw {

// Writes all of data to fd, going on after partial writes; raises std::system_error
// naming what ("write(<what>)") on failure.
void WriteAll(int fd, std::string_view data, const std::string& what);

// Replaces the file at path with content: a temporary file in the same folder, fsync,
// rename. Readers see either the old or the new file, never a part.
void WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// Appends content to the file at path (created with mode when missing) with one write.
void AppendToFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace qw
