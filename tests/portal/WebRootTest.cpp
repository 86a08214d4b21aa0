#include "portal/WebRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "support/TempDir.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

class WebRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "www/dir");
    fs::create_directories(dir_ / "www/empty");
    fs::create_directories(dir_ / "www/cgi-bin/tools");
    fs::create_directories(dir_ / "www-other");
    test::WriteFile(dir_ / "www/index.html", "root index");
    test::WriteFile(dir_ / "www/a.css", "body{}");
    test::WriteFile(dir_ / "www/a b.htm", "spaced");
    test::WriteFile(dir_ / "www/data.unknownext", "x");
    test::WriteFile(dir_ / "www/dir/index.htm", "dir index");
    test::WriteFile(dir_ / "www/.hidden.htm", "secret");
    test::WriteFile(dir_ / "www/cgi-bin/tools/run", "#!/bin/sh\n");
    test::WriteFile(dir_ / "www-other/secret.htm", "sibling");
    test::WriteFile(dir_ / "outside.htm", "outside");
    fs::create_symlink(dir_ / "outside.htm", dir_ / "www/link.htm");
    fs::create_directory_symlink(dir_.Path(), dir_ / "www/up");
    mime_.LoadText("text/css css\ntext/html html htm\n");
    root_ = std::make_unique<TWebRoot>(dir_ / "www", mime_);
  }
  std::string Content(TResolution& r) {
    std::string s(r.Size, '\0');
    EXPECT_EQ(::pread(r.File.Get(), s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    return s;
  }

  test::TempDir dir_;
  TMimeTypes mime_;
  std::unique_ptr<TWebRoot> root_;
};

TEST_F(WebRootTest, FilesAndDefaultDocuments) {
  struct Case {
    std::string path;
    std::string content;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", "root index", "text/html"},
      {"/a.css", "body{}", "text/css"},
      {"/A.CSS", "", ""},  // names are case-sensitive here: missing
      {"/a b.htm", "spaced", "text/html"},
      {"/dir/", "dir index", "text/html"},
      {"/data.unknownext", "x", "text/html;"},
  };
  for (const auto& c : cases) {
    TResolution r = root_->Resolve(c.path, false);
    if (c.content.empty()) {
      EXPECT_EQ(r.Result, TResolution::kError) << c.path;
      EXPECT_EQ(r.Status, 404) << c.path;
      continue;
    }
    ASSERT_EQ(r.Result, TResolution::kFile) << c.path;
    EXPECT_EQ(Content(r), c.content) << c.path;
    EXPECT_EQ(r.ContentType, c.type) << c.path;
  }
}

TEST_F(WebRootTest, RedirectsAndMissingFiles) {
  TResolution folder = root_->Resolve("/dir", false);
  EXPECT_EQ(folder.Result, TResolution::kRedirect);
  EXPECT_EQ(folder.Location, "/dir/");
  // Missing: with the portal, its not-found page; without it, and for that page itself,
  // a 404 (never a redirect to itself).
  EXPECT_EQ(root_->Resolve("/nope.htm", true).Location, "/notfound.htm");
  EXPECT_EQ(root_->Resolve("/nope.htm", false).Status, 404);
  EXPECT_EQ(root_->Resolve("/notfound.htm", true).Status, 404);
  EXPECT_EQ(root_->Resolve("/notfound.htm", true).Result, TResolution::kError);
  // A folder without a default document.
  EXPECT_EQ(root_->Resolve("/empty/", false).Status, 404);
}

TEST_F(WebRootTest, NothingOutsideTheFolderOrHiddenIsReachable) {
  for (const char* path :
       {"/../outside.htm", "/dir/../../outside.htm", "/a\\b.htm", "/a:b.htm", "//a.css", "/./a.css",
        "/.hidden.htm", "/dir/.", "a.css", "", "/a\x01.htm", "/link.htm", "/up/outside.htm",
        "/up/www-other/secret.htm", "/cgi-bin/../a.css"}) {
    TResolution r = root_->Resolve(path, false);
    EXPECT_EQ(r.Result, TResolution::kError) << path;
    EXPECT_EQ(r.Status, 403) << path;
  }
  // Programs are run, never sent as files.
  EXPECT_EQ(root_->OpenFileResponse("cgi-bin/tools/run").Status, 403);
  EXPECT_EQ(root_->OpenFileResponse("CGI-BIN/tools/run").Status, 403);
  EXPECT_EQ(root_->OpenFileResponse("dir").Status, 403);
}

TEST_F(WebRootTest, TheBeneathWalkRefusesSymlinksAndParents) {
  errno = 0;
  EXPECT_FALSE(root_->OpenBeneath("link.htm", O_RDONLY).Valid());
  EXPECT_FALSE(root_->OpenBeneath("up/outside.htm", O_RDONLY).Valid());
  EXPECT_FALSE(root_->OpenBeneath("../outside.htm", O_RDONLY).Valid());
  EXPECT_FALSE(root_->OpenBeneath(dir_ / "outside.htm", O_RDONLY).Valid());
  EXPECT_TRUE(root_->OpenBeneath("dir/index.htm", O_RDONLY).Valid());
}

TEST_F(WebRootTest, TheWalkForOldKernelsConfinesLikeOpenat2) {
  UniqueFd root(::open((dir_ / "www").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    std::string path;
    int flags;
    int error;  // 0: opens
  };
  const std::vector<Case> cases = {
      {"dir/index.htm", O_RDONLY, 0},          {"a.css", O_PATH, 0},
      {"dir", O_PATH | O_DIRECTORY, 0},        {"", O_PATH, 0},
      {"link.htm", O_RDONLY, ELOOP},           {"link.htm", O_PATH, ELOOP},
      {"up/outside.htm", O_RDONLY, ENOTDIR},   {"up", O_PATH, ELOOP},
      {"../outside.htm", O_RDONLY, EXDEV},     {"dir/../../outside.htm", O_RDONLY, EXDEV},
      {dir_ / "outside.htm", O_RDONLY, EXDEV}, {"missing/x", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    UniqueFd fd(WalkBeneath(root.Get(), c.path, c.flags));
    EXPECT_EQ(fd.Valid(), c.error == 0) << c.path;
    if (c.error) {
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
}

TEST_F(WebRootTest, FullPathsBelongToTheRootOnlyBelowIt) {
  std::string root = root_->Folder();
  EXPECT_EQ(root_->RelativeToRoot(root + "/a.css"), "a.css");
  EXPECT_EQ(root_->RelativeToRoot(root + "/dir/index.htm"), "dir/index.htm");
  // A sibling folder whose name starts with the root's is not below it.
  EXPECT_EQ(root_->RelativeToRoot(root + "-other/secret.htm"), std::nullopt);
  EXPECT_EQ(root_->RelativeToRoot(root), std::nullopt);
  EXPECT_EQ(root_->RelativeToRoot(root + "/"), std::nullopt);
  EXPECT_EQ(root_->RelativeToRoot("/a.htm"), std::nullopt);
}

TEST_F(WebRootTest, CgiScriptsAndTheirExtraPath) {
  TResolution r = root_->Resolve("/cgi-bin/tools/run/extra/more", false);
  ASSERT_EQ(r.Result, TResolution::kCgi);
  EXPECT_EQ(r.Script, "cgi-bin/tools/run");
  EXPECT_EQ(r.PathInfo, "/extra/more");
  EXPECT_EQ(root_->Resolve("/cgi-bin/tools/missing", false).Result, TResolution::kError);
  EXPECT_EQ(root_->Resolve("/cgi-bin/tools/", false).Result, TResolution::kError);
}

TEST_F(WebRootTest, TheDefaultDocumentCacheKeepsOnlyRealFolders) {
  EXPECT_TRUE(root_->LookupRootCache("dir/"));
  for (int i = 0; i < 5000; ++i)
    EXPECT_FALSE(root_->LookupRootCache("made-up" + std::to_string(i) + "/"));
  // A folder's default document is found once and kept, as the server runs.
  test::WriteFile(dir_ / "www/empty/index.html", "late");
  EXPECT_TRUE(root_->LookupRootCache("empty/"));
}

TEST(MimeTypes, FirstEntryWinsAndFallbacks) {
  TMimeTypes types;
  types.LoadText("# comment\ntext/html htm html\ntext/x-other htm\n  image/png\tpng # trailing\n");
  EXPECT_EQ(types.Find("htm"), "text/html");
  EXPECT_EQ(types.Find("PNG"), "image/png");
  EXPECT_EQ(ContentTypeOf(types, "a/b.PNG"), "image/png");
  EXPECT_EQ(ContentTypeOf(types, "a/b.zzz"), "text/html;");
  EXPECT_EQ(ContentTypeOf(types, "a.d/readme"), "text/plain;");
  TMimeTypes fallback;
  fallback.Load("/nonexistent/mime.types");
  EXPECT_EQ(fallback.Find("css"), "text/css");
}

}  // namespace
}  // namespace qw
