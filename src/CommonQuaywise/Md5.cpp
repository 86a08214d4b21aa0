#include "CommonQuaywise/Md5.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "platform/AsciiText.h"

namespace qw {

void TMD5Context::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

TMD5Context::TMD5Context() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5: cannot initialise the digest");
}

TMD5Context::~TMD5Context() = default;

void TMD5Context::Update(const void* bytes, size_t count) {
  if (finished_) throw std::logic_error("MD5: update after final");
  if (count > 0 && EVP_DigestUpdate(ctx_.get(), bytes, count) != 1)
    throw std::runtime_error("MD5: digest update failed");
}

TMD5Digest TMD5Context::Final() {
  if (finished_) throw std::logic_error("MD5: final called twice");
  finished_ = true;
  TMD5Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 || size != digest.size())
    throw std::runtime_error("MD5: digest final failed");
  return digest;
}

TMD5Digest MD5OfBytes(const void* bytes, size_t count) {
  TMD5Context ctx;
  ctx.Update(bytes, count);
  return ctx.Final();
}

TMD5Digest MD5OfString(std::string_view text) {
  return MD5OfBytes(text.data(), text.size());
}

std::string MD5DigestToHex(const TMD5Digest& digest) {
  std::string out;
  out.reserve(32);
  for (uint8_t b : digest) ascii::AppendHexByte(out, b);
  return out;
}

std::string ComputePasswordMD5(std::string_view password) {
  return MD5DigestToHex(MD5OfString(ascii::UpperCase(ascii::Trim(password))));
}

}  // namespace qw
