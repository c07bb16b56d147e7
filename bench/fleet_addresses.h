// Where the stand-in fleet's stations are: N loopback addresses from a first one upward, all on
// one port. fleet_standin listens there, poll_reference and the bridge's configuration connect
// there, so all three take the same options.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

struct FleetAddresses {
  long stations = 1000;
  uint32_t first = 127u << 24 | 1u << 8 | 1u;  // 127.0.1.1
  uint16_t port = 1888;
};

// Takes argv[*i] and its value when it is --stations N, --first X.Y (127.X.Y) or --port P,
// leaving *i on the value: 1 when taken, 0 when it is none of them, -1 when its value is bad.
inline int TakeFleetOption(int argc, char** argv, int* i, FleetAddresses* fleet) {
  const char* option = argv[*i];
  bool known = strcmp(option, "--stations") == 0 || strcmp(option, "--first") == 0 ||
               strcmp(option, "--port") == 0;
  if (!known) return 0;
  if (*i + 1 >= argc) return -1;
  const char* value = argv[++*i];
  if (strcmp(option, "--first") == 0) {
    unsigned x, y;
    if (sscanf(value, "%u.%u", &x, &y) != 2 || x > 255 || y > 255) return -1;
    fleet->first = 127u << 24 | x << 8 | y;
    return 1;
  }
  long number = atol(value);
  if (strcmp(option, "--stations") == 0) {
    // All of them within 127/8, and never more than a process's descriptors allow.
    if (number < 1 || number > 60000) return -1;
    fleet->stations = number;
  } else {
    if (number < 1 || number > 65535) return -1;
    fleet->port = static_cast<uint16_t>(number);
  }
  return 1;
}

// Station i's address in host byte order, and as text.
inline uint32_t StationAddress(const FleetAddresses& fleet, long i) {
  return fleet.first + static_cast<uint32_t>(i);
}
inline std::string StationAddressText(const FleetAddresses& fleet, long i) {
  uint32_t a = StationAddress(fleet, i);
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." +
         std::to_string(a >> 8 & 0xFF) + "." + std::to_string(a & 0xFF);
}
