// sync: one card list to many stations at once. Each station gets a connection of its own in a
// worker thread: clear, one set-card per card, each acknowledged, then the save poll. One result
// line per station on standard output as it finishes; on a terminal a progress bar on stderr.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "frames.h"
#include "rfidctl.h"

namespace {

// Enough to sync a building's entrances at once without a thread per host of a long list.
constexpr size_t kMaxConnections = 32;
constexpr int kBarWidth = 20;  // the bar line fits 80 columns
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

struct Station {
  Device device;
  int status = kExitOk;
  size_t stored = 0;
};

// What the workers share with the thread that draws the bar.
std::mutex output_mutex;
std::condition_variable station_done;
std::atomic<size_t> cards_done{0};
size_t stations_done = 0;    // guarded by output_mutex
size_t stations_failed = 0;  // guarded by output_mutex
size_t cards_total = 0;
size_t stations_total = 0;
bool show_bar = false;
bool bar_shown = false;  // guarded by output_mutex

// A station of --host: HOST (with --port), HOST:PORT, or [ADDRESS]:PORT; an IPv6 address without
// brackets has colons of its own and takes --port.
bool ParseStation(const std::string& text, Device* d) {
  std::string host = text;
  std::string port;
  bool has_port = false;
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
      Fail(kExitUsage, "--host \"%s\": expected [ADDRESS] or [ADDRESS]:PORT", text.c_str());
      return false;
    }
    host = text.substr(1, close - 1);
    has_port = close + 1 < text.size();
    if (has_port) port = text.substr(close + 2);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) {
    Fail(kExitUsage, "--host \"%s\": no host", text.c_str());
    return false;
  }
  unsigned long number = static_cast<unsigned long>(options.port);
  if (has_port && (!ParseNumber(port.c_str(), 65535, &number) || number == 0)) {
    Fail(kExitUsage, "--host \"%s\": expected a port from 1 to 65535 after the colon",
         text.c_str());
    return false;
  }
  *d = DeviceAt(host, static_cast<int>(number));
  return true;
}

void EraseBar() {
  if (!bar_shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  bar_shown = false;
}

// "[#############.......] 824/1236 cards, 1 synced, 0 failed of 3 stations"
void DrawBar() {
  if (!show_bar) return;
  size_t done = cards_done.load();
  int filled = cards_total == 0 ? kBarWidth : static_cast<int>(done * kBarWidth / cards_total);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '.');
  fprintf(stderr, "\r\033[K[%s] %zu/%zu cards, %zu synced, %zu failed of %zu stations", bar.c_str(),
          done, cards_total, stations_done - stations_failed, stations_failed, stations_total);
  fflush(stderr);
  bar_shown = true;
}

// The station's one line, above the bar.
void Finish(const Station& s, const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mutex);
  EraseBar();
  printf("%s\n", line.c_str());
  fflush(stdout);
  ++stations_done;
  if (s.status != kExitOk) ++stations_failed;
  if (stations_done < stations_total) DrawBar();
  station_done.notify_one();
}

void SyncStation(Station* s, const std::vector<CardRow>& rows) {
  Device* d = &s->device;
  d->keep_error = true;
  int status = OpenDevice(d);
  Reply r;
  if (status == kExitOk) {
    const char* what = "clear (command 0x86)";
    status = Ask(d, kCommandClearCards, nullptr, 0, &r, what);
    if (status == kExitOk) status = ExpectAck(d, r, what);
  }
  for (size_t i = 0; status == kExitOk && i < rows.size(); ++i) {
    uint8_t data[kSetCardDataSize];
    PutSetCardData(data, static_cast<uint16_t>(rows[i].user), static_cast<uint16_t>(rows[i].site),
                   static_cast<uint16_t>(rows[i].card));
    const char* what = "set-card (command 0x83)";
    status = Ask(d, kCommandSetCard, data, sizeof data, &r, what);
    if (status == kExitOk) status = ExpectAck(d, r, what);
    if (status != kExitOk) break;
    ++s->stored;
    ++cards_done;
  }
  std::string note;
  if (status == kExitOk) status = RequestSave(d, &note);
  CloseDevice(d);
  s->status = status;
  if (status == kExitOk) {
    Finish(*s, d->name + ": synced " + std::to_string(rows.size()) + " cards; " + note);
  } else {
    Finish(*s, d->name + ": failed after " + std::to_string(s->stored) + " of " +
                   std::to_string(rows.size()) + " cards: " + d->error);
  }
}

}  // namespace

int CommandSync(const char* path) {
  std::vector<std::string> hosts = options.hosts;
  if (hosts.empty()) hosts.push_back(options.host);
  std::vector<Station> stations(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!ParseStation(hosts[i], &stations[i].device)) return kExitUsage;
    // Two syncs of one station at once could clear away each other's cards.
    for (size_t j = 0; j < i; ++j) {
      if (stations[j].device.name == stations[i].device.name) {
        return Fail(kExitUsage, "sync: station %s given twice", stations[i].device.name.c_str());
      }
    }
  }
  // The whole list is checked before any station is touched: a bad row must not leave every
  // entrance cleared.
  std::vector<CardRow> rows;
  int status = ReadCardList(path, &rows);
  if (status == kExitTableProblem) {
    return Fail(kExitUsage, "%s: nothing was sent",
                strcmp(path, "-") == 0 ? "standard input" : path);
  }
  if (status != kExitOk) return status;

  cards_total = rows.size() * stations.size();
  stations_total = stations.size();
  show_bar = isatty(STDERR_FILENO) == 1;
  // Drawn before the first station can finish, so that every line comes above a bar.
  DrawBar();
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t i = 0; i < std::min(stations.size(), kMaxConnections); ++i) {
    workers.emplace_back([&] {
      for (size_t k = next++; k < stations.size(); k = next++) SyncStation(&stations[k], rows);
    });
  }
  {
    std::unique_lock<std::mutex> lock(output_mutex);
    while (stations_done < stations_total) {
      DrawBar();
      station_done.wait_for(lock, kRedrawInterval);
    }
    EraseBar();
  }
  for (std::thread& t : workers) t.join();
  for (const Station& s : stations) {
    if (s.status != kExitOk) return s.status;
  }
  return kExitOk;
}
