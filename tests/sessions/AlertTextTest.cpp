// The alert lines read from UserAlerts.
#include <gtest/gtest.h>

#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "sessions/SessionsEngines.h"
#include "sessions/SocketsManager.h"
#include "support/EmbeddedDatabase.h"

namespace qw {
namespace {

TEST(AlertTextTest, PlainAndBackgroundForms) {
  test::ScopedDataFolder data;
  test::ScopedEmbeddedDatabase db(data);
  ASSERT_TRUE(db.Connect());
  dmDBCommon->ExecSQL(
      "INSERT INTO UserAlerts (IDUserAlert, Html, Width, Height, FullScreen) VALUES (4, " +
      dmDBCommon->Dialect().QuotedStr("<b>Closing</b>\r\nat 8") + ", 300, 200, " +
      dmDBCommon->Dialect().BoolToSQL(true) + ")");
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
