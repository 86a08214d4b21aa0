#pragma once

// The frame of the TCP 9393 protocol, the same in both directions:
//
//   "MSGLENGTH="  ten bytes, upper case, exact
//   <length>      the body's length in bytes as decimal digits (no sign, blanks or separators)
//   CR LF
//   <body>        exactly <length> bytes of single-byte text: name=value lines joined by
//                 CR LF, the first "TipoMessaggio=<number>"; a CR LF at its end is optional
//
// No trailer, no checksum. We refuse announced lengths above kMaxFrameBody: a peer that
// announces more is broken or hostile and is cut off rather than buffered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qw {

inline constexpr std::string_view kFrameHeader = "MSGLENGTH=";
inline constexpr uint32_t kMaxFrameBody = 16u * 1024 * 1024;
// Leading zeros aside, 16 MiB has 8 digits; more than this many is never a length.
inline constexpr size_t kMaxLengthDigits = 10;
inline constexpr size_t kMaxFrameHeaderSize = kFrameHeader.size() + kMaxLengthDigits + 2;

// "MSGLENGTH=" + decimal length of body + CR LF + body.
std::string FrameMessage(std::string_view body);

// The reading of a frame header at the start of a buffer.
struct TFrameHeader {
  enum Status { kComplete, kNeedMore, kMalformed };
  Status Result = kNeedMore;
  uint32_t Length = 0;      // kComplete: the announced body length
  size_t HeaderSize = 0;    // kComplete: bytes up to and including the CR LF
  const char* Reason = "";  // kMalformed: why, one of the texts below
};

inline constexpr const char* kNoFrameHeader = "no frame header";
inline constexpr const char* kLengthNotANumber = "announced length is not a number";
inline constexpr const char* kLengthTooLarge = "announced length exceeds 16 MiB";

// Reads the header at the start of data. kNeedMore when data is a proper beginning of a
// valid header (the CR LF, digits or part of "MSGLENGTH=" still missing); kMalformed as
// soon as the bytes seen can no longer start one.
TFrameHeader ParseFrameHeader(std::string_view data);

// Length of the longest end of data that is a proper beginning of "MSGLENGTH=" (0 to 9):
// bytes that may turn out to be a header once the next read arrives.
size_t PartialHeaderSuffix(std::string_view data);

}  // namespace qw
