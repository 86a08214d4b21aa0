// The files a workstation exchanges with the server and its navigation log, on a command
// server on loopback with the real handlers and a database of both kinds.
#include <sys/stat.h>

#include <filesystem>

#include "CommonQuaywise/DosDateTime.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerFolders.h"
#include "ConsoleSupport.h"
#include "sessions/WorkstationFileMessages.h"
#include "sessions/WorkstationServiceMessages.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

class WorkstationFileMessagesTest : public test::ConsoleServerTest {
 protected:
  void Register(TSocketsManager& server) override {
    RegisterWorkstationFileMessages(server);
    RegisterWorkstationServiceMessages(server);
  }
  // A PC with the customer's session on it, and its connection.
  FrameClient PcWithSession(int32_t& idUser, const std::string& mac = "") {
    idUser = AddUser("ada");
    const int32_t pc = AddWorkstation("PC-1");
    FrameClient c = Client();
    c.Request(HelloBody("PC-1"));
    std::string reply;
    auto login = AtWorkstation("ada", pc);
    login.MAC = mac;
    EXPECT_GE(Login(login, reply), 0) << reply;
    return c;
  }
  int32_t AddUserFile(const std::string& starting, const std::string& toLoad, bool upgradable) {
    TDbRecord r;
    r.Set("StartingFile", starting);
    r.Set("FileToLoad", toLoad);
    r.Set("FileOnClient", std::string("C:\\file.cfg"));
    SetFieldBool(r, "Upgradable", upgradable);
    return Insert("UserFiles", r);
  }
  // A file of the Data Files tree as a console's configuration names it.
  static std::string Configured(const std::string& name) {
    return "%ALLUSERSPROFILE%\\Torvanelle\\Torvanelle Quaywise\\Data Files\\" + name;
  }
};

TEST_P(WorkstationFileMessagesTest, AProgramComesOnlyFromTheUpdatePack) {
  std::filesystem::create_directories(GetUpdatePackFolder());
  test::WriteFile(GetUpdatePackFolder() + "/client.exe", std::string("MZ\0\1exe", 7));
  test::WriteFile(GetDataFilesFolder() + "/secret.txt", "not for PCs");
  FrameClient pc = Client();
  pc.Request(HelloBody("PC-1"));
  EXPECT_EQ(pc.Request("TipoMessaggio=57\r\nExeName=client.exe"),
            "FileSize=7\r\nFileData=" + std::string("MZ\0\1exe", 7) + "\r\n");
  // Only the name counts: no way into another folder.
  EXPECT_EQ(pc.Request("TipoMessaggio=57\r\nExeName=..\\..\\UpdatePack\\client.exe"),
            "FileSize=7\r\nFileData=" + std::string("MZ\0\1exe", 7) + "\r\n");
  const std::string missing = pc.Request("TipoMessaggio=57\r\nExeName=..\\secret.txt");
  EXPECT_EQ(missing,
            "FileSize=0\r\nErrorMsg=File Not Found : " + GetUpdatePackSharePath() + "\\secret.txt");
  // Nor through a link the pack holds.
  std::filesystem::create_symlink(GetDataFilesFolder() + "/secret.txt",
                                  GetUpdatePackFolder() + "/link.exe");
  EXPECT_EQ(pc.Request("TipoMessaggio=57\r\nExeName=link.exe"),
            "FileSize=0\r\nErrorMsg=File Not Found : " + GetUpdatePackSharePath() + "\\link.exe");
}

