#pragma once

namespace qw {

class TSocketsManager;

// The files a workstation exchanges with the server: a customer's user file down (55) and
// up (56), and a program of the update pack down (57). Names from the message never
// choose a folder: user files are named by numbers, programs by their file-name part.
// An upload is written only when it arrived whole ("FileSize" bytes after "FileData=").
// Handlers: caller (the dispatcher) holds ServerLock.
void RegisterWorkstationFileMessages(TSocketsManager& server);

}  // namespace qw
