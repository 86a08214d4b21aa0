#include "CommonQuaywise/EnStringList.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace qw {
namespace {

TEST(EnStringList, NamesMatchWithoutRegardToCase) {
  TEnStringList list("TipoMessaggio=10\r\nLogin=abc");
  EXPECT_EQ(list.IntValue("TIPOMESSAGGIO"), 10);
  EXPECT_EQ(list.StringValue("login"), "abc");
  EXPECT_TRUE(TEnStringList::DataFieldExists(list.Text(), "tipomessaggio"));
}

TEST(EnStringList, CaseFoldingTouchesOnlyAsciiLetters) {
  // Windows-1252 "É" and "é" are different names here, whatever the locale says.
  TEnStringList list("\xC9t\xE9=1");
  EXPECT_EQ(list.IntValue("\xC9T\xC9", true, -1), -1);
  EXPECT_EQ(list.IntValue("\xE9T\xE9", true, -1), -1);
  EXPECT_EQ(list.IntValue("\xC9T\xE9"), 1);
}

TEST(EnStringList, ExistenceIsASubstringTestSoANameInsideAnotherCounts) {
  TEnStringList list("BA=2");
  EXPECT_TRUE(TEnStringList::DataFieldExists("BA=2", "A"));
  // The name exists by the substring test, so neither default applies...
  EXPECT_EQ(list.StringValue("A", true, "x"), "");
  EXPECT_FALSE(list.BooleanValue("A", true, true));
  // ...while the integer accessor reads the (empty) value of A and falls back.
  EXPECT_EQ(list.IntValue("A", true, 7), 7);
  EXPECT_FALSE(TEnStringList::DataFieldExists("BA=2", "C"));
  EXPECT_FALSE(TEnStringList::DataFieldExists("BA 2", "BA"));
}

TEST(EnStringList, BooleanValues) {
  struct Case {
    const char* value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"true", true},   {"TRUE", true},   {"True", true}, {"tRuE", true},
      {"1", true},      {"yes", false},   {"0", false},   {"", false},
      {"False", false}, {" true", false}, {"01", false},  {"truex", false},
  };
  for (const auto& c : cases) {
    TEnStringList list(std::string("Flag=") + c.value);
    EXPECT_EQ(list.BooleanValue("Flag"), c.expected) << c.value;
    EXPECT_EQ(TEnStringList::BooleanValueFromString(list.Text(), "flag"), c.expected) << c.value;
  }
}

TEST(EnStringList, IntegerValuesAreStrictDecimal) {
  struct Case {
    const char* value;
    bool isNumber;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"10", true, 10},
      {"-5", true, -5},
      {"+5", true, 5},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"0x10", false, 0},
      {"$10", false, 0},
      {"1.5", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
  };
  for (const auto& c : cases) {
    TEnStringList list(std::string("N=") + c.value);
    EXPECT_EQ(list.IntValue("N", true, 7), c.isNumber ? c.expected : 7) << c.value;
    if (!c.isNumber) {
      EXPECT_THROW(list.IntValue("N"), EFieldMissing) << c.value;
    }
  }
}

