#include "sessions/WorkstationFileMessages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "CommonQuaywise/DosDateTime.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "datastore/DbValue.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "platform/FileRead.h"
#include "platform/FileWrite.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

namespace fs = std::filesystem;

// The bytes of a regular file (no link, no folder); nothing when it cannot be read.
std::optional<std::string> ReadRegularFile(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  return TryReadWholeFile(path);
}

// A customer's own copy of a user file: the user files folder, "IDUser.IDUserFile".
std::string OwnCopy(int32_t idUser, int32_t idUserFile) {
  return GetUserFilesFolder() + "/" + std::to_string(idUser) + "." + std::to_string(idUserFile);
}

void UserFileDownload(TMessageContext& ctx) {
  const int32_t idUser = ctx.Values.IntValue("IDUser");
  const int32_t idUserFile = ctx.Values.IntValue("IDUserFile");
  auto row = dmDBCommon->NewQuery(
      "Select StartingFile, FileToLoad, Upgradable From UserFiles Where IDUserFile=?",
      {idUserFile});
  row->Open();
  if (row->Eof()) throw std::runtime_error("no user file " + std::to_string(idUserFile));
  const TDbValue upgradable = row->FieldByName("Upgradable");
  std::string path;
  if (!upgradable.IsNull() && upgradable.AsBoolean()) {
    path = OwnCopy(idUser, idUserFile);
    std::error_code ec;
    if (!fs::exists(path, ec)) path = ExpandPathMacros(row->FieldByName("StartingFile").AsString());
  } else {
    path = ExpandPathMacros(row->FieldByName("FileToLoad").AsString());
  }
  if (path.empty()) {
    ctx.SendReply("EMPTY");
    return;
  }
  const std::optional<std::string> data = ReadRegularFile(path);
  if (!data) {
    ctx.SendReply("ErrorMsg=File Not Found : " + path);
    return;
  }
  ctx.SendReply("FileAge=" + std::to_string(FileAge(path)) +
                "\r\nFileSize=" + std::to_string(data->size()) + "\r\nFileData=" + *data + "\r\n");
}

void UserFileUpload(TMessageContext& ctx) {
  const int32_t idUser = ctx.Values.IntValue("IDUser");
  const int32_t idUserFile = ctx.Values.IntValue("IDUserFile");
  auto row =
      dmDBCommon->NewQuery("Select IDUserFile From UserFiles Where IDUserFile=?", {idUserFile});
  row->Open();
  if (row->Eof()) return;
  const size_t at = ctx.Body.find("FileData=");
  const auto size = ascii::ParseInt64(ascii::Trim(ctx.Values.StringValue("FileSize", true)));
  if (at == std::string::npos || !size || *size < 0) {
    LogQuietly("User file " + std::to_string(idUserFile) + " of user " + std::to_string(idUser) +
               " not saved: no file data or size");
    return;
  }
  std::string_view data = std::string_view(ctx.Body).substr(at + 9);
  // The data may be followed by the line's CR LF; anything else is a file cut short or
  // padded, which must not replace the good copy.
  if (data.size() == static_cast<size_t>(*size) + 2 && data.ends_with("\r\n"))
    data.remove_suffix(2);
  if (data.size() != static_cast<size_t>(*size)) {
    LogQuietly("User file " + std::to_string(idUserFile) + " of user " + std::to_string(idUser) +
               " not saved: " + std::to_string(data.size()) + " bytes received of " +
               std::to_string(*size));
    return;
  }
  const std::string path = OwnCopy(idUser, idUserFile);
  WriteFileAtomically(path, data, 0600);
  const auto dos = ascii::ParseInt64(ascii::Trim(ctx.Values.StringValue("FileAge", true)));
  const std::optional<TDateTime> age = dos && *dos >= 0 && *dos <= UINT32_MAX
                                           ? DosDateTimeToDateTime(static_cast<uint32_t>(*dos))
                                           : std::nullopt;
  if (age) {
    const timespec times[2] = {{LocalDateTimeToUnix(*age), 0}, {LocalDateTimeToUnix(*age), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

void ProgramDownload(TMessageContext& ctx) {
  const std::string name = FileNamePart(ctx.Values.StringValue("ExeName", true));
  const std::string shown = GetUpdatePackSharePath() + "\\" + name;
  std::optional<std::string> data;
  if (!name.empty()) data = ReadRegularFile(GetUpdatePackFolder() + "/" + name);
  if (!data) {
    ctx.SendReply("FileSize=0\r\nErrorMsg=File Not Found : " + shown);
    return;
  }
  ctx.SendReply("FileSize=" + std::to_string(data->size()) + "\r\nFileData=" + *data + "\r\n");
}

}  // namespace

std::string FileNamePart(std::string_view name) {
  std::string text(ascii::Trim(name));
  const size_t slash = text.find_last_of("/\\");
  if (slash != std::string::npos) text.erase(0, slash + 1);
  if (text == "." || text == ".." || text.find('\0') != std::string::npos) return {};
  return text;
}

void RegisterWorkstationFileMessages(TSocketsManager& server) {
  server.RegisterHandler(55, UserFileDownload);
  server.RegisterHandler(56, UserFileUpload);
  server.RegisterHandler(57, ProgramDownload);
}

}  // namespace qw
