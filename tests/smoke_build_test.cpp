/*
 * Checks that context() puts the outer message before the inner one.
 */
#include <gtest/gtest.h>
#include "core/error.hpp"
TEST(Error, ChainJoins) {
  kiv_core::Error e = kiv_core::Error("inner").context("outer");
  EXPECT_EQ(e.top(), "outer");
  EXPECT_EQ(e.full(), "outer: inner");
}
