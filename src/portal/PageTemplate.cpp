#include "portal/PageTemplate.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/HtmlText.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "platform/AsciiText.h"
#include "platform/FileRead.h"

namespace qw {

namespace {

constexpr std::string_view kIncludeMarker = "%INCLUDE:";
constexpr size_t kMaxNameLength = 64;

bool IsNameChar(char c) {
  return ascii::IsAlnum(c) || c == '_';
}

// A file name of the web folder itself: no folder part, nothing hidden.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
  return true;
}

std::string WithoutExtension(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string ScriptEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (ascii::IsAlnum(c) || c == ' ' || c == '.' || c == ',' || c == '-' || c == '_' || c == ':' ||
        c == ';') {
      out += c;
    } else {
      // \u00XX: safe inside either quote, and "<", "&" or "%" never end or mean anything.
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

TPageTemplate::TPageTemplate(std::string folder, const std::string& fileName)
    : folder_(std::move(folder)) {
  std::optional<std::string> read;
  if (IsPlainFileName(fileName)) {
    read = TryReadWholeFile(folder_ + "/" + fileName);
    if (!read) read = TryReadWholeFile(folder_ + "/" + ascii::LowerCase(fileName));
  }
  if (!read) {
    loaded_ = false;
    text_ = "Error loading page \"" + fileName + "\" !";
    return;
  }
  loaded_ = true;
  text_ = Expand(*read, 0);
  Set("FORMNAME", WithoutExtension(fileName));
}

TPageTemplate TPageTemplate::FromText(std::string folder, std::string_view text) {
  TPageTemplate page;
  page.folder_ = std::move(folder);
  page.loaded_ = true;
  page.text_ = page.Expand(text, 0);
  return page;
}

std::string TPageTemplate::ReadFile(const std::string& fileName) const {
  if (!IsPlainFileName(fileName)) throw std::invalid_argument("not a file of the web folder");
  std::optional<std::string> text = TryReadWholeFile(folder_ + "/" + fileName);
  if (!text) text = TryReadWholeFile(folder_ + "/" + ascii::LowerCase(fileName));
  if (!text) throw std::runtime_error("cannot read " + fileName);
  return *text;
}

std::string TPageTemplate::Expand(std::string_view text, int depth) const {
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t marker = ascii::FindIgnoreCase(text, kIncludeMarker, from);
    if (marker == std::string_view::npos) break;
    size_t close = text.find('%', marker + kIncludeMarker.size());
    if (close == std::string_view::npos) break;  // the rest stays unexpanded
    out.append(text.substr(from, marker - from));
    std::string name(
        text.substr(marker + kIncludeMarker.size(), close - marker - kIncludeMarker.size()));
    from = close + 1;
    if (depth >= kMaxIncludeDepth) {
      LogServerError("Includes nested too deep [LoadPageFile]" + name, kLogError);
      continue;
    }
    try {
      out += Expand(ReadFile(name), depth + 1);
    } catch (const std::exception& e) {
      LogServerError(
          std::string(" ") + typeid(e).name() + ":" + e.what() + "\r\n[LoadPageFile]" + name,
          kLogError);
    }
  }
  out.append(text.substr(from));
  return out;
}

std::string TPageTemplate::Escape(std::string_view value, TValueContext context) {
  switch (context) {
    case TValueContext::Html: {
      std::string escaped = HtmlEscape(value);
      std::string out;
      out.reserve(escaped.size());
      for (char c : escaped) {
        if (c == '%')
          out += "&#37;";
        else if (c == '\'')
          out += "&#39;";
        else
          out += c;
      }
      return out;
    }
    case TValueContext::Url:
      return URLEncode(value, false);
    case TValueContext::Script:
      return ScriptEscape(value);
    case TValueContext::Markup:
      break;
  }
  return std::string(value);
}

void TPageTemplate::Set(std::string_view name, std::string_view value, TValueContext context) {
  values_[ascii::UpperCase(name)] = Escape(value, context);
}

void TPageTemplate::SetVisibility(std::string_view name, bool visible) {
  Set(name, visible ? "" : "none", TValueContext::Markup);
}

bool TPageTemplate::Has(std::string_view name) const {
  return values_.find(ascii::UpperCase(name)) != values_.end();
}

std::string TPageTemplate::Render() const {
  std::string out;
  out.reserve(text_.size() + text_.size() / 4);
  size_t i = 0;
  while (i < text_.size()) {
    size_t percent = text_.find('%', i);
    if (percent == std::string::npos) break;
    out.append(text_, i, percent - i);
    size_t end = percent + 1;
    while (end < text_.size() && end - percent <= kMaxNameLength && IsNameChar(text_[end])) ++end;
    if (end < text_.size() && text_[end] == '%' && end > percent + 1) {
      auto found = values_.find(
          ascii::UpperCase(std::string_view(text_).substr(percent + 1, end - percent - 1)));
      if (found != values_.end()) {
        out += found->second;
        i = end + 1;
        continue;
      }
    }
    out += '%';
    i = percent + 1;
  }
  if (i < text_.size()) out.append(text_, i);
  return out;
}

}  // namespace qw
