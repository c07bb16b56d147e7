// boardctl: the host's hand on the emulated board that scripts/board starts: keys, the screen,
// the card reader's UART and the board's control line (a shell).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_link.h"

namespace {

// Printed on standard output only for -h or --help, with status 0; every other mistake on the
// command line goes through Usage instead.
const char kUsage[] =
    "Usage: boardctl [--qmp SOCKET] [--control SOCKET] COMMAND [ARG]...\n"
    "Drives the emulated board of scripts/board (its files: build/board/run).\n"
    "\n"
    "With --qmp SOCKET (QEMU's machine protocol, build/board/run/qmp.sock):\n"
    "  key NAME...        press and release keys of the board's keypad: QEMU key names such as\n"
    "                     1, 0, kp_multiply (\"*\", call), backspace (\"#\", erase), ret\n"
    "  type TEXT          the same for the digits of TEXT; \"*\" calls and \"#\" erases\n"
    "  screendump FILE    the panel's screen into FILE (PNG when it ends in .png, else PPM)\n"
    "  reader-pty         the path of the card reader's UART on this machine, for cardsim\n"
    "  quit               end QEMU at once (a power cut)\n"
    "With --control SOCKET (the board's control line, build/board/run/control.sock):\n"
    "  run COMMAND        run COMMAND in the board's shell; its output, and its exit status\n"
    "  wait-ready [S]     wait up to S seconds (default 120) until rfidd and kv610ui run\n"
    "Exit status: 0 done, 1 failed or timed out, 2 wrong command line; run: the command's own.\n";

// Each command-line mistake ends here, so all of them give exit status 2 and a pointer to --help
// on standard error.
int Usage(const char* why) {
  fprintf(stderr, "boardctl: %s (boardctl --help)\n", why);
  return 2;
}

// QEMU's key name for a character of `type`.
const char* KeyFor(char c) {
  // The names live in a static table, so the pointer stays valid after the call. Any character
  // other than a digit, * or # gives null, which Qmp turns into a command-line error.
  static const char* const kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  if (c >= '0' && c <= '9') return kDigits[c - '0'];
  if (c == '*') return "kp_multiply";
  if (c == '#') return "backspace";
  return nullptr;
}

int Qmp(const std::string& socket, const std::vector<std::string>& args) {
  std::string error;
  // Five seconds to connect and negotiate, the same limit ConsoleCommand gives the control line.
  int qmp = board::QmpConnect(socket, 5000, &error);
  if (qmp < 0) {
    fprintf(stderr, "boardctl: %s\n", error.c_str());
    return 1;
  }
  const std::string& cmd = args[0];
  bool ok = true;
  if (cmd == "key" || cmd == "type") {
    if (args.size() < 2) return Usage("which keys?");
    // The loop stops at the first key that QEMU refused, because ok is part of its condition, so
    // later arguments are not sent.
    for (size_t i = 1; i < args.size() && ok; ++i) {
      if (cmd == "key") {
        ok = board::QmpKey(qmp, args[i]);
        continue;
      }
      for (char c : args[i]) {
        const char* key = KeyFor(c);
        if (key == nullptr) return Usage("type takes digits, * and #");
        ok = ok && board::QmpKey(qmp, key);
        // The panel takes one key per message; QEMU's key events come faster than a person's.
        usleep(100000);
      }
    }
  } else if (cmd == "screendump" && args.size() == 2) {
    ok = board::QmpScreendump(qmp, args[1]);
  } else if (cmd == "reader-pty" && args.size() == 1) {
    std::string pty = board::QmpPtyOf(qmp, "reader");
    ok = !pty.empty();
    if (ok) printf("%s\n", pty.c_str());
  } else if (cmd == "quit" && args.size() == 1) {
    std::string reply;
    // The answer is not checked and ok stays true, so quit reports success whether or not a reply
    // came.
    board::QmpCommand(qmp, R"({"execute": "quit"})", &reply);
  } else {
    return Usage(("unknown QMP command " + cmd).c_str());
  }
  close(qmp);
  if (!ok) fprintf(stderr, "boardctl: %s failed\n", cmd.c_str());
  return ok ? 0 : 1;
}

int ConsoleCommand(const std::string& socket, const std::vector<std::string>& args) {
  board::Console console;
  if (!console.Open(socket, "", 5000)) {
    fprintf(stderr, "boardctl: cannot connect to the control line at %s\n", socket.c_str());
    return 1;
  }
  std::string out;
  if (args[0] == "run" && args.size() == 2) {
    // The command gets Run's default limit of twenty seconds. Whatever Run put into out is printed
    // even when no status came.
    int status = console.Run(args[1], &out);
    fputs(out.c_str(), stdout);
    if (status < 0) fprintf(stderr, "boardctl: the board's shell did not answer\n");
    // The board's exit status becomes boardctl's own, so a command that exits with 1 looks the
    // same to the caller as a time-out.
    return status < 0 ? 1 : status;
  }
  if (args[0] == "wait-ready" && args.size() <= 2) {
    // atoi gives 0 for text that is not a number, so the loop below does not run and the wait
    // fails at once.
    int seconds = args.size() == 2 ? atoi(args[1].c_str()) : 120;
    for (int waited = 0; waited < seconds; ++waited) {
      // pidof A && pidof B exits with 0 only when both programs run. Each try may take up to one
      // second, plus the sleep, so S counts tries rather than exact seconds.
      if (console.Run("pidof rfidd && pidof kv610ui", &out, 1000) == 0) return 0;
      sleep(1);
    }
    fprintf(stderr, "boardctl: rfidd and kv610ui not running after %d s\n", seconds);
    return 1;
  }
  return Usage(("unknown control command " + args[0]).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string qmp, console;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if ((a == "--qmp" || a == "--control") && i + 1 < argc) {
      (a == "--qmp" ? qmp : console) = argv[++i];
    } else if (a.rfind("--", 0) == 0 && args.empty()) {
      return Usage(("unknown option " + a).c_str());
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return Usage("no command");
  // Only run and wait-ready go to the control line. Every other word is handed to Qmp, which
  // rejects unknown ones itself.
  if (args[0] == "run" || args[0] == "wait-ready") {
    if (console.empty()) return Usage("run and wait-ready need --control");
    return ConsoleCommand(console, args);
  }
  if (qmp.empty()) return Usage((args[0] + " needs --qmp").c_str());
  return Qmp(qmp, args);
}
