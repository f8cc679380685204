#include <gtest/gtest.h>

int main(int argc, char **argv) {
  // The library ends the process on a failed check; death tests observe
  // that status in a re-executed child, which is safe with any threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
