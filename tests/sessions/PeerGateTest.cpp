#include "sessions/PeerGate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"

namespace qw {
namespace {

using R = TGateRefusal;

TSocketInfo Peer(int32_t kind, int32_t op = -1) {
  TSocketInfo i;
  i.Kind = kind;
  i.IDOperator = op;
  return i;
}

TEST(PeerGateTest, Decisions) {
  TPeerGate gate;
  gate.SetSiblingCheck([](std::string_view a) { return a == "10.0.0.2"; });
  gate.SetSessionHolderCheck([](const TSocketInfo& i, std::string_view, const TEnStringList&) {
    return i.Kind == kClientWorkstation && i.BoundID == 5;
  });
  gate.SetPrintBillingAddresses({"10.0.0.8"});
  TSocketInfo holder = Peer(kClientWorkstation);
  holder.BoundID = 5;

  struct Case {
    int number;
    TSocketInfo info;
    const char* address;
    int requestedOperator;
    R expected;
  } cases[] = {
      // Console requests: a console with an operator, nothing less.
      {235, Peer(kClientUnannounced), "10.0.0.9", -1, R::NotAConsole},
      {235, Peer(kClientWorkstation, 3), "10.0.0.9", -1, R::NotAConsole},
      {235, Peer(kClientConsole), "10.0.0.9", -1, R::NoOperator},
      {235, Peer(kClientConsole, 3), "10.0.0.9", -1, R::None},
      {246, Peer(kClientConsole), "127.0.0.1", -1, R::NoOperator},
      // The operator check itself: consoles, and peers that have not announced a kind.
      {253, Peer(kClientConsole), "10.0.0.9", -1, R::None},
      {253, Peer(kClientUnannounced), "10.0.0.9", -1, R::None},
      {253, Peer(kClientWorkstation), "10.0.0.9", -1, R::NotAConsole},
      // The operator login: only the checked operator.
      {254, Peer(kClientConsole, 3), "10.0.0.9", 3, R::None},
      {254, Peer(kClientConsole, 3), "10.0.0.9", 1, R::OtherOperator},
      {254, Peer(kClientConsole), "10.0.0.9", -1, R::NoOperator},
      // ... also before the console's first alive, as the check itself is.
      {254, Peer(kClientUnannounced, 3), "10.0.0.9", 3, R::None},
      {254, Peer(kClientUnannounced, 3), "10.0.0.9", 1, R::OtherOperator},
      {254, Peer(kClientUnannounced), "10.0.0.9", -1, R::NoOperator},
      {254, Peer(kClientWorkstation, 3), "10.0.0.9", 3, R::NotAConsole},
      // Other console requests still need the alive.
      {235, Peer(kClientUnannounced, 3), "10.0.0.9", -1, R::NotAConsole},
      // Siblings by address.
      {37, Peer(kClientUnannounced), "10.0.0.2", -1, R::None},
      {43, Peer(kClientConsole, 1), "10.0.0.3", -1, R::UnknownSibling},
      // Print jobs: this machine, or an address the shop configured; what a peer says it
      // is counts not.
      {18, Peer(kClientUnannounced), "127.0.0.1", -1, R::None},
      {17, Peer(kClientUnannounced), "10.0.0.8", -1, R::None},
      {18, Peer(kClientPrintMonitor), "10.0.0.4", -1, R::NotAPrintPeer},
      {18, Peer(kClientUnannounced), "127.200.3.4", -1, R::None},
      // Only a whole dotted loopback address counts, not text that merely begins so.
      {18, Peer(kClientUnannounced), "127.0.0.1.10", -1, R::NotAPrintPeer},
      {18, Peer(kClientUnannounced), "127.example", -1, R::NotAPrintPeer},
      {17, Peer(kClientWorkstation), "10.0.0.4", -1, R::NotAPrintPeer},
      // Customer requests: the holder of the session only; a login is judged elsewhere.
      {12, holder, "10.0.0.5", -1, R::None},
      {11, Peer(kClientWorkstation), "10.0.0.5", -1, R::NotSessionHolder},
      {46, Peer(kClientUnannounced), "10.0.0.5", -1, R::NotAWorkstation},
      {10, Peer(kClientUnannounced), "10.0.0.5", -1, R::None},
      // Workstation requests: announced workstations only.
      {14, Peer(kClientWorkstation), "10.0.0.5", -1, R::None},
      {14, Peer(kClientUnannounced), "10.0.0.5", -1, R::NotAWorkstation},
      {21, Peer(kClientConsole, 3), "10.0.0.5", -1, R::NotAWorkstation},
      {57, Peer(kClientPrintMonitor), "10.0.0.5", -1, R::NotAWorkstation},
      {19, Peer(kClientOther), "10.0.0.5", -1, R::NotAWorkstation},
      // Relays: a workstation, or a console with an operator.
      {5, Peer(kClientWorkstation), "10.0.0.5", -1, R::None},
      {28, Peer(kClientConsole, 3), "10.0.0.5", -1, R::None},
      {28, Peer(kClientConsole), "10.0.0.5", -1, R::NoOperator},
      {62, Peer(kClientUnannounced), "10.0.0.5", -1, R::NotARelayPeer},
      {49, Peer(kClientPrintMonitor), "10.0.0.5", -1, R::NotARelayPeer},
      // Any client: the hello, the alive and the second connection's check.
      {13, Peer(kClientUnannounced), "10.0.0.5", -1, R::None},
      {23, Peer(kClientUnannounced), "10.0.0.5", -1, R::None},
      {47, Peer(kClientUnannounced), "10.0.0.5", -1, R::None},
  };
  TEnStringList values;
  for (const Case& c : cases) {
    const TCatalogueEntry* e = FindCatalogueEntry(c.number);
    ASSERT_NE(e, nullptr) << c.number;
    EXPECT_EQ(gate.Judge(*e, c.info, c.address, c.requestedOperator, values), c.expected)
        << "message " << c.number << " from kind " << c.info.Kind;
  }
}

TEST(PeerGateTest, WithoutHooksSiblingAndCustomerRequestsAreRefused) {
  TPeerGate gate;
  TEnStringList values;
  TSocketInfo ws = Peer(kClientWorkstation);
  ws.BoundID = 5;
  EXPECT_EQ(gate.Judge(*FindCatalogueEntry(39), Peer(0), "127.0.0.1", -1, values),
            R::UnknownSibling);
  EXPECT_EQ(gate.Judge(*FindCatalogueEntry(6), ws, "10.0.0.5", -1, values), R::NotSessionHolder);
}

TEST(PeerGateTest, AnSmsChargedToACustomerComesFromTheSessionHolderOnly) {
  TPeerGate gate;
  gate.SetSessionHolderCheck([](const TSocketInfo& i, std::string_view, const TEnStringList& v) {
    return i.BoundID == 5 && v.Values("IDUser") == "7";
  });
  TSocketInfo holder = Peer(kClientWorkstation);
  holder.BoundID = 5;
  const TCatalogueEntry& sms = *FindCatalogueEntry(26);
  TEnStringList named("TipoMessaggio=26\r\nMobilePhone=123\r\nIDUser=7");
  TEnStringList anonymous("TipoMessaggio=26\r\nMobilePhone=123\r\nIDUser=");
  EXPECT_EQ(gate.Judge(sms, holder, "10.0.0.5", -1, named), R::None);
  EXPECT_EQ(gate.Judge(sms, Peer(kClientWorkstation), "10.0.0.5", -1, named), R::NotSessionHolder);
  EXPECT_EQ(gate.Judge(sms, Peer(kClientUnannounced), "10.0.0.6", -1, named), R::NotAWorkstation);
  // The navigation log, an order, a URL and an application run naming a customer: the
  // same; naming none, any workstation.
  for (int number : {15, 16, 48, 61}) {
    const TCatalogueEntry& e = *FindCatalogueEntry(number);
    EXPECT_EQ(gate.Judge(e, holder, "10.0.0.5", -1, named), R::None) << number;
    EXPECT_EQ(gate.Judge(e, Peer(kClientWorkstation), "10.0.0.5", -1, named), R::NotSessionHolder)
        << number;
    EXPECT_EQ(gate.Judge(e, Peer(kClientWorkstation), "10.0.0.5", -1, anonymous), R::None)
        << number;
  }
  // An SMS that names no customer charges nobody.
  EXPECT_EQ(gate.Judge(sms, Peer(kClientWorkstation), "10.0.0.5", -1, anonymous), R::None);
}

TEST(PeerGateTest, AddressListsKeepDottedAddressesOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"10.0.0.8", {"10.0.0.8"}},
      {" 10.0.0.8 ; 10.0.0.9,10.0.0.10\t10.0.0.8", {"10.0.0.8", "10.0.0.9", "10.0.0.10"}},
      {"printhost, 10.0.0.256, 10.0.0, 010.000.000.011", {"10.0.0.11"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAddressList(c.text), c.expected) << c.text;
}

TEST(PeerGateTest, CatalogueLookups) {
  EXPECT_EQ(FindCatalogueEntry(213), nullptr);
  EXPECT_EQ(FindCatalogueEntry(245), nullptr);
  EXPECT_EQ(FindCatalogueEntry(300), nullptr);
  EXPECT_STREQ(FindCatalogueEntry(253)->label, "RequestCheckOperator");
  EXPECT_STREQ(FindCatalogueEntry(225)->label, " RequestEliminaBigliettiScaduti");
  EXPECT_EQ(FindCatalogueEntry(5)->senders, kSenderWorkstation | kSenderConsole);
}

}  // namespace
}  // namespace qw
