#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Md5.h"
#include "LoginSupport.h"
#include "platform/EventLoop.h"
#include "sessions/PrintJobMessages.h"
#include "sessions/SocketsManager.h"
#include "sessions/WorkstationSessionMessages.h"
#include "support/FrameClient.h"
#include "support/ServerProcess.h"

namespace qw::test {

// A command server on loopback with the workstation and print-job handlers, over a
// database of both kinds: customers log in at workstations as their clients do, and the
// print-job messages are sent as the print-job engine sends them.
class PrintServerTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddTexts({123, 124, 248});
    auto server = std::make_unique<TSocketsManager>(loop_, 0, "127.0.0.1");
    RegisterWorkstationSessionMessages(*server);
    RegisterPrintJobMessages(*server);
    InstallSessionHolderCheck(server->Gate());
    // The operator check of a console, as the consoles' tests have it.
    server->RegisterHandler(253, [](TMessageContext& ctx) {
      ctx.Info()->IDOperator = 1;
      ctx.SendReply("IDOperator=1");
    });
    server->Open();
    ASSERT_TRUE(server->Active());
    SocketsManager.Set(std::move(server));
    thread_ = std::thread([this] { loop_.Run(); });
    rate_ = static_cast<int32_t>(
        Scalar("Select IDConstantRate From WeeklyRatePlans Where IDWeeklyRatePlan=" +
               std::to_string(plan_))
            .AsInteger());
  }
  void TearDown() override {
    if (thread_.joinable()) {
      loop_.Stop();
      thread_.join();
    }
    SocketsManager.Reset();
    LoginTest::TearDown();
  }

  // The texts of these ids in every language, beside the login's.
  void AddTexts(std::initializer_list<int> ids) {
    std::ofstream f(data_.File(kLanguageFileName), std::ios::binary | std::ios::app);
    static const char* codes[] = {"ita", "eng", "fre", "spa", "ger", "por"};
    for (int id : ids)
      for (int l = 0; l <= kHighestLanguage; ++l)
        f << id << "." << codes[l] << "=" << T(id, l) << "\r\n";
    f.close();
    ASSERT_TRUE(LoadLanguage(kCurrentLanguage));
  }

  FrameClient Client() { return FrameClient::Connect(SocketsManager->Port()); }

  // A workstation client that said hello as host and logged the customer in; the
  // connection stays open (it holds the session).
  FrameClient LogInAt(const std::string& host, const std::string& login) {
    if (Scalar("Select Count(*) From Workstations Where ComputerName=" +
               Db().Dialect().QuotedStr(host))
            .AsInteger() == 0)
      AddWorkstation(host);
    FrameClient c = Client();
    c.Request("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + host +
              "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE");
    const std::string reply = c.Request("TipoMessaggio=10\r\nTipoClient=1\r\nHostName=" + host +
                                        "\r\nIP=10.0.0.9\r\nLogin=" + login +
                                        "\r\nPassword=" + ComputePasswordMD5("secret"));
    EXPECT_NE(reply.find("IDSession="), std::string::npos) << reply;
    return c;
  }

  // A console with an operator logged in, which gets the notices.
  FrameClient Console() {
    FrameClient c = Client();
    c.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=3");
    EXPECT_TRUE(WaitUntil([&] { return SocketsManager->FindManagerSocket(3) != 0; },
                          std::chrono::seconds(5)));
    EXPECT_EQ(c.Request("TipoMessaggio=253\r\nLogin=op\r\nPassword=pw"), "IDOperator=1");
    return c;
  }
  // The next frame whose body begins with prefix, skipping others.
  static std::optional<std::string> ReceiveStartingWith(FrameClient& c, const std::string& prefix) {
    for (int i = 0; i < 20; ++i) {
      auto body = c.Receive(std::chrono::seconds(5));
      if (!body) return std::nullopt;
      if (body->starts_with(prefix)) return body;
    }
    return std::nullopt;
  }

  // The prices of the plan's rate: one price for every printer, or the printers' own.
  void SetUniquePrices(bool unique, double colour, double blackAndWhite) {
    Db().ExecSQL("UPDATE Rates Set RateUniquePrinting=" + Db().Dialect().BoolToSQL(unique) +
                 ", PrintPageCost=" + Db().Dialect().FloatToSQL(colour, 4) +
                 ", BWCostPrintPage=" + Db().Dialect().FloatToSQL(blackAndWhite, 4) +
                 " Where IDRate=" + std::to_string(rate_));
  }
  void AddPrinterPrices(const std::string& printer, double colour, double blackAndWhite) {
    TDbRecord r;
    r.Set("IDRate", rate_);
    r.Set("PrinterName", printer);
    r.Set("PagePrintPrice", colour);
    r.Set("BWPagePrintPrice", blackAndWhite);
    Db().InsertRecord("PrintersRates", r);
  }

  int64_t Prints(const std::string& where = "1=1") {
    return Scalar("Select Count(*) From Prints Where " + where).AsInteger();
  }
  TDbValue PrintColumn(const std::string& column, const std::string& jobId) {
    return Scalar("Select " + column +
                  " From Prints Where JobID=" + Db().Dialect().QuotedStr(jobId));
  }

  EventLoop loop_;
  std::thread thread_;
  int32_t rate_ = 0;
};

}  // namespace qw::test
