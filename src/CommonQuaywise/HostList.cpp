#include "CommonQuaywise/HostList.h"

namespace qw {

namespace {

void RemoveAll(std::string& text, const std::string& what) {
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

}  // namespace

std::vector<std::string> ParseHostList(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  RemoveAll(s, "http://");
  RemoveAll(s, "https://");
  std::vector<std::string> hosts;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) hosts.push_back(piece);
    piece.clear();
  };
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t')
      flush();
    else
      piece += c;
  }
  flush();
  return hosts;
}

}  // namespace qw
