// Runs the device's fire-and-forget scripts (relay, short notice) through the system shell.
#pragma once

// Runs cmd with system() and returns its result. Tests replace the runner to watch the calls.
int RunShellCommand(const char* cmd);

using ShellRunner = int (*)(const char* cmd);
// Installs another runner; nullptr puts system() back. Only while no other thread runs a command.
void SetShellRunnerForTest(ShellRunner runner);
