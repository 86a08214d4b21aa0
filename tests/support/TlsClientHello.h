#pragma once

#include <cstdint>
#include <string>

namespace qw::test {

// A TLS 1.3 ClientHello record as a browser opens a connection with: one cipher suite, the
// server name extension (none for an empty name) between two others.
inline std::string TlsClientHello(const std::string& serverName) {
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  std::string extensions;
  extensions += u16(0x000b) + u16(2) + "\x01" + std::string(1, '\0');  // point formats
  if (!serverName.empty()) {
    const std::string entry = std::string(1, '\0') + u16(serverName.size()) + serverName;
    extensions += u16(0x0000) + u16(entry.size() + 2) + u16(entry.size()) + entry;
  }
  extensions += u16(0x002b) + u16(3) + "\x02\x03\x04";  // supported versions: 1.3
  std::string body = "\x03\x03" + std::string(32, '\x2A');
  body += std::string(1, '\0');           // no session id
  body += u16(2) + "\x13\x01";            // TLS_AES_128_GCM_SHA256
  body += "\x01" + std::string(1, '\0');  // null compression
  body += u16(extensions.size()) + extensions;
  const std::string handshake = "\x01" + std::string(1, '\0') + u16(body.size()) + body;
  return "\x16\x03\x01" + u16(handshake.size()) + handshake;
}

}  // namespace qw::test
