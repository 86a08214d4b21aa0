#include "CommonQuaywise/MessagePartsReader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CommonQuaywise/MessageFrame.h"

namespace qw {
namespace {

struct Delivery {
  std::string body;
  uint64_t connection;
  bool operator==(const Delivery&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Delivery& d) {
  return os << "{" << d.connection << ": \"" << d.body << "\"}";
}

// Peers are told apart by port; the connection id is the port too.
class ReaderTest : public ::testing::Test {
 protected:
  TMessagePartsReader::TFeedResult Feed(int32_t port, std::string_view bytes) {
    return reader.Feed(static_cast<uint64_t>(port), "10.0.0.1", port, bytes);
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& d : delivered) out.push_back(d.body);
    return out;
  }
  std::vector<int32_t> PendingPorts() const {
    std::vector<int32_t> out;
    for (const auto& m : reader.Pending()) out.push_back(m.Port);
    return out;
  }

  std::vector<Delivery> delivered;
  std::function<void(const std::string&, uint64_t)> onDelivery;
  TMessagePartsReader reader{[this](std::string body, uint64_t connection) {
    delivered.push_back({body, connection});
    if (onDelivery) onDelivery(body, connection);
  }};
};

TEST(FrameHeader, Parse) {
  struct Case {
    std::string data;
    TFrameHeader::Status status;
    uint32_t length;
    size_t headerSize;
    const char* reason;
  };
  const auto need = TFrameHeader::kNeedMore;
  const auto bad = TFrameHeader::kMalformed;
  const auto ok = TFrameHeader::kComplete;
  const std::vector<Case> cases = {
      {"", need, 0, 0, ""},
      {"MSG", need, 0, 0, ""},
      {"MSGLENGTH=", need, 0, 0, ""},
      {"MSGLENGTH=12", need, 0, 0, ""},
      {"MSGLENGTH=12\r", need, 0, 0, ""},
      {"MSGLENGTH=12\r\n", ok, 12, 14, ""},
      {"MSGLENGTH=0\r\nabc", ok, 0, 13, ""},
      {"MSGLENGTH=16777216\r\n", ok, 16777216, 20, ""},
      {"MSGLENGTH=0000000005\r\n", ok, 5, 22, ""},
      {"MSGLENGTH=16777217", bad, 0, 0, kLengthTooLarge},
      {"MSGLENGTH=99999999999999999999\r\n", bad, 0, 0, kLengthTooLarge},
      {"MSGLENGTH=00000000005\r\n", bad, 0, 0, kLengthNotANumber},
      {"MSGLENGTH=\r\n", bad, 0, 0, kLengthNotANumber},
      {"MSGLENGTH=-1\r\n", bad, 0, 0, kLengthNotANumber},
      {"MSGLENGTH=+1\r\n", bad, 0, 0, kLengthNotANumber},
      {"MSGLENGTH= 1\r\n", bad, 0, 0, kLengthNotANumber},
      {"MSGLENGTH=1 \r\n", bad, 0, 0, kLengthNotANumber},
      {"MSGLENGTH=12x", bad, 0, 0, kLengthNotANumber},
      {"MSGLENGTH=12\rx", bad, 0, 0, kLengthNotANumber},
      {"MSGLENGTH=12\n", bad, 0, 0, kLengthNotANumber},
      {"msglength=1\r\n", bad, 0, 0, kNoFrameHeader},
      {"MSGX", bad, 0, 0, kNoFrameHeader},
  };
  for (const auto& c : cases) {
    TFrameHeader h = ParseFrameHeader(c.data);
    EXPECT_EQ(h.Result, c.status) << c.data;
    if (c.status == ok) {
      EXPECT_EQ(h.Length, c.length) << c.data;
      EXPECT_EQ(h.HeaderSize, c.headerSize) << c.data;
    }
    if (c.status == bad) {
      EXPECT_STREQ(h.Reason, c.reason) << c.data;
    }
  }
  EXPECT_EQ(FrameMessage("TipoMessaggio=13"), "MSGLENGTH=16\r\nTipoMessaggio=13");
  EXPECT_EQ(FrameMessage(""), "MSGLENGTH=0\r\n");
}

TEST_F(ReaderTest, TwoFramesInOneReadAreDeliveredInOrder) {
  EXPECT_FALSE(
      Feed(1, FrameMessage("TipoMessaggio=1") + FrameMessage("TipoMessaggio=2\r\n")).BadPeer);
  EXPECT_EQ(delivered, (std::vector<Delivery>{{"TipoMessaggio=1", 1}, {"TipoMessaggio=2\r\n", 1}}));
  EXPECT_TRUE(reader.Pending().empty());
  EXPECT_EQ(reader.HeldBytes(), 0u);
}

TEST_F(ReaderTest, BodyInThreeReadsIsDeliveredOnceJoined) {
  Feed(1, "MSGLENGTH=15\r\nTipo");
  Feed(1, "Messag");
  ASSERT_TRUE(delivered.empty());
  ASSERT_EQ(reader.Pending().size(), 1u);
  EXPECT_EQ(reader.Pending().front().Text, "TipoMessag");
  EXPECT_EQ(reader.Pending().front().Length, 15);
  Feed(1, "gio=5");
  EXPECT_EQ(Bodies(), std::vector<std::string>{"TipoMessaggio=5"});
  EXPECT_TRUE(reader.Pending().empty());
  // Nothing is counted as pending once the body is whole (a count that drifted upwards
  // would, in time, make honest peers' frames give way to the overall bound).
  EXPECT_EQ(reader.PendingBytes(), 0u);
  EXPECT_EQ(reader.PendingBytesOf("10.0.0.1", 1), 0u);
}

TEST_F(ReaderTest, HeaderSplitAcrossReadsWaitsForItsRest) {
  const std::vector<std::vector<std::string>> splits = {
      {"M", "SGLENGTH=5\r\nhello"}, {"MSGLEN", "GTH=5\r\nhello"},
      {"MSGLENGTH=", "5\r\nhello"}, {"MSGLENGTH=5", "\r\nhello"},
      {"MSGLENGTH=5\r", "\nhello"}, {"MSGLENGTH=1", "", "2\r\n", "hello world!"},
  };
  for (const auto& reads : splits) {
    delivered.clear();
    for (const auto& r : reads) EXPECT_FALSE(Feed(1, r).BadPeer) << r;
    ASSERT_EQ(delivered.size(), 1u) << reads[0];
    EXPECT_TRUE(delivered[0].body == "hello" || delivered[0].body == "hello world!");
    EXPECT_EQ(reader.HeldBytes(), 0u);
  }
}

// A stream of valid frames reads the same however it is cut into reads.
TEST_F(ReaderTest, EveryPrefixSplitOfAValidStreamGivesTheSameBodies) {
  const std::vector<std::string> bodies = {"TipoMessaggio=13\r\nTipoClient=1",
                                           "",
                                           "Login=TOM",  // ends with a possible header start
                                           "Note=MSG",
                                           "X=MSGLENGTH",
                                           "A=1\r\n",
                                           "M"};
  std::string stream;
  for (const auto& b : bodies) stream += FrameMessage(b);

  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); ++j) {
      delivered.clear();
      Feed(7, std::string_view(stream).substr(0, i));
      Feed(7, std::string_view(stream).substr(i, j - i));
      Feed(7, std::string_view(stream).substr(j));
      ASSERT_EQ(Bodies(), bodies) << "cut at " << i << " and " << j;
      ASSERT_TRUE(reader.Pending().empty());
      ASSERT_EQ(reader.HeldBytes(), 0u);
    }
  }
  delivered.clear();
  for (char c : stream) Feed(7, std::string_view(&c, 1));
  EXPECT_EQ(Bodies(), bodies);
}

