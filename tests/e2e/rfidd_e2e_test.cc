// rfidd end to end: the real binary on its production paths and port, in a private namespace.
#include <gtest/gtest.h>

#include "sandbox.h"

using namespace sandbox;

namespace {

class Rfidd : public testing::Test {
 protected:
  void SetUp() override { FreshDeviceTree(); }
  void TearDown() override { StopDaemon(&daemon_); }
  Daemon daemon_;
};

TEST_F(Rfidd, StartsWithoutReaderAndAcknowledges) {
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Request(fd, Frame(1, 0x20)), (Bytes{0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF}));
  EXPECT_NE(Out().find("Socket created\nbind done\nWaiting for incoming connections...\n"
                       "Waiting for incoming connections...\n"),
            std::string::npos)
      << Out();
}

}  // namespace

int main(int argc, char** argv) {
  Enter(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