TEST(EnStringList, MissingFieldRaisesTheProtocolTextWithoutDefault) {
  const std::string text = "A=1";
  TEnStringList list(text);
  const std::vector<std::function<void()>> calls = {
      [&] { list.IntValue("B"); },
      [&] { list.StringValue("B"); },
      [&] { list.BooleanValue("B"); },
      [&] { TEnStringList::IntValueFromString(text, "B"); },
      [&] { TEnStringList::StringValueFromString(text, "B"); },
      [&] { TEnStringList::BooleanValueFromString(text, "B"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "accessor " << i << " did not raise";
    } catch (const EFieldMissing& e) {
      EXPECT_STREQ(e.what(), "Field doesn't exists") << i;
    }
  }
  EXPECT_EQ(list.IntValue("B", true, -3), -3);
  EXPECT_EQ(list.StringValue("B", true, "d"), "d");
  EXPECT_TRUE(list.BooleanValue("B", true, true));
  EXPECT_EQ(TEnStringList::IntValueFromString(text, "B", true, 4), 4);
  EXPECT_EQ(TEnStringList::StringValueFromString(text, "B", true, "e"), "e");
  EXPECT_FALSE(TEnStringList::BooleanValueFromString(text, "B", true, false));
}

TEST(EnStringList, FirstOfDuplicateNamesWins) {
  TEnStringList list("A=1\r\nA=2");
  EXPECT_EQ(list.IntValue("A"), 1);
  EXPECT_EQ(list.StringValue("a"), "1");
  EXPECT_TRUE(list.BooleanValue("A"));
  EXPECT_EQ(list.Values("A"), "1");
  EXPECT_EQ(TEnStringList::IntValueFromString("A=1\r\nA=2", "A"), 1);
}

TEST(EnStringList, NameIsTextBeforeTheFirstEquals) {
  TEnStringList list("Url=http://x/?a=b\r\nplain line\r\n=empty name");
  EXPECT_EQ(list.StringValue("Url"), "http://x/?a=b");
  EXPECT_EQ(list.Names(1), "");
  EXPECT_EQ(list.Values("plain line"), "");
  EXPECT_EQ(list.IndexOfName("plain line"), -1);
  EXPECT_EQ(list.Values(""), "empty name");
}

TEST(EnStringList, TextSplitsAtEveryLineBreakAndJoinsWithCrLf) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"\r\n", {""}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\n", {"a", ""}},
  };
  for (const auto& c : cases) {
    TEnStringList list(c.text);
    EXPECT_EQ(list.Lines(), c.lines) << c.text;
  }
  TEnStringList list("x=1\ny=2\r");
  EXPECT_EQ(list.Text(), "x=1\r\ny=2");
}

TEST(EnStringList, WrittenValuesCannotStartALineOfTheirOwn) {
  TEnStringList reply;
  reply.Add("TipoMessaggio", 200);
  reply.Add("ErrorMsg", "bad\r\nTipoMessaggio=1\rX\nY");
  reply.Add("Injected\r\nName", "v");
  reply.Add("raw line\r\nsecond");
  EXPECT_EQ(reply.Count(), 4);
  TEnStringList read(reply.Text());
  EXPECT_EQ(read.Count(), 4);
  EXPECT_EQ(read.IntValue("TipoMessaggio"), 200);
  EXPECT_EQ(read.StringValue("ErrorMsg"), "badTipoMessaggio=1XY");
  EXPECT_EQ(read.StringValue("InjectedName"), "v");

  reply.SetValue("ErrorMsg", "again\r\nA=1");
  EXPECT_EQ(reply.Values("ErrorMsg"), "againA=1");
  reply.SetValue("New", "n");
  EXPECT_EQ(reply[reply.Count() - 1], "New=n");
}

TEST(EnStringList, AccessorsReadBackWhatTheServerWrites) {
  TEnStringList list;
  list.Add("Visible", "True");
  list.Add("Hidden", "False");
  list.Add("Credit", -1250);
  TEnStringList other;
  other.Add("Name", "Ann");
  list.Append(other);
  EXPECT_TRUE(list.BooleanValue("visible"));
  EXPECT_FALSE(list.BooleanValue("hidden"));
  EXPECT_EQ(list.IntValue("credit"), -1250);
  EXPECT_EQ(list.StringValue("NAME"), "Ann");
  EXPECT_EQ(list.Text(), "Visible=True\r\nHidden=False\r\nCredit=-1250\r\nName=Ann");
}

TEST(EnStringList, AddedLinesFollowATextWithoutFinalLineBreak) {
  TEnStringList list("a=1\nb=2");
  list.Add("c", "3");
  list.SetValue("a", "longer value");
  list.SetValue("b", "");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a=longer value", "b=", "c=3"}));
  EXPECT_EQ(list.SourceText(), "a=longer value\nb=\r\nc=3\r\n");
  EXPECT_THROW(list[3], std::out_of_range);
}

