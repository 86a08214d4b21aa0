#include "portal/PageTemplate.h"

#include <optional>

#include "CommonQuaywise/HtmlText.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

constexpr size_t kMaxNameLength = 64;

bool IsNameChar(char c) {
  return ascii::IsAlnum(c) || c == '_';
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

TPageTemplate::TPageTemplate(TTemplateFiles& files, const std::string& fileName) {
  std::optional<std::string> text = files.Page(fileName);
  if (!text) {
    loaded_ = false;
    text_ = "Error loading page \"" + fileName + "\" !";
    return;
  }
  loaded_ = true;
  text_ = std::move(*text);
  Set("FORMNAME", WithoutExtension(fileName));
}

TPageTemplate::TPageTemplate(const std::string& folder, const std::string& fileName) {
  TTemplateFiles files(folder);
  *this = TPageTemplate(files, fileName);
}

TPageTemplate TPageTemplate::FromText(const std::string& folder, std::string_view text) {
  TPageTemplate page;
  page.loaded_ = true;
  page.text_ = TTemplateFiles(folder).Expand(text);
  return page;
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

void TPageTemplate::RemoveSection(std::string_view begin, std::string_view end) {
  size_t from = text_.find(begin);
  if (from == std::string::npos) return;
  size_t to = text_.find(end, from + begin.size());
  if (to == std::string::npos) return;
  text_.erase(from, to + end.size() - from);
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
