#include "common/error.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return failf("not positive: {}", v);
  return v;
}

Result<int> loadTwice(int v) {
  auto r = parsePositive(v);
  if (!r) return failWrap("load", r.error());
  return *r * 2;
}

TEST(Error, WrapPutsPrefixBeforeUnderlyingText) {
  EXPECT_EQ(wrap("parse config", Error("bad key")).message(), "parse config: bad key");
  EXPECT_EQ(wrap("outer", wrap("inner", Error("x"))).message(), "outer: inner: x");

  auto ok = loadTwice(4);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 8);
  // -1 fails in parsePositive, so the doubling is never reached.
  auto bad = loadTwice(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "load: not positive: -1");
  EXPECT_EQ(fmt::format("{}", bad.error()), "load: not positive: -1");
}

TEST(Error, KindSurvivesWrappingAndTextStaysExact) {
  auto missing = failf(ErrorKind::NoAddress, "couldn't find ip: {}", "example.com");
  const Error wrapped = wrap("dial", wrap("dns resolve failed", missing.error()));
  EXPECT_EQ(wrapped.kind(), ErrorKind::NoAddress);
  EXPECT_EQ(wrapped.message(), "dial: dns resolve failed: couldn't find ip: example.com");
  EXPECT_EQ(Error("couldn't find ip").kind(), ErrorKind::Other);  // the text alone decides nothing
  EXPECT_NE(Error("x", ErrorKind::LoopbackRejected), Error("x"));
}

}  // namespace
}  // namespace velmora
