#include "portal/PageTemplate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/DataFolder.h"
#include "support/TempDir.h"

namespace qw {
namespace {

class PageTemplateTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) { test::PutFile(dir_, name, text); }
  std::string Folder() const { return dir_.Path(); }

  test::ScopedDataFolder data_;  // the error log
  test::TempDir dir_;
};

TEST_F(PageTemplateTest, IncludesExpandInPlaceAndNest) {
  Write("head.htm", "<meta>%INCLUDE:inner.htm%</meta>");
  Write("inner.htm", "[inner]");
  Write("Page.htm", "<head>%INCLUDE:head.htm%</head><b>%FORMNAME%</b>");
  TPageTemplate page(Folder(), "Page.htm");
  EXPECT_TRUE(page.Loaded());
  EXPECT_EQ(page.Render(), "<head><meta>[inner]</meta></head><b>Page</b>");
}

TEST_F(PageTemplateTest, SelfIncludeStopsAtTheDepthLimit) {
  Write("loop.htm", "x%INCLUDE:loop.htm%");
  TPageTemplate page(Folder(), "loop.htm");
  // The page itself and kMaxIncludeDepth nested copies, then nothing more.
  EXPECT_EQ(page.Text(), std::string(TPageTemplate::kMaxIncludeDepth + 1, 'x'));
  EXPECT_NE(data_.Log().find("nested too deep"), std::string::npos);
}

TEST_F(PageTemplateTest, UnclosedMarkerLeavesTheRestUnexpanded) {
  Write("a.htm", "A");
  Write("p.htm", "%INCLUDE:a.htm% then %INCLUDE:a.htm and more");
  TPageTemplate page(Folder(), "p.htm");
  EXPECT_EQ(page.Text(), "A then %INCLUDE:a.htm and more");
}

TEST_F(PageTemplateTest, UnreadableOrOutsideIncludesInsertNothingAndAreLogged) {
  Write("secret.txt", "SECRET");
  std::filesystem::create_directories(std::filesystem::path(Folder()) / "sub");
  Write("sub/p.htm", "[%INCLUDE:../secret.txt%][%INCLUDE:missing.htm%]");
  TPageTemplate page(Folder() + "/sub", "p.htm");
  EXPECT_EQ(page.Text(), "[][]");
  EXPECT_NE(data_.Log().find("[LoadPageFile]missing.htm"), std::string::npos);
  EXPECT_NE(data_.Log().find("[LoadPageFile]../secret.txt"), std::string::npos);
}

TEST_F(PageTemplateTest, MissingPageAndLowerCaseFallback) {
  TPageTemplate missing(Folder(), "Nope.htm");
  EXPECT_FALSE(missing.Loaded());
  EXPECT_EQ(missing.Render(), "Error loading page \"Nope.htm\" !");
  Write("login.htm", "form of %FORMNAME%");
  TPageTemplate page(Folder(), "Login.htm");
  EXPECT_EQ(page.Render(), "form of Login");
  TPageTemplate outside(Folder(), "../etc/passwd");
  EXPECT_FALSE(outside.Loaded());
}

TEST(PageTemplateEscape, EachContextKeepsTheValueInsideIt) {
  const std::string hostile = "<script>alert('x')</script>&\"100%";
  struct Case {
    TValueContext context;
    std::string expected;
  } cases[] = {
      {TValueContext::Html, "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;100&#37;"},
      {TValueContext::Url, "%3Cscript%3Ealert%28%27x%27%29%3C%2Fscript%3E%26%22100%25"},
      {TValueContext::Script,
       "\\u003cscript\\u003ealert\\u0028\\u0027x\\u0027\\u0029\\u003c\\u002fscript\\u003e"
       "\\u0026\\u0022100\\u0025"},
      {TValueContext::Markup, hostile},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TPageTemplate::Escape(hostile, c.context), c.expected) << static_cast<int>(c.context);
}

TEST(PageTemplateRender, OnePassNeverExpandsAValue) {
  TPageTemplate page = TPageTemplate::FromText(".", "<p>%A%</p><p>%B%</p><i>%C%</i>");
  page.Set("A", "%B%");  // text: the "%" is written as a reference
  page.Set("B", "bee");
  page.Set("C", "%B%%INCLUDE:x%", TValueContext::Markup);  // trusted, still not re-read
  EXPECT_EQ(page.Render(), "<p>&#37;B&#37;</p><p>bee</p><i>%B%%INCLUDE:x%</i>");
}

TEST(PageTemplateRender, NamesIgnoreCaseAndStrayPercentsStay) {
  TPageTemplate page =
      TPageTemplate::FromText(".", "100% sure: %name%%Other% %UNSET% 50%%NAME% %no pe%");
  page.Set("NAME", "n");
  page.Set("other", "o");
  EXPECT_EQ(page.Render(), "100% sure: no %UNSET% 50%n %no pe%");
}

TEST(PageTemplateRender, VisibilitySwitches) {
  TPageTemplate page = TPageTemplate::FromText(".", "a:%SHOWA%;b:%SHOWB%;");
  page.SetVisibility("SHOWA", true);
  page.SetVisibility("ShowB", false);
  EXPECT_EQ(page.Render(), "a:;b:none;");
}

}  // namespace
}  // namespace qw
