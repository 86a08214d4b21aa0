#include "CommonQuaywise/ReceivedMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/MessagePartsReader.h"
#include "CommonQuaywise/Translator.h"
#include "platform/DateTime.h"
#include "platform/EventLoop.h"
#include "platform/Socket.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

// A tick counter that moves only when told to.
class ManualTicks : public Clock {
 public:
  explicit ManualTicks(uint32_t start) : ticks_(start) {}
  TDateTime Now() override { return system_.Now(); }
  uint32_t TickCount() override { return ticks_.load(); }
  void Advance(uint32_t ms) { ticks_ += ms; }

 private:
  SystemClock system_;
  std::atomic<uint32_t> ticks_;
};

// A command server in miniature on the test's loop: accepts, cuts frames with the real
// reader and lets the test decide what each request gets back (raw bytes, possibly not a
// whole frame; empty: no answer).
class TestServer {
 public:
  using Answer = std::function<std::string(const std::string& body, TestServer& server)>;

  TestServer(EventLoop& loop, Answer answer)
      : loop_(loop),
        answer_(std::move(answer)),
        listener_(TTcpSocket::Listen("127.0.0.1", 0)),
        acceptWatch_(loop, listener_.Fd(), EventLoop::kReadable, [this](uint32_t) { Accept(); }) {}

  uint16_t Port() const { return listener_.LocalPort(); }
  int Accepted() const { return accepted_; }
  std::function<void()> onAccept;

  void SendTo(uint64_t id, std::string_view bytes) {
    auto it = connections_.find(id);
    if (it != connections_.end()) it->second->socket.Send(bytes);
  }
  void CloseAll() { connections_.clear(); }

 private:
  struct Connection {
    TTcpSocket socket;
    std::unique_ptr<EventLoop::FdWatch> watch;
  };

  void Accept() {
    while (auto s = listener_.Accept()) {
      uint64_t id = nextId_++;
      auto conn = std::make_unique<Connection>();
      conn->socket = std::move(*s);
      conn->watch = std::make_unique<EventLoop::FdWatch>(
          loop_, conn->socket.Fd(), EventLoop::kReadable, [this, id](uint32_t) { Read(id); });
      connections_[id] = std::move(conn);
      ++accepted_;
      if (onAccept) onAccept();
    }
  }

  void Read(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    TTcpSocket& s = it->second->socket;
    const std::string address = s.PeerAddress();
    const uint16_t port = s.PeerPort();
    std::string chunk;
    auto r = s.ReadAvailable(chunk);
    reader_.Feed(id, address, port, chunk);
    if (r.Closed) {
      reader_.DropPeer(address, port);
      connections_.erase(id);
    }
  }

  void OnMessage(const std::string& body, uint64_t id) {
    std::string reply = answer_(body, *this);
    if (!reply.empty()) SendTo(id, reply);
  }

  EventLoop& loop_;
  Answer answer_;
  TTcpSocket listener_;
  EventLoop::FdWatch acceptWatch_;
  TMessagePartsReader reader_{[this](std::string body, uint64_t id) { OnMessage(body, id); }};
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t nextId_ = 1;
  int accepted_ = 0;
};

class ReceivedMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClock(&ticks); }
  void TearDown() override {
    SetClock(nullptr);
    MessageTimeout = 5000;
  }

  TReceivedMessage::TOptions Options(uint16_t port) {
    TReceivedMessage::TOptions o;
    o.Port = port;
    o.Loop = &loop;
    o.Text = [](int id) { return "text " + std::to_string(id); };
    return o;
  }

  // Runs one request and tells how many ticks it took.
  uint32_t Request(const std::string& body, uint16_t port, TEnStringList& values) {
    const uint32_t before = GetTickCount();
    TReceivedMessage msg(body, "127.0.0.1", Options(port));
    values = msg.Values;
    return GetTickCount() - before;
  }

  // Once started, the tick counter races ahead: 250 ticks every 2 ms of real time.
  void StartTicking() { ticker.SetEnabled(true); }

  EventLoop loop;
  ManualTicks ticks{0xFFFFF000u};  // the budget crosses the counter's wrap-around
  EventLoop::Timer ticker{loop, 2ms, [this] { ticks.Advance(250); }, false};
};

TEST_F(ReceivedMessageTest, FullReplyFillsValues) {
  TestServer server(loop, [](const std::string& body, TestServer&) {
    TEnStringList request(body);
    return FrameMessage("TipoMessaggio=18\r\nResult=OK\r\nJob=" + request.Values("Job") + "\r\n");
  });
  TEnStringList values;
  uint32_t took = Request("TipoMessaggio=17\r\nJob=5", server.Port(), values);
  EXPECT_EQ(values.Lines(), (std::vector<std::string>{"TipoMessaggio=18", "Result=OK", "Job=5"}));
  EXPECT_EQ(took, 0u);  // the clock never moved: no time-out was involved
}

