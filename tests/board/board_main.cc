// main() of the board tests that need nothing but the namespace and the board image.
#include <gtest/gtest.h>

#include "board_fixture.h"

int main(int argc, char** argv) {
  sandbox::Enter(argc, argv);
  board_test::BindImage();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
