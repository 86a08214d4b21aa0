#pragma once

#include <map>
#include <string>
#include <string_view>

#include "portal/TemplateFiles.h"

namespace qw {

// How a value is written into a page, by where the template puts its placeholder.
enum class TValueContext {
  Html,    // element text or a quoted attribute value
  Url,     // a part of a URL (a query value, a path piece)
  Script,  // inside a quoted JavaScript string literal
  Markup,  // HTML the engine built itself from escaped parts, or the operator's own HTML
};

// A page template of the web folder and the values of its placeholders.
//
// Loading expands "%INCLUDE:name%" markers with files of the same folder (TTemplateFiles).
// Placeholders are "%NAME%" with NAME of letters, digits and "_", compared without
// case. Render replaces them in one pass over the template: a value is written escaped
// for its context and is never searched again, so a value cannot bring in a placeholder
// or an include. A "%" of an HTML value is written "&#37;". Placeholders without a value
// stay as they are.
class TPageTemplate {
 public:
  static constexpr int kMaxIncludeDepth = TTemplateFiles::kMaxIncludeDepth;

  // The page fileName of the folder (the name as given, else in lower case), kept or read
  // by files. A page that cannot be read becomes the text "Error loading page "name" !".
  // "%FORMNAME%" is the file name without its extension.
  TPageTemplate(TTemplateFiles& files, const std::string& fileName);
  // The same, read from the folder without keeping it.
  TPageTemplate(const std::string& folder, const std::string& fileName);
  // A template from a text (includes read from folder).
  static TPageTemplate FromText(const std::string& folder, std::string_view text);

  void Set(std::string_view name, std::string_view value,
           TValueContext context = TValueContext::Html);
  // Visibility switches: an empty text shows the element, "none" hides it.
  void SetVisibility(std::string_view name, bool visible);
  // Drops the template's text from begin through end (both markers included), when both
  // are there.
  void RemoveSection(std::string_view begin, std::string_view end);

  const std::string& Text() const { return text_; }
  bool Loaded() const { return loaded_; }
  std::string Render() const;

  static std::string Escape(std::string_view value, TValueContext context);

 private:
  TPageTemplate() = default;

  std::string text_;
  bool loaded_ = false;
  std::map<std::string, std::string, std::less<>> values_;  // upper-cased name -> escaped
};

}  // namespace qw