TEST_F(ReaderTest, ADeliveryTrimsOnlyItsOwnPeersPendingToFive) {
  // Peer 1 leaves seven frames unfinished (the first one gets its continuations); peer 2
  // has one frame arriving in pieces.
  Feed(2, "MSGLENGTH=10\r\n123");
  for (int i = 0; i < 7; ++i) Feed(1, "MSGLENGTH=10\r\n12345");
  ASSERT_EQ(PendingPorts(), (std::vector<int32_t>{2, 1, 1, 1, 1, 1, 1, 1}));

  // A frame that arrives whole meanwhile trims nothing.
  Feed(8, FrameMessage("whole"));
  EXPECT_EQ(reader.Pending().size(), 8u);

  // Peer 1's oldest completes: of its six left the oldest is released; peer 2 keeps its
  // frame.
  Feed(1, "67890");
  EXPECT_EQ(delivered.back(), (Delivery{"1234567890", 1}));
  EXPECT_EQ(PendingPorts(), (std::vector<int32_t>{2, 1, 1, 1, 1, 1}));
  // Peer 2's frame completes from its own pieces.
  Feed(2, "4567");
  Feed(2, "890");
  EXPECT_EQ(delivered.back(), (Delivery{"1234567890", 2}));
  EXPECT_EQ(PendingPorts(), (std::vector<int32_t>{1, 1, 1, 1, 1}));
}

