/*
 * Sends each command to system() unless a test has installed its own runner in shell_runner.
 */
#include "shell.h"

#include <cstdlib>

namespace {
ShellRunner shell_runner = nullptr;
}

int RunShellCommand(const char* cmd) {
  return shell_runner != nullptr ? shell_runner(cmd) : system(cmd);
}

void SetShellRunnerForTest(ShellRunner runner) {
  shell_runner = runner;
}
