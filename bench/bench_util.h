// What the benchmarks share: a blocking client, clocks, statistics, /proc figures, the reference
// server's process and the result rows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sandbox.h"

namespace bench {

inline constexpr uint16_t kDaemonPort = 1888;
inline constexpr uint16_t kReferencePort = 1889;
// Every reply wait and every load loop gives up after this long.
inline constexpr int kIoTimeoutMs = 5000;

double NowSeconds();
inline double NowMs() {
  return NowSeconds() * 1000;
}
void SleepMs(double ms);

// A connection to 127.0.0.1:port with send and receive time-outs, retried until accepted;
// -1 when nothing accepted it within timeout_ms.
int ConnectTo(uint16_t port, int timeout_ms = kIoTimeoutMs);

// Sends request and reads exactly one reply frame (its size from the length byte) into reply.
// Returns the reply's size, or -1 on error, time-out or a reply larger than capacity.
int RoundTrip(int fd, const uint8_t* request, size_t size, uint8_t* reply, size_t capacity);
inline int RoundTrip(int fd, const sandbox::Bytes& request, uint8_t* reply, size_t capacity) {
  return RoundTrip(fd, request.data(), request.size(), reply, capacity);
}

bool IsAck(const uint8_t* reply, int size);

double Median(std::vector<double> values);
double Max(const std::vector<double>& values);

// Figures from /proc/PID/status, in KiB; -1 when missing.
struct ProcStatus {
  long rss_kib = -1;
  long vm_size_kib = -1;
  long threads = -1;
};
ProcStatus ReadProcStatus(pid_t pid);

// CPU time of a process in ms: utime + stime from /proc/PID/stat (clock ticks), and the sum of
// its threads' run time from /proc/PID/task/*/schedstat (ns), which is finer; -1 when missing.
struct Cpu {
  double stat_ms = -1;
  double sched_ms = -1;
};
Cpu ReadCpu(pid_t pid);

// The reference server (ack_server) as a child process on port; returns its pid or -1.
pid_t StartReference(uint16_t port);
void StopReference(pid_t pid);

// Replaces the device tree by a new empty one: the previous tmpfs on /mnt and whatever was
// mounted below it are detached, so each benchmark starts clean and memory is given back.
void ResetDeviceTree();

// Starts rfidd with args and waits until its server accepts connections.
bool StartReadyDaemon(sandbox::Daemon* d, const std::vector<std::string>& args);

// Raises this process's open-files limit (which the daemon inherits) to at least wanted;
// false when the hard limit is lower and cannot be raised.
bool RaiseOpenFilesLimit(long wanted);

// Runs the calling thread (and what it starts from now on) on the given CPU only; -1 puts back
// the CPUs the process started with. False when that CPU cannot be used.
bool RunOnCpu(int cpu);
// The thread ids of process pid (its /proc task entries), and one thread moved onto a CPU.
std::vector<pid_t> ThreadIds(pid_t pid);
bool PinThread(pid_t tid, int cpu);

// A GUI program's snapshots: an inotify descriptor watching its work directory for IN_MOVED_TO
// reports each PNG as it is renamed into place. Waits until a file named name arrives; false
// when the process behind pidfd ends first or after timeout_ms.
bool WaitForRename(int inotify_fd, const char* name, int pidfd, int timeout_ms);
// Drops the events left from an earlier round.
void DrainEvents(int inotify_fd);
// One line to a control FIFO, in one write.
bool WriteLine(int fd, const std::string& line);
// Waits up to timeout_ms for the process to end, then kills it; its wait status, or -1 when it
// had to be killed.
int Reap(pid_t pid, int pidfd, int timeout_ms);

// One line of the result table.
struct Row {
  std::string name;
  std::string rfidd;
  std::string reference;
  std::string comparison;
  std::string goal;
  // "PASS", "FAIL", or empty for an informative row.
  std::string verdict;
};

// Text of a number with the given decimals.
std::string Fixed(double value, int decimals);
inline const char* Verdict(bool pass) {
  return pass ? "PASS" : "FAIL";
}

// Messages about progress go to standard error; the table goes to standard output.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
