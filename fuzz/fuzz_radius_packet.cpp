// Feeds arbitrary datagrams to the RADIUS packet checks and, for those that pass, to every
// reader of the codec: the attribute walk, each getter, the password read-back, the dump
// and a reply built from the request. Checks: no crash, no read past the datagram (the
// sanitizer), and the walk visits only attributes that lie inside the length field.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "aaa/RadiusPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The datagram in a buffer of its own size, so a read past it is caught.
  std::vector<uint8_t> datagram(data, data + size);
  if (qw::CheckRadiusDatagram(datagram.data(), datagram.size()) != qw::TRadiusMalformed::kNone) {
    return 0;
  }
  static const qw::TRadiusSecret secret("fuzzing");
  qw::TRadiusPacket packet = qw::TRadiusPacket::CreateReceived({}, datagram.data(), size);
  packet.SetSecret(&secret);
  qw::TRadiusAttribute a;
  std::string text;
  for (int rc = packet.FirstAttribute(a); rc == 0; rc = packet.NextAttribute(a)) {
    CHECK(a.GetOffset() + 2 <= packet.GetLength());
    CHECK(a.GetOffset() + a.GetLength() <= packet.GetLength());
    a.GetTypeName();
    a.GetInteger();
    a.GetAddress();
    a.GetString(text);
    a.GetChapIdent();
    a.GetChapResponse(text);
    a.GetVendorId();
    a.GetVendorType();
    a.GetVendorString(text);
    if (a.GetPassword(text) == 0) CHECK(!text.empty() && text.size() <= 128);
  }
  packet.CheckMessageAuthenticator(packet.GetAuthenticator(), secret);
  std::string dump = packet.DumpToText();
  CHECK(!dump.empty());
  qw::TRadiusPacket reply = qw::TRadiusPacket::CreateReply(2, packet);
  CHECK(reply.GetLength() <= 4096);
  CHECK(qw::CheckRadiusDatagram(reply.Buffer(), reply.GetLength()) == qw::TRadiusMalformed::kNone);
  return 0;
}
