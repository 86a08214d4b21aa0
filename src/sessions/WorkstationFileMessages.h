#pragma once

#include <string>
#include <string_view>

namespace qw {

class TSocketsManager;

// The files a workstation exchanges with the server: a customer's user file down (55) and
// up (56), and a program of the update pack down (57). Names from the message never
// choose a folder: user files are named by numbers, programs by their file-name part.
// An upload is written only when it arrived whole ("FileSize" bytes after "FileData=").
// Handlers: caller (the dispatcher) holds ServerLock.
void RegisterWorkstationFileMessages(TSocketsManager& server);

// The file-name part of a name a peer sent, trimmed: no folder, no way up; empty for "."
// and "..", and for a name holding a NUL.
std::string FileNamePart(std::string_view name);

}  // namespace qw
