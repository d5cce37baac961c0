// The main of every test executable: GoogleTest's, with the exit code of test_exit.h.
#include <gtest/gtest.h>

#include "test_exit.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return Velun::test::kTestsSkippedExit;
  return result;
}