TEST_P(WorkstationFileMessagesTest, AUserFileGoesUpWholeOrNotAtAllAndComesBack) {
  std::filesystem::create_directories(GetUserFilesFolder());
  test::WriteFile(GetDataFilesFolder() + "/start.cfg", "defaults");
  test::WriteFile(GetDataFilesFolder() + "/shared.cfg", "everyone's");
  int32_t idUser = 0;
  FrameClient pc = PcWithSession(idUser);
  const std::string user = "\r\nIDUser=" + std::to_string(idUser);
  const int32_t own = AddUserFile(Configured("start.cfg"), "", true);
  const int32_t shared = AddUserFile("", Configured("shared.cfg"), false);
  const int32_t blank = AddUserFile("", "", false);
  const std::string ownFile = "\r\nIDUserFile=" + std::to_string(own);

  // No copy of his own yet: the starting file.
  const std::string first = pc.Request("TipoMessaggio=55" + user + ownFile);
  EXPECT_NE(first.find("\r\nFileSize=8\r\nFileData=defaults\r\n"), std::string::npos) << first;
  const std::string sharedReply =
      pc.Request("TipoMessaggio=55" + user + "\r\nIDUserFile=" + std::to_string(shared));
  EXPECT_TRUE(sharedReply.ends_with("\r\nFileSize=10\r\nFileData=everyone's\r\n")) << sharedReply;
  EXPECT_EQ(pc.Request("TipoMessaggio=55" + user + "\r\nIDUserFile=" + std::to_string(blank)),
            "EMPTY");

  // An upload cut short, or longer than it says, is not kept.
  const std::string copy =
      GetUserFilesFolder() + "/" + std::to_string(idUser) + "." + std::to_string(own);
  const uint32_t age = DateTimeToDosDateTime(EncodeDateTime({2025, 6, 7, 8, 9, 10, 0}));
  auto upload = [&](const std::string& size, const std::string& data) {
    pc.Send("TipoMessaggio=56" + user + ownFile + "\r\nFileAge=" + std::to_string(age) +
            "\r\nFileSize=" + size + "\r\nFileData=" + data);
    // 56 has no reply: a request after it tells that it was handled.
    pc.Request("TipoMessaggio=14");
  };
  upload("12", "mine\r\n");
  upload("3", "mine\r\n");
  EXPECT_FALSE(std::filesystem::exists(copy));
  upload("6", "mi\r\nne\r\n");  // the line's own CR LF after the bytes
  ASSERT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(test::ReadFile(copy), "mi\r\nne");
  EXPECT_EQ(FileAge(copy), static_cast<int64_t>(age));
  const std::string back = pc.Request("TipoMessaggio=55" + user + ownFile);
  EXPECT_EQ(back, "FileAge=" + std::to_string(age) + "\r\nFileSize=6\r\nFileData=mi\r\nne\r\n");
  upload("9", "truncated");
  upload("1", "xy");
  EXPECT_EQ(test::ReadFile(copy), "truncated");
}

TEST_P(WorkstationFileMessagesTest, TheNavigationLogReachesTheSessionItNames) {
  {
    ServerLockGuard lock(ServerLock());
    ServerConfig->LogURL = true;
  }
  int32_t idUser = 0;
  FrameClient pc = PcWithSession(idUser, "00-11-22-33-44-55");
  int32_t idSession = 0;
  {
    ServerLockGuard lock(ServerLock());
    idSession = ConnectionManager->SessionIDOfUser(idUser);
  }
  const std::string user = "\r\nIDUser=" + std::to_string(idUser);
  EXPECT_EQ(pc.Request("TipoMessaggio=15" + user + "\r\nIDSession=" + std::to_string(idSession) +
                       "\r\nLogData=http://one.example/"),
            "OK");
  EXPECT_EQ(pc.Request("TipoMessaggio=15" + user + "\r\nIDSession=" +
                       std::to_string(idSession + 1) + "\r\nLogData=http://wrong.example/"),
            "OK");
  EXPECT_EQ(pc.Request("TipoMessaggio=15\r\nNumClients=3\r\nMacAddress1=00:11:22:33:44:55"
                       "\r\nLogData1=http://two.example/\r\nMacAddress2=00-11-22-33-44-99"
                       "\r\nLogData2=http://nobody.example/\r\nMacAddress3=\r\nLogData3=x"),
            "OK");
  EXPECT_EQ(pc.Request("TipoMessaggio=15\r\nNumClients=many"), "OK");
  ServerLockGuard lock(ServerLock());
  const int i = ConnectionManager->IndexOfUser(idUser);
  ASSERT_GE(i, 0);
  EXPECT_EQ(ConnectionManager->Session(i).LogData,
            "http://one.example/\r\nhttp://two.example/\r\n");
}

QW_DATABASE_TEST_P(WorkstationFileMessagesTest);

}  // namespace
}  // namespace qw
