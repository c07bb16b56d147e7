// The device's fixed paths, and the one seam that moves them for tests.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device_files.h"

namespace {

// Every path of a DevicePaths with the part after the device directory.
std::vector<std::pair<std::string, std::string>> PathsOf(const DevicePaths& p) {
  return {{p.table, "conf/rfid_auth"},
          {p.side, "conf/_rfid_auth"},
          {p.table_temp, "conf/.rfid_auth.new"},
          {p.control_script, "sbin/RFIDControl.sh"},
          {p.check_card_script, "sbin/CheckCard.sh"},
          {p.short_script, "sbin/rfid_short.sh"},
          {p.relay_script, "sbin/relay.sh"}};
}

TEST(DeviceFiles, FixedOnTheDeviceAndMovedOnlyWhenATestAsks) {
  for (const auto& [path, name] : PathsOf(DeviceFiles())) {
    EXPECT_EQ(path, "/mnt/nand1-2/tormel/" + name);
  }

  ASSERT_TRUE(SetDeviceDirForTest("/tmp/device tree"));
  for (const auto& [path, name] : PathsOf(DeviceFiles())) {
    EXPECT_EQ(path, "/tmp/device tree/" + name);
  }
  // A directory whose paths would not fit changes nothing.
  EXPECT_FALSE(SetDeviceDirForTest(std::string(kDevicePathSize, 'd').c_str()));
  EXPECT_STREQ(DeviceFiles().relay_script, "/tmp/device tree/sbin/relay.sh");

  ASSERT_TRUE(SetDeviceDirForTest(nullptr));
  for (const auto& [path, name] : PathsOf(DeviceFiles())) {
    EXPECT_EQ(path, "/mnt/nand1-2/tormel/" + name);
  }
}

}  // namespace
