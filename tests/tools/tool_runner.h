// Runs rfidctl and cardsim as child processes of a test: their exit status, standard output and
// standard error, with every wait bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tools {

struct ToolResult {
  int status = -1;  // exit status; -1 when it was killed or ended by a signal
  std::string out;
  std::string err;
};

// Runs the program to its end, with input on its standard input (then closed). Kills it after
// timeout_ms.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input = "", int timeout_ms = 15000);

inline ToolResult Rfidctl(const std::vector<std::string>& args, const std::string& input = "") {
  return RunTool(RFIDCTL_PATH, args, input);
}

// A program that runs beside the test: its input is fed and its output read while it runs.
struct ToolProcess {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_text, err_text;
  size_t lines_taken = 0;  // bytes of out_text already returned by NextLine
  // A test that stops half-way leaves no process behind.
  ~ToolProcess();
};

bool StartTool(ToolProcess* p, const std::string& program, const std::vector<std::string>& args);
// The same for a program of this machine (a shell, script, the broker), which never goes through
// the emulator of a cross build's programs.
bool StartHostTool(ToolProcess* p, const std::string& program,
                   const std::vector<std::string>& args);
ToolResult RunHostTool(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input = "", int timeout_ms = 15000);
void SendInput(ToolProcess* p, const std::string& text);
void CloseInput(ToolProcess* p);
// Waits until standard output holds text; false after timeout_ms.
bool WaitForOutput(ToolProcess* p, const std::string& text, int timeout_ms = 10000);
// The next whole line of standard output (without its newline); false after timeout_ms.
bool NextLine(ToolProcess* p, std::string* line, int timeout_ms = 10000);
// Waits for the end (killing it after timeout_ms) and returns its result with all its output.
ToolResult FinishTool(ToolProcess* p, int timeout_ms = 15000);

// Fails the test when a sanitizer reported something on this standard error.
void ExpectNoSanitizerReport(const std::string& err);

}  // namespace tools
