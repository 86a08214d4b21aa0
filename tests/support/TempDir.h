#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qw::test {

// A fresh temporary folder, removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qwtest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : throw std::runtime_error("mkdtemp failed");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Writes a file below the folder, creating the folders on its way; returns its path.
inline std::string PutFile(const TempDir& dir, const std::string& name,
                           const std::string& content = "x") {
  std::string path = dir / name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, content);
  return path;
}

// Creates a folder (and its parents) below the folder; returns its path.
inline std::string PutFolder(const TempDir& dir, const std::string& name) {
  std::string path = dir / name;
  std::filesystem::create_directories(path);
  return path;
}

// Points QUAYWISE_APPDATA at a temporary folder for the life of the object and creates
// the data folder below it.
class ScopedDataFolder {
 public:
  ScopedDataFolder() {
    const char* old = ::getenv("QUAYWISE_APPDATA");
    if (old) saved_ = old, hadOld_ = true;
    ::setenv("QUAYWISE_APPDATA", dir_.Path().c_str(), 1);
    std::filesystem::create_directories(DataFolder());
  }
  ~ScopedDataFolder() {
    if (hadOld_)
      ::setenv("QUAYWISE_APPDATA", saved_.c_str(), 1);
    else
      ::unsetenv("QUAYWISE_APPDATA");
  }
  std::string Root() const { return dir_.Path(); }
  std::string DataFolder() const { return dir_.Path() + "/Torvanelle/Torvanelle Quaywise"; }
  std::string File(const std::string& name) const { return DataFolder() + "/" + name; }

 private:
  TempDir dir_;
  std::string saved_;
  bool hadOld_ = false;
};

}  // namespace qw::test
