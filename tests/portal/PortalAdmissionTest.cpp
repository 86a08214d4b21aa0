// Whom the portal's pages serve: LAN hosts of the gateway, customers of outside access
// servers, and the designer's preview.
#include "portal/PortalAdmission.h"

#include <gtest/gtest.h>

#include "portal/PortalEngineFixture.h"

namespace qw {
namespace {

class PortalAdmissionTest : public test::PortalEngineFixture {
 protected:
  TPortalAcceptance Accept(const std::string& client, const std::string& parameters,
                           bool sessionRequired) {
    return TPortalAdmission(sessions_.get(), network_.get())
        .AcceptWebRequest(client, parameters, sessionRequired);
  }
};

TEST_F(PortalAdmissionTest, ClientIdentification) {
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  TPortalSession remote = sessions_->customer;
  remote.Login = "roamer";
  remote.ConnectionKind = 3;
  remote.ClientAddress = "203.0.113.9";  // the device its access server named
  sessions_->sessions[2] = remote;
  struct Case {
    const char* client;
    const char* params;
    bool radius;
    bool required;
    bool accepted;
    int32_t session;
  } cases[] = {
      {"192.168.1.20", "", false, true, true, 1},      // LAN host with its session
      {"192.168.1.21", "", false, false, true, -1},    // LAN host, no session needed
      {"192.168.1.21", "", false, true, false, -1},    // LAN host, session needed
      {"192.168.2.20", "", false, false, false, -1},   // another network
      {"192.0.2.20", "", false, false, false, -1},     // a public 192.x address
      {"192.168.99.20", "", false, false, false, -1},  // another network (see below)
      {"192.168.1.1", "", false, false, false, -1},    // the gateway itself
      {"192.168.1.255", "", false, false, false, -1},  // broadcast
      {"not an address", "", false, false, false, -1},
      {"203.0.113.9", "username=roamer", true, true, true, 2},
      {"203.0.113.9", "iduser=42&username=roamer", true, true, true, 2},
      {"203.0.113.10", "username=roamer", true, true, false, -1},  // anyone else
      {"203.0.113.10", "username=roamer", true, false, true, -1},
      {"192.168.1.21", "username=roamer", true, true, false, -1},  // a LAN host: its own
      {"203.0.113.9", "username=demo", true, true, false, -1},     // a LAN customer's session
      {"203.0.113.9", "username=roamer", false, false, false, -1},
      {"203.0.113.9", "previewmode=1", false, true, true, -1},  // preview: never a session
      {"192.168.1.20", "previewmode=1", false, true, true, -1},
  };
  for (const Case& c : cases) {
    ServerConfig->RadiusServerEnabled = c.radius;
    auto a = Accept(c.client, c.params, c.required);
    EXPECT_EQ(a.Accepted, c.accepted) << c.client << " " << c.params;
    EXPECT_EQ(a.SessionIndex, c.session) << c.client << " " << c.params;
  }
  network_->lan = "10.20.0.1";
  network_->prefix = 16;
  EXPECT_TRUE(Accept("10.20.7.9", "", false).Accepted);
  EXPECT_FALSE(Accept("10.21.7.9", "", false).Accepted);
  ServerConfig->HotspotEnabled = false;
  EXPECT_FALSE(Accept("10.20.7.9", "", false).Accepted);
}

// The login form's post is for LAN hosts only, and the preview; the refusal page for all.
TEST_F(PortalAdmissionTest, EachKindOfPageAdmitsItsClients) {
  OpenCustomerSession();
  ServerConfig->RadiusServerEnabled = true;
  const TPortalAdmission admission(sessions_.get(), network_.get());
  using C = TPortalClients;
  struct Case {
    const char* client;
    const char* params;
    C clients;
    bool accepted;
    int32_t session;
    int32_t host;
  } cases[] = {
      {"192.168.1.20", "", C::kLanHosts, true, -1, 20},
      {"192.168.1.21", "", C::kLanHosts, true, -1, 21},
      {"203.0.113.9", "username=demo", C::kLanHosts, false, -1, 0},
      {"203.0.113.9", "previewmode=1", C::kLanHosts, true, -1, 0},
      {"192.168.1.20", "", C::kClients, true, 1, 20},
      {"192.168.1.21", "", C::kClients, true, -1, 21},
      {"192.168.1.21", "", C::kSessionHolders, false, -1, 21},
      {"192.168.1.20", "", C::kSessionHolders, true, 1, 20},
      {"not an address", "", C::kAnyone, true, -1, 0},
  };
  for (const Case& c : cases) {
    TPortalAcceptance a = admission.Admit(c.client, c.params, c.clients);
    EXPECT_EQ(a.Accepted, c.accepted) << c.client << " " << c.params;
    EXPECT_EQ(a.SessionIndex, c.session) << c.client << " " << c.params;
    EXPECT_EQ(a.HostOctet, c.host) << c.client << " " << c.params;
  }
  // Without the gateway's side nothing is a LAN host.
  const TPortalAdmission blind(sessions_.get(), nullptr);
  EXPECT_FALSE(blind.Admit("192.168.1.20", "", C::kLanHosts).Accepted);
  EXPECT_EQ(blind.LanClientAddress("192.168.99.20"), "192.168.99.20");
}

TEST_F(PortalAdmissionTest, RedirectedSourcesStandForTheirLanHostAndGetOneRequestEach) {
  network_->lan = "10.1.2.1";
  const TPortalAdmission admission(sessions_.get(), network_.get());
  ServerConfig->RedirectMode = 0;
  EXPECT_EQ(admission.LanClientAddress("192.168.99.20"), "10.1.2.20");
  EXPECT_EQ(admission.LanClientAddress("10.1.2.20"), "10.1.2.20");
  EXPECT_EQ(admission.LanClientAddress("192.168.98.20"), "192.168.98.20");
  ServerConfig->RedirectMode = 1;
  EXPECT_EQ(admission.LanClientAddress("192.168.99.20"), "192.168.99.20");
  EXPECT_TRUE(TPortalAdmission::OneRequestPerConnection("192.168.99.20"));
  EXPECT_FALSE(TPortalAdmission::OneRequestPerConnection("10.1.2.20"));
  EXPECT_FALSE(TPortalAdmission::OneRequestPerConnection("not an address"));
}

}  // namespace
}  // namespace qw
