#include "sessions/ConsoleFileCommands.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "CommonQuaywise/CaptivePortalConfig.h"
#include "CommonQuaywise/DosDateTime.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "platform/AsciiText.h"
#include "platform/FileWrite.h"
#include "platform/PathTranslator.h"
#include "sessions/ConfigurationApply.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/GestoreServerMultipli.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCrashReportName = "QuaywiseServer.elf";
constexpr int32_t kKindServerConfig = 1;
constexpr int32_t kKindPortalConfig = 2;

fs::path Resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? fs::path() : p;
}

// True when path lies in folder (or is it).
bool Within(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

bool HasDotPart(const fs::path& path, const fs::path& from) {
  const fs::path relative = path.lexically_relative(from);
  for (const fs::path& part : relative)
    if (part.native().starts_with(".")) return true;
  return false;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a console sent after "FileData=", without the final CR LF when there is one.
std::string FileData(const std::string& body) {
  const size_t at = body.find("FileData=");
  if (at == std::string::npos) throw std::invalid_argument("no FileData");
  std::string data = body.substr(at + 9);
  if (data.ends_with("\r\n")) data.resize(data.size() - 2);
  return data;
}

// True when path is the file of that name in the data folder (names compared as Windows
// does, without regard to case).
bool IsDataFolderFile(const std::string& path, std::string_view name) {
  const fs::path p(path);
  std::error_code ec;
  return ascii::UpperCase(p.filename().string()) == ascii::UpperCase(name) &&
         fs::equivalent(p.parent_path(), GetDataFolder(), ec);
}

// The server's configuration files (the ini files of the data folder) hold its passwords
// and switch its protections.
bool IsConfigurationFile(const std::string& path) {
  const fs::path p(path);
  std::error_code ec;
  return ascii::UpperCase(p.extension().string()) == ".INI" &&
         fs::equivalent(p.parent_path(), GetDataFolder(), ec);
}

// Reading or writing a configuration file needs the operator's right to configure; the
// server's own requests have every right. A refusal is logged and answered as a failed
// command.
bool MayTouchFile(TMessageContext& ctx, const std::string& path) {
  if (ctx.OwnOrigin || !IsConfigurationFile(path)) return true;
  const TSocketInfo* info = ctx.Info();
  const int32_t idOperator = info ? info->IDOperator : -1;
  if (idOperator == TOperatore::kAllRightsOperator) return true;
  TGestoreOperatoriServer* operators = GestoreOperatoriServer.TryGet();
  if (operators && operators->OperatorHasRight(idOperator, TGestoreOperatoriServer::kCodeConfig))
    return true;
  LogQuietly("Request " + std::to_string(ctx.Number) + " for " +
             fs::path(path).filename().string() + " refused to operator " +
             std::to_string(idOperator) + ": no right to configure (" +
             std::to_string(TGestoreOperatoriServer::kCodeConfig) + ")");
  ctx.ReplyCommandError(ctx.Entry.label);
  return false;
}

// A private folder for loading a configuration text before it replaces the real one.
class TScratchFolder {
 public:
  TScratchFolder() {
    std::string pattern = GetDataFolder() + "/.config-check-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category());
    path_ = pattern;
  }
  ~TScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The text loads as the file of that kind into a fresh configuration object; raises
// otherwise.
void CheckConfigurationText(int32_t kind, const std::string& text) {
  if (!IsIniText(text)) throw std::invalid_argument("the text is no configuration file");
  TScratchFolder scratch;
  const char* name = kind == kKindServerConfig ? kServerConfigFileName : kCaptivePortalFileName;
  WriteFileAtomically(scratch.Path() + "/" + name, text, 0600);
  TServerConfig::Environment environment = TServerConfig::Environment::System();
  environment.dataFolder = scratch.Path();
  TServerConfig fresh(environment);
  fresh.Load();
}

void FileFromServer(TMessageContext& ctx) {
  try {
    const std::optional<std::string> path =
        ConsoleFilePath(ctx.Values.StringValue("Filename", true));
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) {
      if (!path) LogQuietly("File request refused: " + ctx.Values.StringValue("Filename", true));
      ctx.SendReply("ErrorMsg=NOTFOUND");
      return;
    }
    if (!MayTouchFile(ctx, *path)) return;
    const int64_t age = FileAge(*path);
    if (std::to_string(age) == ascii::Trim(ctx.Values.StringValue("Fileage", true))) {
      ctx.SendReply("ErrorMsg=NOTMODIFIED");
      return;
    }
    const std::string data = ReadWhole(*path);
    ctx.SendReply("FileAge=" + std::to_string(age) + "\r\nFileSize=" + std::to_string(data.size()) +
                  "\r\nFileData=" + data + "\r\n");
  } catch (const std::exception& e) {
    LogQuietly(std::string("File request : ") + e.what());
    ctx.SendReply("ErrorMsg=EXCEPTION");
  }
}

void FileToServer(TMessageContext& ctx) {
  try {
    const TEnStringList& v = ctx.Values;
    const std::optional<std::string> path = ConsoleFilePath(v.StringValue("Filename"));
    if (!path) throw std::invalid_argument("refused path " + v.StringValue("Filename"));
    if (!MayTouchFile(ctx, *path)) return;
    const int32_t kind = v.IntValue("FileKind", true, 0);
    const bool serverIni = IsDataFolderFile(*path, kServerConfigFileName);
    const bool portalIni = IsDataFolderFile(*path, kCaptivePortalFileName);
    if (serverIni != (kind == kKindServerConfig) || portalIni != (kind == kKindPortalConfig))
      throw std::invalid_argument("file kind " + std::to_string(kind) + " may not write " + *path);
    // The configuration files keep their own spelling, whatever the console's.
    const std::string target = serverIni   ? GetDataFolder() + "/" + kServerConfigFileName
                               : portalIni ? GetDataFolder() + "/" + kCaptivePortalFileName
                                           : *path;
    const bool local = ascii::UpperCase(ascii::Trim(v.StringValue("LocalServer", true))) == "TRUE";
    const std::string text = local ? ReadWhole(target) : FileData(ctx.Body);
    if (kind == kKindServerConfig || kind == kKindPortalConfig) CheckConfigurationText(kind, text);
    if (!local) WriteFileAtomically(target, text, 0600);
    if (kind == kKindServerConfig) {
      ServerConfig->Load();
      ApplyServerConfiguration();
    } else if (kind == kKindPortalConfig) {
      ServerConfig->CaptivePortal.Load();
    }
    ctx.SendReply("UPDATED");
  } catch (const std::exception& e) {
    LogQuietly(std::string("SendFileToServer : ") + e.what());
    ctx.ReplyCommandError(ctx.Entry.label);
  }
}

// 249 copies from the Data Files tree or the web folder only.
void CopyFile(TMessageContext& ctx) {
  const std::string name = ctx.Values.StringValue("FileName");
  const std::optional<std::string> source = ConsoleFilePath(name);
  const fs::path resolved = source ? fs::path(*source) : fs::path();
  if (!source || !(Within(resolved, Resolved(GetDataFilesFolder())) ||
                   Within(resolved, Resolved(GetWebServerFolder()))))
    throw std::invalid_argument("refused copy of " + name);
  const std::string target = PeerFileName(name);
  if (target.empty() || target.starts_with(".")) throw std::invalid_argument("no file name");
  const fs::path folder = GetImagesRepositoryPath(false);
  fs::create_directories(folder);
  fs::copy_file(resolved, folder / target, fs::copy_options::overwrite_existing);
  ctx.SendReply("Filename=" + target);
}

void CopyToImagesRepository(TMessageContext& ctx) {
  try {
    CopyFile(ctx);
  } catch (const std::exception& e) {
    LogQuietly(std::string("Copy to the images repository : ") + e.what());
    ctx.ReplyCommandError("");
  }
}

}  // namespace

bool IsIniText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = ascii::Trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return false;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
  }
  return true;
}

