#include "platform/PathTranslator.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace qw {
namespace {

class PathTranslatorTest : public ::testing::Test {
 protected:
  PathTranslatorTest()
      : program_(test::PutFolder(temp_, "prog")),
        appData_(test::PutFolder(temp_, "appdata")),
        outside_(test::PutFolder(temp_, "outside")),
        translator_(PathRoots{program_, appData_, appData_ + "/Torvanelle/Windows",
                              appData_ + "/Torvanelle/Drives", ""}) {
    test::PutFile(temp_, "appdata/Torvanelle/Torvanelle Quaywise/Data Files/photo.jpg");
    test::PutFile(temp_, "outside/secret.txt", "secret");
    ::symlink((outside_ + "/secret.txt").c_str(), (appData_ + "/secret-link").c_str());
    ::symlink(outside_.c_str(), (appData_ + "/outside-dir").c_str());
    ::symlink((appData_ + "/missing").c_str(), (appData_ + "/dangling").c_str());
    ::symlink((appData_ + "/Torvanelle").c_str(), (program_ + "/data-link").c_str());
  }

  test::TempDir temp_;
  std::string program_, appData_, outside_;
  PathTranslator translator_;
};

TEST_F(PathTranslatorTest, MapsWindowsPathsBelowTheRoots) {
  const std::string quaywise = appData_ + "/Torvanelle/Torvanelle Quaywise";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\ProgramData\\Torvanelle\\new.txt", appData_ + "/Torvanelle/new.txt"},
      {"c:\\documents and settings\\all users\\application data\\Torvanelle",
       appData_ + "/Torvanelle"},
      {"%ALLUSERSPROFILE%\\Torvanelle\\Torvanelle Quaywise", quaywise},
      {"%appdata%/Torvanelle", appData_ + "/Torvanelle"},
      {"%windir%\\system32", appData_ + "/Torvanelle/Windows/system32"},
      {"C:\\WINDOWS\\win.ini", appData_ + "/Torvanelle/Windows/win.ini"},
      {"%PROGRAMFILES%\\WebServer", program_ + "/WebServer"},
      {"C:\\Program Files (x86)\\Common Files\\x.dll", program_ + "/x.dll"},
      {"C:\\Torvanelle Quaywise Backup",
       appData_ + "/Torvanelle/Drives/C/Torvanelle Quaywise Backup"},
      {"d:Backups\\Monday", appData_ + "/Torvanelle/Drives/D/Backups/Monday"},
      {"\\Temp\\x.zip", appData_ + "/Torvanelle/Drives/C/Temp/x.zip"},
      {"  WebServer\\.\\index.htm  ", program_ + "/WebServer/index.htm"},
      {appData_ + "//Torvanelle/", appData_ + "/Torvanelle"},
      // Existing entries are found whatever the case, missing ones keep their spelling.
      {"%ALLUSERSPROFILE%\\TORVANELLE\\TORVANELLE QUAYWISE\\DATA FILES\\PHOTO.JPG",
       quaywise + "/Data Files/photo.jpg"},
      {"%ALLUSERSPROFILE%\\TORVANELLE\\NEW\\FILE.TXT", appData_ + "/Torvanelle/NEW/FILE.TXT"},
      // The root itself is recognised whatever the case (upper-cased Linux paths).
      {"C:" + std::string(), appData_ + "/Torvanelle/Drives/C"},
      // A link that stays inside is followed.
      {"data-link\\Torvanelle Quaywise", quaywise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(translator_.Translate(c.in), c.out);
  }
}

TEST_F(PathTranslatorTest, RecognisesRootsInAnyCase) {
  std::string upper = appData_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(translator_.Translate(upper + "/TORVANELLE"), appData_ + "/Torvanelle");
}

TEST_F(PathTranslatorTest, RelativePathsTakeTheGivenBase) {
  EXPECT_EQ(translator_.Translate("x\\y.txt", appData_ + "/Torvanelle"),
            appData_ + "/Torvanelle/x/y.txt");
  EXPECT_THROW(translator_.Translate("x.txt", outside_), EPathRefused);
}

TEST_F(PathTranslatorTest, RefusesWhatWouldLeaveTheRoots) {
  struct Case {
    std::string in, reason;
  } cases[] = {
      {"", "empty path"},
      {"   ", "empty path"},
      {std::string("a\0b", 3), "NUL in path"},
      {"\\\\server\\share\\file.txt", "network path"},
      {"//server/share", "network path"},
      {"..\\x.txt", "parent folder reference"},
      {"C:\\ProgramData\\..\\..\\etc\\passwd", "parent folder reference"},
      {"%ALLUSERSPROFILE%\\Torvanelle\\..\\x", "parent folder reference"},
      {"/etc/passwd", "outside the server's folders"},
      {outside_ + "/secret.txt", "outside the server's folders"},
      {"%ALLUSERSPROFILE%\\secret-link", "symbolic link out of the server's folders"},
      {"%ALLUSERSPROFILE%\\OUTSIDE-DIR\\secret.txt", "symbolic link out of the server's folders"},
      {"%ALLUSERSPROFILE%\\dangling", "symbolic link that leads nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      std::string out = translator_.Translate(c.in);
      ADD_FAILURE() << "accepted as " << out;
    } catch (const EPathRefused& e) {
      EXPECT_EQ(e.Reason(), c.reason);
      EXPECT_EQ(e.Path(), c.in);
    }
  }
}

TEST_F(PathTranslatorTest, ExpandMacrosKeepsTheRestOfTheText) {
  EXPECT_EQ(translator_.ExpandMacros("x %WinDir%\\a %PROGRAMFILESCOMMON% %OTHER% %"),
            "x " + appData_ + "/Torvanelle/Windows\\a " + program_ + " %OTHER% %");
}

TEST(PeerFileName, KeepsOnlyTheLastComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\Windows\\win.ini", "win.ini"},
      {"../../etc/passwd", "passwd"},
      {"C:report.pdf", "report.pdf"},
      {"/abs/path/", ""},
      {"..", ""},
      {"dir/.", ""},
      {"", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerFileName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qw

namespace qw {
namespace {

TEST(PathTranslatorConfine, OnlyTheServersOwnFolderOfTheCommonDataIsReachable) {
  test::TempDir temp;
  std::string program = test::PutFolder(temp, "prog"), appData = test::PutFolder(temp, "lib");
  test::PutFile(temp, "lib/otherdb/table.frm", "x");
  test::PutFile(temp, "lib/Torvanelle/Torvanelle Quaywise/QuaywiseServer.ini", "x");
  PathRoots roots{program, appData, appData + "/Torvanelle/Windows", appData + "/Torvanelle/Drives",
                  appData + "/Torvanelle"};
  PathTranslator translator(roots);
  EXPECT_EQ(translator.Translate(
                "%ALLUSERSPROFILE%\\Torvanelle\\Torvanelle Quaywise\\QuaywiseServer.ini"),
            appData + "/Torvanelle/Torvanelle Quaywise/QuaywiseServer.ini");
  EXPECT_THROW(translator.Translate("%ALLUSERSPROFILE%\\otherdb\\table.frm"), EPathRefused);
  EXPECT_THROW(translator.Translate("C:\\ProgramData\\otherdb\\table.frm"), EPathRefused);
}

}  // namespace
}  // namespace qw
