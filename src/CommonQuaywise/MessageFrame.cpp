#include "CommonQuaywise/MessageFrame.h"

namespace qw {

std::string FrameMessage(std::string_view body) {
  std::string length = std::to_string(body.size());
  std::string frame;
  frame.reserve(kFrameHeader.size() + length.size() + 2 + body.size());
  frame += kFrameHeader;
  frame += length;
  frame += "\r\n";
  frame += body;
  return frame;
}

TFrameHeader ParseFrameHeader(std::string_view data) {
  TFrameHeader h;
  auto malformed = [&h](const char* reason) {
    h.Result = TFrameHeader::kMalformed;
    h.Reason = reason;
    return h;
  };
  const size_t tag = kFrameHeader.size();
  if (data.size() < tag) {
    if (kFrameHeader.substr(0, data.size()) != data) return malformed(kNoFrameHeader);
    return h;
  }
  if (data.substr(0, tag) != kFrameHeader) return malformed(kNoFrameHeader);

  uint64_t length = 0;
  size_t i = tag;
  while (i < data.size() && data[i] >= '0' && data[i] <= '9') {
    length = length * 10 + static_cast<uint64_t>(data[i] - '0');
    ++i;
    if (i - tag > kMaxLengthDigits) return malformed(kLengthNotANumber);
    if (length > kMaxFrameBody) return malformed(kLengthTooLarge);
  }
  const size_t digits = i - tag;
  if (i == data.size()) return h;
  if (data[i] != '\r' || digits == 0) return malformed(kLengthNotANumber);
  if (i + 1 == data.size()) return h;
  if (data[i + 1] != '\n') return malformed(kLengthNotANumber);
  h.Result = TFrameHeader::kComplete;
  h.Length = static_cast<uint32_t>(length);
  h.HeaderSize = i + 2;
  return h;
}

size_t PartialHeaderSuffix(std::string_view data) {
  size_t longest = std::min(data.size(), kFrameHeader.size() - 1);
  for (size_t k = longest; k > 0; --k)
    if (data.substr(data.size() - k) == kFrameHeader.substr(0, k)) return k;
  return 0;
}

}  // namespace qw