// A body of nothing but line breaks is held as its own bytes plus one offset per line.
TEST(EnStringList, AMillionEmptyLinesCostTheirBytesAndAnOffsetEach) {
  std::string body = "TipoMessaggio=13\r\n" + std::string(1000000, '\n') + "Tail=x";
  const char* before = body.data();
  TEnStringList list;
  list.AdoptText(std::move(body));
  EXPECT_EQ(list.SourceText().data(), before);  // not copied
  EXPECT_EQ(list.Count(), 1000002);
  EXPECT_EQ(list.IntValue("TipoMessaggio"), 13);
  EXPECT_EQ(list.StringValue("Tail"), "x");
  EXPECT_EQ(list[500000], "");
  EXPECT_FALSE(list.BooleanValue("Missing", true, false));
}

// Lines are found from sparse marks: every line, whatever its separator, before and after
// a value changes length, and lines added after a text.
TEST(EnStringList, EveryLineIsReachedAcrossTheIndexMarks) {
  std::vector<std::string> expected;
  std::string text;
  const char* breaks[] = {"\r\n", "\n", "\r"};
  for (int i = 0; i < 70; ++i) {
    expected.push_back(i % 7 == 0 ? "" : "K" + std::to_string(i) + "=v" + std::to_string(i));
    text += expected.back() + breaks[i % 3];
  }
  TEnStringList list(text);
  ASSERT_EQ(list.Count(), 70);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(list[i], expected[i]) << i;
  list.SetValue("K3", "a much longer value than before");
  list.SetValue("K40", "");
  expected[3] = "K3=a much longer value than before";
  expected[40] = "K40=";
  for (int i = 0; i < 70; ++i) EXPECT_EQ(list[i], expected[i]) << i;
  for (int i = 70; i < 100; ++i) {
    list.Add("N" + std::to_string(i), "x");
    expected.push_back("N" + std::to_string(i) + "=x");
  }
  EXPECT_EQ(list.Lines(), expected);
  EXPECT_EQ(list.IndexOfName("N99"), 99);
  EXPECT_EQ(list.Values("K69"), "v69");
}

// A lookup leaps from "=" to "=": it must still find the first line of that name, and
// only a name before a line's first "=", whatever the breaks and empty lines around it.
TEST(EnStringList, ALookupFindsTheSameLineAsAWalkOverEveryLine) {
  const char* breaks[] = {"\r\n", "\n", "\r", "\n\n", "\r\r\n"};
  // Each line: a text, a number (or none), a text.
  const struct {
    const char* before;
    bool numbered;
    const char* after;
  } shapes[] = {{"K", true, "=v"}, {"plain ", true, ""}, {"=v", true, ""},  {"K", true, "=a=b"},
                {"", false, ""},   {"k", true, "=dup"},  {"A", true, "==x"}};
  std::string text;
  for (int i = 0; i < 90; ++i) {
    text += shapes[i % 7].before;
    if (shapes[i % 7].numbered) text += std::to_string(i % 23);
    text += shapes[i % 7].after;
    text += breaks[i % 5];
  }
  TEnStringList list(text);
  list.Add("Late", "1");
  const std::vector<std::string> lines = list.Lines();
  auto walk = [&](const std::string& name) {
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t eq = lines[i].find('=');
      if (eq == std::string::npos || eq != name.size()) continue;
      bool same = true;
      for (size_t k = 0; k < eq; ++k)
        same = same && std::toupper(static_cast<unsigned char>(lines[i][k])) ==
                           std::toupper(static_cast<unsigned char>(name[k]));
      if (same) return static_cast<int>(i);
    }
    return -1;
  };
  std::vector<std::string> names = {"", "late", "Missing", "plain 3", "K3=a", "a"};
  for (int i = 0; i < 23; ++i)
    for (const char* prefix : {"K", "k", "A", "=v"}) names.push_back(prefix + std::to_string(i));
  for (const std::string& name : names) EXPECT_EQ(list.IndexOfName(name), walk(name)) << name;
  EXPECT_EQ(list.IndexOfName("Late"), list.Count() - 1);
}

TEST(EnStringList, AListAppendedToItselfHoldsItsLinesTwice) {
  TEnStringList list("a=1\nb=2");
  list.Append(list);
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a=1", "b=2", "a=1", "b=2"}));
}

}  // namespace
}  // namespace qw
