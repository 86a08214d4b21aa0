#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qw {

inline constexpr const char* kSystemMimeTypes = "/etc/mime.types";

// The content types of file extensions (the extension lower-cased, without its dot). Read
// once at server start from the system's table: "type ext ext ..." lines, "#" comments.
// The first entry for an extension wins. When the file cannot be read, a small table of
// the types web pages use stands in. Constant after Load; read by every connection thread.
class TMimeTypes {
 public:
  void Load(const std::string& file = kSystemMimeTypes);
  void LoadText(std::string_view text);
  // The type of an extension, or empty when it is unknown.
  std::string Find(std::string_view extension) const;
  size_t Count() const { return types_.size(); }

 private:
  void Add(std::string_view extension, std::string_view type);
  std::map<std::string, std::string, std::less<>> types_;
};

// The extension of a path's last component with its dot ("" when it has none).
std::string_view FileExtension(std::string_view path);

// The Content-Type of a file name: the table's type of its extension; "text/html;" when the
// extension is unknown, "text/plain;" when there is none.
std::string ContentTypeOf(const TMimeTypes& types, std::string_view fileName);

}  // namespace qw
