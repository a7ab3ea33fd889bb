// Correct rounding: the number step against strtod over random decimal texts
// crowded around the midpoints between adjacent doubles. A longer run of the
// same texts is the tovrel_rounding_long program.
#include <gtest/gtest.h>

#include "numbers_rounding.h"

TEST(Rounding, RandomTextsNearMidpointsMatchStrtod) {
  RoundingTextGenerator generator(20240611);
  size_t failures = 0;
  for (int i = 0; i < 200000; i++) {
    const std::string text = generator.next();
    if (!converts_like_strtod(text) && ++failures <= 10) ADD_FAILURE() << text;
  }
  EXPECT_EQ(failures, 0u);
}

// Texts whose truncated product leaves the discarded bits one below the
// halfway value while the exact value lies above it: rounding them down gives
// a double one unit too small.
TEST(Rounding, DiscardedBitsOneBelowHalfwayAreNotTrusted) {
  const char *texts[] = {"1917262987118600E-37",     "13482034427054029E143",  "9.0342057110873750E-0027",
                         "-2.0611833872974799E-45",  "0.78277332070225982E303", "3581214963565606.75",
                         "8.01277158672670500e0069", "2.78343345195209679e-291", "-1.826820484151298319e-166",
                         "8.494401452076856603E-23", "5993342864568665200E-2",   "9.891634592609505993e00305"};
  for (const char *text : texts) EXPECT_TRUE(converts_like_strtod(text)) << text;
}
