// Runs the real rfidd on its production paths and port inside a private mount and network
// namespace: a tmpfs over /mnt holds the device tree, loopback is the only network. Nothing
// outside the namespace is touched, and tests running in parallel never meet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox {

using Bytes = std::vector<uint8_t>;

inline constexpr char kSbinDir[] = "/mnt/nand1-2/tormel/sbin";
inline constexpr char kConfDir[] = "/mnt/nand1-2/tormel/conf";
inline constexpr char kTablePath[] = "/mnt/nand1-2/tormel/conf/rfid_auth";

// Milliseconds of the monotonic clock, for time-outs.
int64_t NowMs();

// The words that start a program of this build: the program itself, or, when the build is for
// another CPU, the emulator that the build names (qemu) and then the program. Nothing here relies
// on binfmt, which would start foreign programs by itself.
std::vector<std::string> ProgramCommand(const std::string& path);
// Execs ProgramCommand(path) with args after it (args[0] is the first argument, not the
// program's name); returns only on failure.
void ExecProgram(const std::string& path, const std::vector<std::string>& args);
// Execs the program opened as fd in the parent process, also where its path is hidden by now;
// argv[0] is its name. For a child just forked by the process that opened fd.
void ExecProgramFd(int fd, const std::vector<std::string>& argv);
// True when this build's programs run under an emulator.
bool Emulated();
// The daemon that StartDaemon runs: this build's rfidd unless changed here, and the emulator that
// starts it (space-separated words; empty: none). The benchmarks use it to measure another build.
void SetDaemon(const std::string& path, const std::string& emulator);

// First thing in main(): re-executes the program under `unshare --mount --net` (with
// --map-root-user when not root) unless already inside, then brings loopback up and puts a fresh
// device tree on /mnt. Exits with a message when the namespace cannot be made.
void Enter(int argc, char** argv);

// Mounts a new, empty tmpfs over /mnt with the empty sbin and conf directories.
void FreshDeviceTree();

bool WriteFile(const std::string& path, const std::string& content, int mode = 0644);
// The file's content; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Writes an executable /bin/sh script into the sbin directory.
void WriteScript(const std::string& name, const std::string& body);

// A pseudo-terminal pair: the test writes card frames into master, the daemon opens slave_path.
struct Pty {
  int master = -1;
  std::string slave_path;
};
bool OpenPty(Pty* pty);
void ClosePty(Pty* pty);

// The daemon, its standard output in /mnt/rfidd.out and its standard error in /mnt/rfidd.err.
struct Daemon {
  pid_t pid = -1;
};
// Starts rfidd with args (not counting the program name). open_files_limit > 0 lowers its
// RLIMIT_NOFILE.
bool StartDaemon(Daemon* d, const std::vector<std::string>& args, int open_files_limit = 0);
// A card reader simulator (cardsim) for a station of its own, on a pseudo-terminal of that
// station's own: the station's rfidd reads its slave side. Commands go into `to`, cardsim's lines
// (one per command) come from `from`; cardsim ends with the station's rfidd.
struct OwnReader {
  std::string program;  // cardsim
  int to = -1, from = -1;
};
// Starts rfidd as a door station of its own: in new mount and network namespaces, with a fresh
// device tree, its own loopback and its own port 1888; without a reader unless one is given. Its
// files show here under /proc/<pid>/root, and /proc/<pid>/ns/net reaches its network.
bool StartOwnStation(Daemon* d, OwnReader* reader = nullptr);
void CloseOwnReader(OwnReader* reader);
// Kills it with signal (SIGKILL by default), reaps it and returns its wait status.
int StopDaemon(Daemon* d, int signal = 9);
// Waits for the daemon to end by itself; returns its wait status, or -1 on time-out.
int WaitDaemonExit(Daemon* d, int timeout_ms);
std::string Out();
std::string Err();
// Waits until standard output holds text at least `times` times.
bool WaitForOut(const std::string& text, int timeout_ms, int times = 1);
int CountOf(const std::string& haystack, const std::string& needle);
// The lines of text without their line ends; a last line without one is kept as it is.
std::vector<std::string> SplitLines(const std::string& text);
// Where two line lists first differ ("line 3 of 10: got ..., expected ..."), for a failure message
// that does not print them whole; empty when they are the same.
std::string FirstDifference(const std::vector<std::string>& got,
                            const std::vector<std::string>& want);

// A client connection to 127.0.0.1:1888, retried until the server accepts; -1 on time-out.
// receive_buffer > 0 sets the socket's SO_RCVBUF before it connects.
int Connect(int timeout_ms = 5000, int receive_buffer = 0);
// Sends one chunk and reads one reply frame (its size taken from its length byte); an empty reply
// when nothing arrived within timeout_ms.
Bytes SendAndReadReply(int fd, const Bytes& chunk, int timeout_ms = 3000);
// Reads whatever arrives within timeout_ms.
Bytes ReadAvailable(int fd, int timeout_ms);

// A 12-byte card frame: STX, the eight characters of site and card text, "00", ETX.
Bytes CardFrame(const std::string& site_and_card_text);
bool WriteAll(int fd, const Bytes& bytes);

}  // namespace sandbox
