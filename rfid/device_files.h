// Where rfidd finds the device's scripts and keeps its card table. On the device these are fixed
// paths under kDeviceDir; the unit tests move the whole tree into a directory of their own.
#pragma once

#include <cstddef>

inline constexpr char kDeviceDir[] = "/mnt/nand1-2/tormel";

// Room for the longest path; a shell command adds its arguments to one.
constexpr size_t kDevicePathSize = 256;

struct DevicePaths {
  char table[kDevicePathSize];           // conf/rfid_auth: the user-card table file
  char side[kDevicePathSize];            // conf/_rfid_auth: other programs', removed before a save
  char table_temp[kDevicePathSize];      // conf/.rfid_auth.new: a save's file before its rename
  char control_script[kDevicePathSize];  // sbin/RFIDControl.sh: is the reader switched off
  char check_card_script[kDevicePathSize];  // sbin/CheckCard.sh: is the card known
  char short_script[kDevicePathSize];       // sbin/rfid_short.sh: told of every card
  char relay_script[kDevicePathSize];       // sbin/relay.sh: pulses the door relay
};

// The paths in use: under kDeviceDir unless a test moved them.
const DevicePaths& DeviceFiles();

// Puts every path under dir instead; nullptr puts them back under kDeviceDir. False (and nothing
// changed) when dir is too long. For tests; no other thread may be using the paths.
bool SetDeviceDirForTest(const char* dir);