TEST_F(ReceivedMessageTest, ReplyInPiecesWithASplitHeader) {
  const std::string reply = FrameMessage("TipoMessaggio=18\r\nText=" + std::string(3000, 'y'));
  std::vector<std::string> pieces = {reply.substr(0, 3), reply.substr(3, 9), reply.substr(12, 1),
                                     reply.substr(13, 100), reply.substr(113)};
  uint64_t client = 0;
  size_t next = 0;
  EventLoop::Timer drip(
      loop, 1ms, [] {}, false);
  TestServer server(loop, [&](const std::string&, TestServer&) {
    client = 1;
    drip.SetEnabled(true);
    return std::string();
  });
  drip.SetOnTimer([&] {
    if (next < pieces.size()) server.SendTo(client, pieces[next++]);
  });
  TEnStringList values;
  Request("TipoMessaggio=17", server.Port(), values);
  EXPECT_EQ(next, pieces.size());
  EXPECT_EQ(values.IntValue("TipoMessaggio"), 18);
  EXPECT_EQ(values.StringValue("Text").size(), 3000u);
}

TEST_F(ReceivedMessageTest, PartialReplyEndsByTimeOutWithText274) {
  TestServer server(loop, [this](const std::string&, TestServer&) {
    StartTicking();
    return std::string("MSGLENGTH=20\r\n") + "TipoMessaggio=18\r\nR";  // 15 of 20 bytes
  });
  TEnStringList values;
  uint32_t took = Request("TipoMessaggio=17", server.Port(), values);
  EXPECT_EQ(values.Lines(), std::vector<std::string>{"ErrorMsg=text 274"});
  EXPECT_GE(took, 5000u);
  EXPECT_LT(took, 5000u + 1000u);
}

TEST_F(ReceivedMessageTest, SilentPeerEndsByTimeOutWithText275) {
  for (int32_t budget : {5000, 1200}) {
    MessageTimeout = budget;
    ticker.SetEnabled(false);
    TestServer server(loop, [](const std::string&, TestServer&) { return std::string(); });
    server.onAccept = [this] { StartTicking(); };
    TEnStringList values;
    uint32_t took = Request("TipoMessaggio=17", server.Port(), values);
    EXPECT_EQ(values.Lines(), std::vector<std::string>{"ErrorMsg=text 275"});
    EXPECT_GE(took, static_cast<uint32_t>(budget));
    EXPECT_LT(took, static_cast<uint32_t>(budget) + 1000u);
    EXPECT_EQ(server.Accepted(), 1);
  }
}

TEST_F(ReceivedMessageTest, DeadConnectionEndsTheWaitAtOnce) {
  struct Case {
    const char* name;
    std::string sent;  // what the server sends before closing
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"closed without a word", "", "ErrorMsg=text 275"},
      {"closed inside the reply", "MSGLENGTH=20\r\nTipo", "ErrorMsg=text 274"},
      {"malformed header", "MSGLENGTH=x\r\n", "ErrorMsg=text 275"},
  };
  for (const auto& c : cases) {
    TestServer server(loop, [&](const std::string&, TestServer& s) {
      if (!c.sent.empty()) s.SendTo(1, c.sent);
      s.CloseAll();
      return std::string();
    });
    TEnStringList values;
    uint32_t took = Request("TipoMessaggio=17", server.Port(), values);
    EXPECT_EQ(values.Lines(), std::vector<std::string>{c.expected}) << c.name;
    EXPECT_EQ(took, 0u) << c.name;  // no waiting for the budget
  }

  uint16_t freed;
  {
    TTcpSocket probe = TTcpSocket::Listen("127.0.0.1", 0);
    freed = probe.LocalPort();
  }
  TEnStringList values;
  EXPECT_EQ(Request("TipoMessaggio=17", freed, values), 0u);
  EXPECT_EQ(values.Lines(), std::vector<std::string>{"ErrorMsg=text 275"});
}

TEST_F(ReceivedMessageTest, FailureTextsComeFromTheTranslatorByDefault) {
  TestServer server(loop, [](const std::string&, TestServer& s) {
    s.SendTo(1, "MSGLENGTH=9\r\nabc");
    s.CloseAll();
    return std::string();
  });
  TReceivedMessage::TOptions options = Options(server.Port());
  options.Text = nullptr;
  TReceivedMessage msg("TipoMessaggio=17", "127.0.0.1", options);
  EXPECT_EQ(msg.Values.Lines(), std::vector<std::string>{"ErrorMsg=" + Translate(274)});
}

// The server may ask a question of its own port from inside a handler: the wait runs the
// loop, so the same server accepts and answers the inner request meanwhile.
TEST_F(ReceivedMessageTest, HandlerCanCallItsOwnServer) {
  TestServer* self = nullptr;
  TestServer server(loop, [&](const std::string& body, TestServer&) {
    TEnStringList request(body);
    if (request.IntValue("TipoMessaggio") == 17) return FrameMessage("Result=inner");
    TEnStringList inner =
        TReceivedMessage("TipoMessaggio=17", "127.0.0.1", Options(self->Port())).Values;
    return FrameMessage("TipoMessaggio=18\r\nInner=" + inner.Values("Result"));
  });
  self = &server;
  TEnStringList values;
  Request("TipoMessaggio=16", server.Port(), values);
  EXPECT_EQ(values.Values("Inner"), "inner");
  EXPECT_EQ(server.Accepted(), 2);
}

}  // namespace
}  // namespace qw
