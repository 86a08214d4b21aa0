#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "platform/SystemError.h"

namespace qw {

void RandomBytes(void* buffer, size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    ssize_t got = ::getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("getrandom");
    }
    out += got;
    count -= static_cast<size_t>(got);
  }
}

uint32_t RandomBelow(uint32_t bound) {
  if (bound == 0) throw std::invalid_argument("RandomBelow: empty range");
  // Values at or above the largest multiple of bound would favour the low results.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    uint32_t v;
    RandomBytes(&v, sizeof v);
    if (v < limit) return v % bound;
  }
}

std::string RandomText(size_t count, std::string_view alphabet) {
  if (alphabet.empty()) throw std::invalid_argument("RandomText: empty alphabet");
  std::string text(count, '\0');
  for (char& c : text) c = alphabet[RandomBelow(static_cast<uint32_t>(alphabet.size()))];
  return text;
}

}  // namespace qw
