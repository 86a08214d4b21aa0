// The alert lines read from UserAlerts.
#include <filesystem>

#include <gtest/gtest.h>

#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "sessions/SessionsEngines.h"
#include "sessions/SocketsManager.h"
#include "support/TempDir.h"

namespace qw {
namespace {

TEST(AlertTextTest, PlainAndBackgroundForms) {
  test::ScopedDataFolder data;
  TDatabaseSettings s;
  s.AccessDataPathname = data.DataFolder() + "/db";
  std::filesystem::create_directories(s.AccessDataPathname);
  dmDBCommon.Set(std::make_unique<TdmDBCommon>(s));
  ASSERT_TRUE(dmDBCommon->ConnectDB("", 0, true, true));
  dmDBCommon->ExecSQL(
      "INSERT INTO UserAlerts (IDUserAlert, Html, Width, Height, FullScreen) VALUES (4, " +
      QuotedStr("<b>Closing</b>\r\nat 8") + ", 300, 200, " + BoolToSQL(true) + ")");
  EventLoop loop;
  TSocketsManager server(loop, 0, "127.0.0.1");
  WireSocketsManager(server);
  EXPECT_EQ(server.GetAlertText(4, false),
            "LargAvviso=300\r\nAltAvviso=200\r\nFSAvviso=TRUE\r\nHtmlAvviso=<b>Closing</b>\xA7\xA7"
            "at 8");
  EXPECT_EQ(server.GetAlertText(4, true),
            "LargBGAvviso=300\r\nAltBGAvviso=200\r\nFSBGAvviso=TRUE\r\nHtmlBGAvviso=<b>Closing</b>"
            "\xA7\xA7"
            "at 8");
  EXPECT_EQ(server.GetAlertText(5, false), "");
  dmDBCommon.Reset();
  EXPECT_EQ(server.GetAlertText(4, false), "");
}

}  // namespace
}  // namespace qw
