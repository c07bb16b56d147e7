// What the threads of a running process are doing, as the kernel tells in /proc: for tests that
// must act once another thread or process is blocked, instead of sleeping "long enough" first.
// The kernel function a thread sleeps in names the same wait natively and under qemu-user, whose
// threads are the host's; /proc's system call numbers there are the host's, not the build's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Thread ids of a process (its /proc task entries); empty when it is gone.
std::vector<pid_t> ThreadsOf(pid_t pid);
// The state letter of a thread's stat line ('R' running, 'S' sleeping, 'T' stopped, ...); 0 when
// the thread is gone.
char ThreadState(pid_t pid, pid_t tid);
// The kernel function a sleeping thread waits in ("poll_schedule_timeout", "futex_wait_queue");
// empty or "0" while it runs.
std::string ThreadWaitChannel(pid_t pid, pid_t tid);
// True when the thread sleeps in a kernel function whose name holds what ("poll", "futex").
bool ThreadWaitsIn(pid_t pid, pid_t tid, const std::string& what);
// The threads of the process that sleep in such a function.
std::vector<pid_t> ThreadsWaitingIn(pid_t pid, const std::string& what);
// True when every thread of the process is in state (as ThreadState gives it).
bool AllThreadsIn(pid_t pid, char state);
