#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// File and folder routines. They take Linux paths: paths from outside go through the path
// translator first. Callable from any thread; they block on the file system.

// Raised when DeleteFolderTree is asked to delete what it never deletes.
class EFolderTreeRefused : public std::runtime_error {
 public:
  EFolderTreeRefused(const std::string& folder, const std::string& reason)
      : std::runtime_error("Folder not deleted (" + reason + "): " + folder) {}
};

// The file name without folder ("/" or "\") and without its extension (from the last ".").
std::string ExtractFileNameNoExt(std::string_view path);

// The size of a regular file in bytes; 0 when it does not exist or is no regular file.
int64_t FileSizeOf(const std::string& path);

// Whether name matches a file mask as on Windows: "*" any run, "?" one character, letters
// compared without case; "*.*" matches every name.
bool MatchesFileMask(std::string_view name, std::string_view mask);

// Appends the name (without folder) of every entry of the mask's folder that matches the
// mask's last component, in the order of the directory ("." and ".." included when they
// match). A mask without a folder means the current one. A missing folder adds nothing.
void ListFilesByMask(const std::string& mask, std::vector<std::string>& names);

// Appends the name of every subfolder of folder but "." and ".."; symbolic links are no
// subfolders.
void ListSubfolders(const std::string& folder, std::vector<std::string>& names);

// Deletes every entry that matches the mask (entries that are folders stay); every error
// is ignored.
void DeleteFilesByMask(const std::string& mask);

// Deletes the folder with everything in it. Never deletes the root folder or a mount
// point (EFolderTreeRefused, before anything is touched); refuses an empty path and a
// folder that is itself a symbolic link. Symbolic links inside are removed as links and
// never followed, and the tree never crosses into another file system. Folders without
// write permission for the owner are given it first (as a read-only attribute would be
// cleared). An OS failure raises std::system_error naming the call and the path; what was
// deleted before stays deleted.
void DeleteFolderTree(const std::string& folder);

// Renames (moves) one file, replacing a file of the target name; across file systems the
// file is copied and the original removed. False when from is no file or the move fails.
bool ShellRenameFile(const std::string& from, const std::string& to);

// Sets the modification and access times of the file to the DOS date-time (local time).
// 0 on success, else the errno of the failing step (EINVAL for an impossible date-time).
int32_t SetFileDosDateTime(const std::string& path, uint32_t dosDateTime);

// Writes count bytes to the open file fd, across partial writes. False when the disk is
// full; any other failure raises std::system_error.
bool WriteBlock(int fd, const void* buffer, size_t count);

}  // namespace qw
