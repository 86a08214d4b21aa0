#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qw {

// Random values from the kernel's cryptographic generator (getrandom). Everything that
// becomes a password, an access code, a key or a token is drawn here, never from a
// clock-seeded generator. Thread-safe. A failure of the generator (which the kernel does
// not report once it is seeded) raises std::system_error.
void RandomBytes(void* buffer, size_t count);

// A uniform value in [0, bound); bound must be above 0. No modulo bias.
uint32_t RandomBelow(uint32_t bound);

// count characters, each drawn uniformly from alphabet (which must not be empty).
std::string RandomText(size_t count, std::string_view alphabet);

}  // namespace qw