TEST_F(ReaderTest, HeaderInsideABodyCutsTheBodyThere) {
  const std::string stream = "MSGLENGTH=20\r\nA=1\r\nMSGLENGTH=3\r\nabcdefghij";
  // The cut frame waits with what came before the inner header; the inner one completes
  // at once and the bytes beyond its length are dropped. The same when the inner header
  // is split across two reads.
  for (size_t cut = 0; cut < stream.find("abc"); ++cut) {
    delivered.clear();
    reader.DropPeer("10.0.0.1", 1);
    Feed(1, stream.substr(0, cut));
    Feed(1, stream.substr(cut));
    EXPECT_EQ(Bodies(), std::vector<std::string>{"abc"}) << cut;
    ASSERT_EQ(reader.Pending().size(), 1u) << cut;
    EXPECT_EQ(reader.Pending().front().Text, "A=1\r\n") << cut;
  }
}

TEST_F(ReaderTest, NewFrameQueuesBehindAnIncompleteOneOfTheSamePeer) {
  Feed(1, "MSGLENGTH=10\r\n12345");
  Feed(1, "MSGLENGTH=3\r\nab");
  ASSERT_EQ(reader.Pending().size(), 2u);
  // Continuation bytes go to the older message.
  Feed(1, "cdefg");
  EXPECT_EQ(Bodies(), std::vector<std::string>{"12345cdefg"});
  ASSERT_EQ(reader.Pending().size(), 1u);
  EXPECT_EQ(reader.Pending().front().Text, "ab");
  // Another peer's bytes never mix in.
  Feed(2, "c");
  EXPECT_EQ(reader.Pending().front().Text, "ab");
}

// What a peer's next bytes can only continue: the rest of its oldest pending body, unless
// it holds the beginning of a header.
TEST_F(ReaderTest, BodyBytesWantedIsTheRestOfTheOldestPendingBody) {
  auto wanted = [&](int32_t port) { return reader.BodyBytesWanted("10.0.0.1", port); };
  EXPECT_EQ(wanted(1), 0u);
  Feed(1, "MSGLENGTH=10\r\n123");
  Feed(1, "MSGLENGTH=4\r\nab");
  EXPECT_EQ(wanted(1), 7u);
  EXPECT_EQ(wanted(2), 0u);
  Feed(1, "4MSGLE");  // maybe a header: what comes next may not be body
  EXPECT_EQ(wanted(1), 0u);
  Feed(1, "x");
  EXPECT_EQ(Bodies(), std::vector<std::string>{"1234MSGLEx"});
  EXPECT_EQ(wanted(1), 2u);  // the next oldest: "ab" of 4
  Feed(1, "cd");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"1234MSGLEx", "abcd"}));
  EXPECT_EQ(wanted(1), 0u);
}

TEST_F(ReaderTest, BodyNeverGrowsPastItsAnnouncedLength) {
  Feed(1, "MSGLENGTH=10\r\n123456789012");
  EXPECT_EQ(Bodies(), std::vector<std::string>{"1234567890"});
  Feed(2, "MSGLENGTH=10\r\n12345");
  Feed(2, "6789012");
  EXPECT_EQ(delivered.back(), (Delivery{"1234567890", 2}));
  EXPECT_TRUE(reader.Pending().empty());
  // The extra bytes were no frame: the next header is read normally.
  Feed(2, FrameMessage("next"));
  EXPECT_EQ(delivered.back().body, "next");
}

TEST_F(ReaderTest, EmptyBodyAndStrayBytes) {
  Feed(1, "garbage before any frame");
  EXPECT_TRUE(delivered.empty());
  Feed(1, "MSGLENGTH=0\r\n");
  EXPECT_EQ(Bodies(), std::vector<std::string>{""});
  EXPECT_TRUE(reader.Pending().empty());
  EXPECT_EQ(reader.HeldBytes(), 0u);
}

