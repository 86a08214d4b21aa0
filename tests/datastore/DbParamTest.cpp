#include "datastore/DbParam.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "datastore/StatementCache.h"

namespace qw {
namespace {

// A double never becomes a value by itself (a TDateTime is one too), nor does a pointer
// become a flag.
static_assert(!std::is_convertible_v<double, TDbParam>);
static_assert(!std::is_convertible_v<float, TDbParam>);
static_assert(!std::is_convertible_v<const int*, TDbParam>);
static_assert(!std::is_convertible_v<char, TDbParam>);
static_assert(std::is_convertible_v<int32_t, TDbParam>);
static_assert(std::is_convertible_v<Money, TDbParam>);
static_assert(std::is_convertible_v<std::string_view, TDbParam>);

TEST(DbParam, KindsAndValues) {
  const TDateTime when = EncodeDateTime({2021, 3, 5, 14, 7, 9, 870});
  struct Case {
    TDbParam param;
    TDbParam::Kind kind;
  } cases[] = {
      {TDbParam(), TDbParam::Kind::Null},
      {nullptr, TDbParam::Kind::Null},
      {static_cast<const char*>(nullptr), TDbParam::Kind::Null},
      {7, TDbParam::Kind::Integer},
      {int64_t{1} << 40, TDbParam::Kind::Integer},
      {true, TDbParam::Kind::Integer},
      {Money::FromUnits(5), TDbParam::Kind::Money},
      {"x", TDbParam::Kind::Text},
      {std::string("x"), TDbParam::Kind::Text},
      {TDbParam::Float(0.5), TDbParam::Kind::Float},
      {TDbParam::Date(when), TDbParam::Kind::Date},
      {TDbParam::DateTime(when), TDbParam::Kind::DateTime},
  };
  for (const Case& c : cases) EXPECT_EQ(c.param.GetKind(), c.kind);
  EXPECT_EQ(TDbParam(true).AsInteger(), 1);
  EXPECT_EQ(TDbParam(false).AsInteger(), 0);
  EXPECT_EQ(TDbParam(int64_t{1} << 40).AsInteger(), int64_t{1} << 40);
  EXPECT_EQ(TDbParam(Money::FromUnits(-12345)).AsMoney(), Money::FromUnits(-12345));
  EXPECT_EQ(TDbParam(std::string("a\0b", 3)).AsText().size(), 3u);
  // Date-times are stored in whole seconds, dates without their time of day.
  EXPECT_EQ(TDbParam::DateTime(when).StoredDateTime(), EncodeDateTime({2021, 3, 5, 14, 7, 9, 0}));
  EXPECT_EQ(TDbParam::Date(when).StoredDateTime(), EncodeDate(2021, 3, 5));
  EXPECT_EQ(TDbParam::DateTime(-1.25).StoredDateTime(), -1.25);
}

TEST(DbParam, RefusesWhatNoDatabaseCanHold) {
  EXPECT_THROW(TDbParam::Float(std::nan("")).BoundFloat(), EDatabaseError);
  EXPECT_THROW(TDbParam::Float(INFINITY).BoundFloat(), EDatabaseError);
  EXPECT_EQ(TDbParam::Float(-0.25).BoundFloat(), -0.25);
  for (double bad : {std::nan(""), 1e300, -1e7, 2958466.0})
    EXPECT_THROW(TDbParam::DateTime(bad).Civil(), EDatabaseError) << bad;
  EXPECT_EQ(TDbParam::DateTime(2958465.5).Civil().year, 9999);
}

TEST(DbParam, FromAFieldValue) {
  EXPECT_EQ(TDbParam::FromValue(TDbValue()), TDbParam());
  EXPECT_EQ(TDbParam::FromValue(TDbValue(5)), TDbParam(5));
  EXPECT_EQ(TDbParam::FromValue(TDbValue(true)), TDbParam(1));
  EXPECT_EQ(TDbParam::FromValue(TDbValue(2.5)), TDbParam::Float(2.5));
  EXPECT_EQ(TDbParam::FromValue(TDbValue("t")), TDbParam("t"));
  EXPECT_EQ(TDbParam::FromValue(TDbValue::FromDateTime(3.5)), TDbParam::DateTime(3.5));
}

// A move-only statement that counts the handles freed.
struct Handle {
  explicit Handle(int id, int* freed) : id(id), freed(freed) {}
  Handle(Handle&& o) noexcept : id(o.id), freed(std::exchange(o.freed, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (freed) ++*freed;
  }
  int id;
  int* freed;
};

TEST(StatementCache, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  int freed = 0;
  TStatementCache<Handle> cache(3);
  for (int i = 0; i < 3; ++i) cache.Add("s" + std::to_string(i), Handle(i, &freed));
  ASSERT_NE(cache.Find("s0"), nullptr);  // s0 now the most recent: s1 is the oldest
  EXPECT_EQ(cache.Find("s0")->id, 0);
  cache.Add("s3", Handle(3, &freed));
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(cache.Find("s1"), nullptr);
  for (const char* kept : {"s0", "s2", "s3"}) EXPECT_NE(cache.Find(kept), nullptr) << kept;
  TStatementCacheInfo info = cache.Info();
  EXPECT_EQ(info.size, 3u);
  EXPECT_EQ(info.capacity, 3u);
  EXPECT_EQ(info.prepares, 4);
  EXPECT_EQ(info.reuses, 5);

  // s0, s2, s3 were used in that order: s0 is the oldest now.
  cache.SetCapacity(2);
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(cache.Find("s0"), nullptr);
  cache.Remove("s2");
  cache.Remove("nothing");
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(cache.Info().size, 1u);
  cache.SetCapacity(0);  // at least one is kept
  EXPECT_EQ(cache.Info().capacity, 1u);
  cache.Clear();
  EXPECT_EQ(freed, 4);
  EXPECT_EQ(cache.Info().size, 0u);
  cache.Add("s0", Handle(9, &freed));
  EXPECT_EQ(cache.Find("s0")->id, 9);
}

}  // namespace
}  // namespace qw
