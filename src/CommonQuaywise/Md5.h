#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qw {

// MD5 (RFC 1321): RADIUS authenticators and passwords, the portal's logon pages and the
// stored password digests of customers (Users.PasswordMD5).
using TMD5Digest = std::array<uint8_t, 16>;

// The incremental form: Update any number of times, then Final once.
class TMD5Context {
 public:
  TMD5Context();
  ~TMD5Context();
  TMD5Context(const TMD5Context&) = delete;
  TMD5Context& operator=(const TMD5Context&) = delete;

  void Update(const void* bytes, size_t count);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // The digest of everything added; the context is spent afterwards (raises on reuse).
  TMD5Digest Final();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool finished_ = false;
};

TMD5Digest MD5OfBytes(const void* bytes, size_t count);
// The bytes of the single-byte text, no terminator.
TMD5Digest MD5OfString(std::string_view text);
// 32 upper-case hexadecimal digits, the bytes in order.
std::string MD5DigestToHex(const TMD5Digest& digest);
// The stored form of a customer password: the digest of the password with the blanks and
// control characters around it removed and its ASCII letters upper-cased, so passwords
// compare without regard to case and surrounding blanks.
std::string ComputePasswordMD5(std::string_view password);

}  // namespace qw
