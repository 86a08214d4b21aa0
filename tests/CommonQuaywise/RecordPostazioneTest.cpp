#include "CommonQuaywise/RecordPostazione.h"

#include <gtest/gtest.h>

#include "CommonQuaywise/AddressHelpers.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

TEST(RecordPostazione, NewRecord) {
  test::VirtualClock clock(46000.25);
  TRecordPostazione r;
  EXPECT_TRUE(r.ComputerName.empty() && r.PublicHostName.empty() && r.Alias.empty() &&
              r.MacAddress.empty() && r.IP.empty());
  EXPECT_EQ(r.IDWorkstationType, kWorkstationPC);
  EXPECT_EQ(r.ConncectionType, 0);
  EXPECT_EQ(r.InfoFlags, 0);
  EXPECT_EQ(r.LastIamAliveSent, 46000.25);
  EXPECT_EQ(r.SIPRegistrationExpiration, 46000.25);
  EXPECT_EQ(r.IDUser, 0);
  EXPECT_EQ(r.IDSession, 0);
}

TEST(RecordPostazione, Predicates) {
  struct Case {
    int32_t type, connection, flags;
    bool computer, openSession, wired, windows;
  };
  const Case cases[] = {
      // A kiosk PC with a hotspot session is a computer, not a wired one, and has no
      // Windows client whatever bit 32 says.
      {8, 1, 2 | 32, true, true, false, false},
      // A PC without a session is a wired computer whatever its connection kind.
      {1, 3, 0, true, false, true, false},
      {1, 3, 32, true, false, true, true},
      {1, 0, 2 | 32, true, true, true, true},
      {1, 2, 2 | 32, true, true, true, true},
      {8, 2, 2, true, true, true, false},
      {2, 0, 32, false, false, false, false},
      {5, 0, 2 | 32, false, true, false, false},
  };
  for (const Case& c : cases) {
    TRecordPostazione r;
    r.IDWorkstationType = c.type;
    r.ConncectionType = c.connection;
    r.InfoFlags = c.flags;
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.connection << "/" << c.flags);
    EXPECT_EQ(r.IsComputer(), c.computer);
    EXPECT_EQ(r.HasOpenSession(), c.openSession);
    EXPECT_EQ(r.IsWiredComputer(), c.wired);
    EXPECT_EQ(r.HasWindowsClient(), c.windows);
  }
}

TEST(RouterKinds, NamesAndPredicates) {
  const char* names[] = {"DD-WRT", "CoovaAP", "Mikrotik", "RADIUS Generic", "OpenWRT"};
  const bool script[] = {true, true, false, false, true};
  const bool coova[] = {false, true, false, false, true};
  for (int32_t type = 0; type < 5; ++type) {
    EXPECT_STREQ(RouterTypeName(type), names[type]);
    EXPECT_EQ(IsScriptRouterType(type), script[type]) << type;
    EXPECT_EQ(IsCoovaOrOpenWRTRouter(type), coova[type]) << type;
  }
  for (int32_t type : {-1, 5, 99}) {
    EXPECT_STREQ(RouterTypeName(type), "");
    EXPECT_FALSE(IsScriptRouterType(type));
    EXPECT_FALSE(IsCoovaOrOpenWRTRouter(type));
  }
}

TEST(NormalizeMacText, ColonsAndCase) {
  EXPECT_EQ(NormalizeMacText("00:1a:2b:3c:4d:5e"), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(NormalizeMacText("00:1a:2b:3c:4d:5e"), NormalizeMacText("00-1A-2B-3C-4D-5E"));
  EXPECT_EQ(NormalizeMacText(""), "");
}

}  // namespace
}  // namespace qw