std::optional<std::string> ConsoleFilePath(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || ascii::Trim(name).empty()) return std::nullopt;
  std::string expanded;
  try {
    expanded = ExpandPathMacros(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const fs::path path = Resolved(expanded);
  if (path.empty()) return std::nullopt;
  const fs::path data = Resolved(GetDataFolder());
  const fs::path dataFiles = Resolved(GetDataFilesFolder());
  const fs::path web = Resolved(GetWebServerFolder());
  const fs::path database = Resolved(GetAccessDataFolder());
  std::string backupRoot;
  try {
    backupRoot = GetBackupRootFolder();
  } catch (const std::exception&) {
  }
  if (Within(path, database) || (!backupRoot.empty() && Within(path, Resolved(backupRoot))))
    return std::nullopt;
  if (IsDataFolderFile(path.string(), kCrashReportName)) return std::nullopt;
  if (Within(path, dataFiles) && path != dataFiles && !HasDotPart(path, dataFiles))
    return path.string();
  if (Within(path, web) && path != web && !HasDotPart(path, web)) return path.string();
  if (path.parent_path() == data && !HasDotPart(path, data)) return path.string();
  return std::nullopt;
}

void RegisterConsoleFileCommands(TSocketsManager& server) {
  server.RegisterHandler(226, FileFromServer);
  server.RegisterHandler(227, FileToServer);
  // A moved customer's image is fetched from the sibling first, when it can be.
  server.RegisterHandler(229, [](TMessageContext& ctx) {
    try {
      FetchMovedUserImage(ctx.Values);
    } catch (const std::exception& e) {
      LogQuietly(std::string("Document image of a moved customer: ") + e.what());
    }
    FileFromServer(ctx);
  });
  server.RegisterHandler(249, CopyToImagesRepository);
}

}  // namespace qw