TEST_F(ReaderTest, BadAnnouncedLengthDropsThePeerAndSaysWhy) {
  struct Case {
    std::string bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"MSGLENGTH=16777217\r\n", kLengthTooLarge},
      {"MSGLENGTH=999999999", kLengthTooLarge},
      {"MSGLENGTH=abc\r\nTipoMessaggio=1", kLengthNotANumber},
      {"MSGLENGTH=\r\n", kLengthNotANumber},
      {"MSGLENGTH=-5\r\n", kLengthNotANumber},
      {"MSGLENGTH=12\rX", kLengthNotANumber},
      {"MSGLENGTH=12MSGLENGTH=3\r\nabc", kLengthNotANumber},
  };
  for (const auto& c : cases) {
    delivered.clear();
    Feed(1, "MSGLENGTH=10\r\n123");  // pending message of the bad peer
    Feed(2, "MSGLENGTH=10\r\n123");  // and of a good one
    auto result = Feed(1, FrameMessage("before") + c.bytes + FrameMessage("after"));
    EXPECT_TRUE(result.BadPeer) << c.bytes;
    EXPECT_EQ(result.Reason, c.reason) << c.bytes;
    // A frame before the bad header stays delivered; the peer's pending message is gone.
    EXPECT_EQ(Bodies(), std::vector<std::string>{"before"}) << c.bytes;
    EXPECT_EQ(PendingPorts(), std::vector<int32_t>{2}) << c.bytes;
    reader.DropPeer("10.0.0.1", 2);
  }
  // The largest allowed length is accepted and waits.
  EXPECT_FALSE(Feed(3, "MSGLENGTH=16777216\r\nabc").BadPeer);
  EXPECT_EQ(PendingPorts(), std::vector<int32_t>{3});
}

TEST_F(ReaderTest, DropPeerForgetsPendingAndHeldBytes) {
  Feed(1, "MSGLENGTH=5\r\nab");
  Feed(2, "MSGLENGTH=5\r\nab");
  Feed(3, "MSGLENGTH=1");
  reader.DropPeer("10.0.0.1", 1);
  reader.DropPeer("10.0.0.1", 3);
  EXPECT_EQ(PendingPorts(), std::vector<int32_t>{2});
  EXPECT_EQ(reader.HeldBytes(), 0u);
  Feed(1, "cde");  // a new connection from the same port does not continue the old one
  Feed(3, "0\r\n0123456789");
  EXPECT_TRUE(delivered.empty());
  // Peers are matched by address and port together.
  reader.Feed(9, "10.0.0.2", 2, "cde");
  EXPECT_TRUE(delivered.empty());
  Feed(2, "cde");
  EXPECT_EQ(Bodies(), std::vector<std::string>{"abcde"});
}

TEST_F(ReaderTest, MessageLeavesPendingBeforeItIsDelivered) {
  Feed(1, "MSGLENGTH=4\r\nab");
  Feed(2, "MSGLENGTH=4\r\nxy");
  std::vector<std::vector<int32_t>> pendingSeen;
  onDelivery = [&](const std::string&, uint64_t) {
    pendingSeen.push_back(PendingPorts());
    // A nested read of another peer completes its message meanwhile.
    if (delivered.size() == 1) Feed(2, "zz");
  };
  Feed(1, "cd");
  EXPECT_EQ(pendingSeen, (std::vector<std::vector<int32_t>>{{2}, {}}));
  EXPECT_EQ(delivered, (std::vector<Delivery>{{"abcd", 1}, {"xyzz", 2}}));
  EXPECT_TRUE(reader.Pending().empty());
}

TEST_F(ReaderTest, NestedReadOfTheSamePeerKeepsItsOrder) {
  onDelivery = [&](const std::string& body, uint64_t) {
    if (body == "first") {
      EXPECT_FALSE(Feed(1, "GTH=5\r\nthird").BadPeer);
      EXPECT_EQ(delivered.size(), 1u);  // queued, not delivered inside "first"
    }
  };
  // The held "MSGLEN" goes ahead of the bytes that came in during the delivery.
  Feed(1, FrameMessage("first") + FrameMessage("second") + "MSGLEN");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(reader.HeldBytes(), 0u);
}

