#include "platform/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/UniqueFd.h"

namespace qw {

namespace {

// The length of zip_source_file_create that takes a file to its end.
constexpr zip_int64_t kToTheEnd = -1;
// zlib's own default, as zip(1) uses it: libzip's default (9) costs far more time for a few
// per cent of a database's size.
constexpr zip_uint32_t kDeflateLevel = 6;

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ValidEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The archive's file as libzip sees it: a source that only ever writes a new archive.
// libzip's own file source makes its temporary file with the mode the umask allows; this
// one makes it 0600 and renames it over the archive's name only once it is synced.
class TArchiveFileSink {
 public:
  explicit TArchiveFileSink(std::string path) : path_(std::move(path)) { zip_error_init(&error_); }
  ~TArchiveFileSink() {
    Discard();
    zip_error_fini(&error_);
  }
  TArchiveFileSink(const TArchiveFileSink&) = delete;
  TArchiveFileSink& operator=(const TArchiveFileSink&) = delete;

  static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<TArchiveFileSink*>(self)->Handle(data, len, cmd);
  }

 private:
  zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT:
        // Always a new archive: libzip reads "no such file" as "start an empty one".
        return Fail(ZIP_ER_READ, ENOENT);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        Discard();
        return 0;
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_REMOVE:  // nothing of ours exists until the commit
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
        return BeginWrite();
      case ZIP_SOURCE_WRITE:
        return Write(data, len);
      case ZIP_SOURCE_SEEK_WRITE:
        return SeekWrite(data, len);
      case ZIP_SOURCE_TELL_WRITE: {
        off_t at = ::lseek(fd_.Get(), 0, SEEK_CUR);
        return at < 0 ? Fail(ZIP_ER_TELL, errno) : at;
      }
      case ZIP_SOURCE_COMMIT_WRITE:
        return Commit();
      case ZIP_SOURCE_ROLLBACK_WRITE:
        Discard();
        return 0;
      default:  // reading an archive: never asked of a new one
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  zip_int64_t Fail(int zipError, int systemError) {
    zip_error_set(&error_, zipError, systemError);
    return -1;
  }

  zip_int64_t BeginWrite() {
    Discard();
    std::string pattern = FolderOf(path_) + "/." + NameOf(path_) + ".XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return Fail(ZIP_ER_TMPOPEN, errno);
    fd_.Reset(fd);
    temp_ = pattern;
    return 0;
  }

  zip_int64_t Write(const void* data, zip_uint64_t len) {
    const char* p = static_cast<const char*>(data);
    zip_uint64_t done = 0;
    while (done < len) {
      ssize_t w = ::write(fd_.Get(), p + done, len - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(ZIP_ER_WRITE, errno);
      done += static_cast<zip_uint64_t>(w);
    }
    return static_cast<zip_int64_t>(len);
  }

  zip_int64_t SeekWrite(void* data, zip_uint64_t len) {
    auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error_);
    if (!args) return -1;
    if (::lseek(fd_.Get(), args->offset, args->whence) < 0) return Fail(ZIP_ER_SEEK, errno);
    return 0;
  }

  zip_int64_t Commit() {
    if (::fsync(fd_.Get()) < 0) return Fail(ZIP_ER_WRITE, errno);
    // close reports the last delayed write error of some file systems.
    if (::close(fd_.Release()) < 0) return Fail(ZIP_ER_CLOSE, errno);
    if (::rename(temp_.c_str(), path_.c_str()) < 0) return Fail(ZIP_ER_RENAME, errno);
    temp_.clear();
    // The rename itself lasts once the folder is synced.
    UniqueFd folder(::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid()) ::fsync(folder.Get());
    return 0;
  }

  // Drops a temporary file that did not become the archive.
  void Discard() {
    fd_.Reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  std::string path_;
  std::string temp_;
  UniqueFd fd_;
  zip_error_t error_;
};

// The archive while it is being made; discarded (nothing written) unless closed.
class TOpenArchive {
 public:
  TOpenArchive() = default;
  ~TOpenArchive() {
    if (za_) zip_discard(za_);
  }
  TOpenArchive(const TOpenArchive&) = delete;
  TOpenArchive& operator=(const TOpenArchive&) = delete;

  // Takes the source over (freed here when the open fails).
  std::string Open(zip_source_t* sink) {
    zip_error_t error;
    zip_error_init(&error);
    za_ = zip_open_from_source(sink, ZIP_CREATE | ZIP_TRUNCATE, &error);
    std::string why = za_ ? std::string() : zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!za_) zip_source_free(sink);
    return why;
  }
  zip_t* Get() const { return za_; }
  std::string Error() const { return zip_strerror(za_); }
  // True when the archive was written; else Error says why.
  bool Close() {
    if (zip_close(za_) < 0) return false;
    za_ = nullptr;
    return true;
  }

 private:
  zip_t* za_ = nullptr;
};

TZipResult Failed(std::string why) {
  return {TZipResult::Status::Failed, std::move(why)};
}

}  // namespace

TZipWriter::TZipWriter(std::string archivePath) : archivePath_(std::move(archivePath)) {}

void TZipWriter::AddFile(const std::string& entryName, const std::string& sourcePath) {
  if (!ValidEntryName(entryName)) throw std::invalid_argument("bad zip entry name: " + entryName);
  names_.push_back(entryName);
  sources_.push_back(sourcePath);
}

TZipResult TZipWriter::Write() {
  if (names_.empty()) return {TZipResult::Status::Empty, {}};
  // Declared first, so that it outlives the archive that writes through it.
  TArchiveFileSink sink(archivePath_);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&TArchiveFileSink::Callback, &sink, &error);
  std::string why = source ? std::string() : zip_error_strerror(&error);
  zip_error_fini(&error);
  if (!source) return Failed(why);

  TOpenArchive archive;
  why = archive.Open(source);
  if (!why.empty()) return Failed(why);
  for (size_t i = 0; i < names_.size(); ++i) {
    zip_error_init(&error);
    zip_source_t* file = zip_source_file_create(sources_[i].c_str(), 0, kToTheEnd, &error);
    why = file ? std::string() : sources_[i] + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!file) return Failed(why);
    zip_int64_t index = zip_file_add(archive.Get(), names_[i].c_str(), file, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(file);
      return Failed(archive.Error());
    }
    auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.Get(), at, ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
        zip_file_set_external_attributes(archive.Get(), at, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | 0600) << 16) < 0)
      return Failed(archive.Error());
  }
  if (!archive.Close()) return Failed(archive.Error());
  return {TZipResult::Status::Written, {}};
}

}  // namespace qw
