// The bridge's links to its stations: one TCP connection each to rfidd's port 1888, all driven
// from one epoll loop. Each station is polled for its last event every poll interval; a new
// event is journalled, removed from the station at once and queued for delivery; commands from
// MQTT (open the door, store or clear cards) run between the polls.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

// Registers the stations' descriptors with epoll_fd under the tags 0..N-1. Reads each station's
// unremoved journal row, so that an event it still reports after a restart is not taken for a
// new one.
void SetUpStations(const BridgeOptions& options, int epoll_fd);
size_t StationCount();

// The earliest moment (monotonic ms) a station has something to do; -1 when none.
int64_t NextStationDeadline();
void RunStationTimers(int64_t now_ms);
void HandleStationIo(size_t index, uint32_t events, int64_t now_ms);

// A message on PREFIX/NAME/open (open true) or PREFIX/NAME/cards. False when NAME is no station.
bool StationCommand(const std::string& name, bool open, const std::string& payload, int64_t now_ms);

// Every station's link status again (retained), after the broker connection came back.
void PublishStationStatuses();
// "offline" for every station, before a clean stop.
void PublishStationsOffline();

// Closes every link.
void CloseStations();
