/*
 * Reads what a process's threads are doing from /proc, fresh on every call. ThreadsOf lists the
 * task entries, ThreadState and ThreadWaitChannel each read the first line of one thread's stat or
 * wchan file, and the other functions combine them over a single thread or over all of them. A
 * thread that ends between listing and reading gives state 0 and an empty channel, so it simply
 * does not match.
 */
#include "thread_state.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace {

std::string TaskPath(pid_t pid, pid_t tid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + file;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<pid_t> ThreadsOf(pid_t pid) {
  std::vector<pid_t> tids;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return tids;
  while (struct dirent* e = readdir(d)) {
    // Only entries starting with a digit are thread ids; this skips "." and "..".
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(atoi(e->d_name));
  }
  closedir(d);
  std::sort(tids.begin(), tids.end());
  return tids;
}

char ThreadState(pid_t pid, pid_t tid) {
  // The name in parentheses may hold blanks and parentheses itself: the state follows the last.
  std::string stat = FirstLine(TaskPath(pid, tid, "stat"));
  // For a stat line of "42 (a) b) S 1 ...", the last ')' is followed by a blank and then 'S', two
  // characters on.
  size_t close_paren = stat.rfind(')');
  // An empty line (file gone) or a line that ends right after the ')' gives 0 instead of reading
  // past the end.
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
  return stat[close_paren + 2];
}

std::string ThreadWaitChannel(pid_t pid, pid_t tid) {
  return FirstLine(TaskPath(pid, tid, "wchan"));
}

bool ThreadWaitsIn(pid_t pid, pid_t tid, const std::string& what) {
  return ThreadState(pid, tid) == 'S' &&
         ThreadWaitChannel(pid, tid).find(what) != std::string::npos;
}

std::vector<pid_t> ThreadsWaitingIn(pid_t pid, const std::string& what) {
  std::vector<pid_t> waiting;
  for (pid_t tid : ThreadsOf(pid)) {
    if (ThreadWaitsIn(pid, tid, what)) waiting.push_back(tid);
  }
  return waiting;
}

bool AllThreadsIn(pid_t pid, char state) {
  std::vector<pid_t> tids = ThreadsOf(pid);
  // A process with no threads left counts as not being in any state.
  return !tids.empty() && std::all_of(tids.begin(), tids.end(),
                                      [&](pid_t tid) { return ThreadState(pid, tid) == state; });
}
