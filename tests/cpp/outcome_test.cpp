/*
 * Checks that an Outcome made by ok answers its JSON value and one by fail its sentence.
 */
#include <gtest/gtest.h>

#include "core/outcome.h"

TEST(Outcome, CarriesValueOrSentence) {
  auto ok = tavlo::Outcome::ok({{"a", 1}});
  EXPECT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value()["a"], 1);
  auto bad = tavlo::Outcome::fail("Investigation path is empty.");
  EXPECT_FALSE(bad.is_ok());
  EXPECT_EQ(bad.error(), "Investigation path is empty.");
}