// The transport hands over its read buffer itself, which a delivery may overwrite or free.
TEST_F(ReaderTest, ADeliveryMayOverwriteTheCallersBuffer) {
  std::string buffer = FrameMessage("first") + FrameMessage("second") + "MSGLENGTH=5\r\nth";
  onDelivery = [&](const std::string&, uint64_t) { buffer.assign(buffer.size(), 'z'); };
  Feed(1, buffer);
  Feed(1, "ird");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(ReaderTest, FloodDuringOwnDeliveryMakesThePeerBad) {
  TMessagePartsReader::TFeedResult nested;
  onDelivery = [&](const std::string&, uint64_t) {
    nested = Feed(1, std::string(TMessagePartsReader::kMaxQueuedBytes + 1, 'x'));
  };
  Feed(1, FrameMessage("first") + FrameMessage("second"));
  EXPECT_TRUE(nested.BadPeer);
  EXPECT_EQ(Bodies(), std::vector<std::string>{"first"});
  EXPECT_EQ(reader.HeldBytes(), 0u);
}

TEST_F(ReaderTest, DeliveryThatDropsItsPeerEndsTheRead) {
  onDelivery = [&](const std::string&, uint64_t) { reader.DropPeer("10.0.0.1", 1); };
  Feed(1, FrameMessage("one") + FrameMessage("two") + "MSGLENGTH=9\r\nabc");
  EXPECT_EQ(Bodies(), std::vector<std::string>{"one"});
  EXPECT_TRUE(reader.Pending().empty());
  EXPECT_EQ(reader.HeldBytes(), 0u);
}

TEST_F(ReaderTest, FailingHandlerLosesNoOtherMessage) {
  onDelivery = [&](const std::string& body, uint64_t) {
    if (body == "one") throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(Feed(1, FrameMessage("one") + FrameMessage("two") + "MSGLENGTH=5\r\nab"),
               std::runtime_error);
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"one", "two"}));
  Feed(1, "cde");
  EXPECT_EQ(delivered.back().body, "abcde");
}

TEST_F(ReaderTest, APeerThatLeavesFramesUnfinishedEvictsOnlyItsOwn) {
  // Slow peers: each has one frame on its way.
  for (int32_t port = 1; port <= 50; ++port) Feed(port, "MSGLENGTH=100\r\nx");
  // A hostile peer starts frame after frame and never finishes one.
  for (int i = 0; i < 1000; ++i) Feed(999, "MSGLENGTH=100\r\ny");
  size_t hostile = 0;
  for (const auto& m : reader.Pending()) hostile += m.Port == 999;
  EXPECT_EQ(hostile, TMessagePartsReader::kMaxPendingMessages);
  // Every slow peer's frame is still there and completes.
  for (int32_t port = 1; port <= 50; ++port) Feed(port, std::string(99, 'z'));
  EXPECT_EQ(delivered.size(), 50u);

  // One peer starting many large frames is bounded in bytes: one whole frame fits.
  const std::string part = "MSGLENGTH=16777216\r\n" + std::string(4u * 1024 * 1024, 'b');
  for (int i = 0; i < 20; ++i) Feed(998, part);
  EXPECT_LE(reader.PendingBytesOf("10.0.0.1", 998), TMessagePartsReader::kMaxPendingBytesPerPeer);
  Feed(7, "MSGLENGTH=3\r\nab");
  EXPECT_EQ(reader.PendingBytesOf("10.0.0.1", 7), 2u);
}

TEST_F(ReaderTest, OverAllPeersTheLargestHolderGivesWay) {
  const std::string part = "MSGLENGTH=16777216\r\n" + std::string(15u * 1024 * 1024, 'b');
  Feed(1, "MSGLENGTH=100\r\nsmall");
  for (int32_t port = 100; port < 120; ++port) {
    Feed(port, part);
    if (port == 100) Feed(port, "MSGLENGTH=100\r\nsecond");  // peer 100 holds the most
  }
  EXPECT_LE(reader.PendingBytes(), TMessagePartsReader::kMaxPendingBytes);
  EXPECT_EQ(reader.PendingBytesOf("10.0.0.1", 1), 5u);
  EXPECT_LT(reader.PendingBytesOf("10.0.0.1", 100), 15u * 1024 * 1024);
}

}  // namespace
}  // namespace qw
