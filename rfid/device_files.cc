/*
 * Joins a directory with each fixed relative name; the set under kDeviceDir is built once at
 * static initialization and shared through DeviceFiles, and the test hook rebuilds it under
 * another directory.
 */
#include "device_files.h"

#include <cstdio>

namespace {

// Fills *out with the paths under dir; false when one does not fit.
bool PathsUnder(const char* dir, DevicePaths* out) {
  struct Entry {
    char* path;
    const char* name;
  } entries[] = {
      {out->table, "conf/rfid_auth"},
      {out->side, "conf/_rfid_auth"},
      {out->table_temp, "conf/.rfid_auth.new"},
      {out->control_script, "sbin/RFIDControl.sh"},
      {out->check_card_script, "sbin/CheckCard.sh"},
      {out->short_script, "sbin/rfid_short.sh"},
      {out->relay_script, "sbin/relay.sh"},
  };
  for (const Entry& e : entries) {
    int n = snprintf(e.path, kDevicePathSize, "%s/%s", dir, e.name);
    // snprintf returns the length it wanted, so n of 256 or more means the path was cut short.
    if (n < 0 || static_cast<size_t>(n) >= kDevicePathSize) return false;
  }
  return true;
}

DevicePaths MakeDevicePaths() {
  DevicePaths paths;
  PathsUnder(kDeviceDir, &paths);
  return paths;
}

DevicePaths paths = MakeDevicePaths();

}  // namespace

const DevicePaths& DeviceFiles() {
  return paths;
}

bool SetDeviceDirForTest(const char* dir) {
  DevicePaths moved;
  // Built into a copy first, so a too-long dir leaves the paths in use unchanged.
  if (!PathsUnder(dir != nullptr ? dir : kDeviceDir, &moved)) return false;
  paths = moved;
  return true;
}
