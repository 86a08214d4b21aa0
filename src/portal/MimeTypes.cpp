#include "portal/MimeTypes.h"

#include <optional>
#include <string>

#include "platform/AsciiText.h"
#include "platform/FileRead.h"

namespace qw {

namespace {

constexpr std::string_view kFallback =
    "text/html html htm\n"
    "text/css css\n"
    "text/javascript js\n"
    "text/plain txt\n"
    "image/png png\n"
    "image/jpeg jpg jpeg\n"
    "image/gif gif\n"
    "image/svg+xml svg\n"
    "image/vnd.microsoft.icon ico\n"
    "application/json json\n"
    "application/pdf pdf\n";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

void TMimeTypes::Load(const std::string& file) {
  std::optional<std::string> text = TryReadWholeFile(file);
  if (!text) {
    LoadText(kFallback);
    return;
  }
  LoadText(*text);
  if (types_.empty()) LoadText(kFallback);
}

void TMimeTypes::LoadText(std::string_view text) {
  for (std::string_view line : ascii::SplitLines(text)) {
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    std::string_view type;
    size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && IsBlank(line[pos])) ++pos;
      size_t end = pos;
      while (end < line.size() && !IsBlank(line[end])) ++end;
      if (end > pos) {
        std::string_view word = line.substr(pos, end - pos);
        if (type.empty())
          type = word;
        else
          Add(word, type);
      }
      pos = end;
    }
  }
}

void TMimeTypes::Add(std::string_view extension, std::string_view type) {
  if (extension.empty() || type.empty()) return;
  types_.emplace(ascii::LowerCase(extension), std::string(type));  // the first one wins
}

std::string TMimeTypes::Find(std::string_view extension) const {
  auto it = types_.find(ascii::LowerCase(extension));
  return it == types_.end() ? std::string() : it->second;
}

std::string_view FileExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string ContentTypeOf(const TMimeTypes& types, std::string_view fileName) {
  std::string_view extension = FileExtension(fileName);
  if (extension.empty()) return "text/plain;";
  std::string type = types.Find(extension.substr(1));
  return type.empty() ? "text/html;" : type;
}

}  // namespace qw
