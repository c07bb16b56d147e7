// A door station of its own (sandbox::StartOwnStation) is reached from the caller's namespace
// through a relay: rfidd always listens on port 1888, so a second station needs a network of its
// own, and the relay on 127.0.0.1:port here passes each chunk on as it came (rfidd takes every
// chunk as one request). One client at a time, as many in turn as come.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>

namespace sandbox {

struct StationRelay {
  int listen_fd = -1, netns = -1;
  int stop[2] = {-1, -1};
  std::thread thread;
};

// Listens on 127.0.0.1:port and passes connections on to port 1888 in station's network
// namespace; false when it cannot listen or reach that namespace.
bool StartRelay(StationRelay* relay, uint16_t port, pid_t station);
// Ends the relay and its connection, and closes its descriptors.
void StopRelay(StationRelay* relay);

// A file of a station of its own, seen from here (its /mnt is a tmpfs of its own).
std::string StationFile(pid_t station, const std::string& path);
// Waits until the station's rfidd has said that it listens: once without a reader, twice with.
bool WaitForStation(pid_t station, int timeout_ms, int times = 1);

}  // namespace sandbox
