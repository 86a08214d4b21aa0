#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qw {

class TSocketsManager;

// The consoles' file exchange: a file from the server (226, and 229's reply), a file to
// the server (227: a new server or portal configuration is loaded into a fresh object
// first, and only a clean load replaces the file and the running configuration), and a
// copy into the web folder's images repository (249). Handlers run on the engine thread;
// the dispatcher holds ServerLock.
void RegisterConsoleFileCommands(TSocketsManager& server);

// The file a console names, as a path here, when a console may reach it: the data
// folder's own files, the Data Files tree and the web folder, symbolic links resolved;
// never the database or backup folders, the crash report, a dot-file or a path with a
// dot-folder. Nothing otherwise (logged by the caller).
std::optional<std::string> ConsoleFilePath(std::string_view name);

// True when text reads as an ini file: every line blank, a comment, a [section] or a
// name=value line, and no NUL byte.
bool IsIniText(std::string_view text);

}  // namespace qw
