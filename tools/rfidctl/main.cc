// rfidctl: command line, help and dispatch.
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rfidctl.h"

// The one set of options, filled by ParseOptions before any command runs and read by the commands
// and the device code, such as options.timeout_ms in Exchange.
Options options;

namespace {

// Printed whole to standard output by --help. That ends the run with status 0 before any command
// is looked at.
const char* const kHelp =
    R"(NAME
    rfidctl - manage the card reader daemon of a door station over the network, and
    check, export, import and back up its table file

SYNOPSIS
    rfidctl [OPTION]... COMMAND [ARGUMENT]...

DESCRIPTION
    rfidctl talks to rfidd on TCP port 1888: one connection per run, one request frame
    per write, one reply frame read by its length byte. Every reply is checked before it
    is used: start byte 0x7E, length byte, XOR and SUM check bytes, and the reply code
    and length the request calls for. Anything else is reported as a malformed reply.

    The table commands work on a copy of the device's table file
    (/mnt/nand1-2/tormel/conf/rfid_auth) and need no device. Line i of that file holds
    the ten-digit card code of user i: the site number and the card number, five
    decimal digits each. They read it with the daemon's own loader and write it with
    the daemon's own formatter, so an imported file holds exactly the bytes rfidd
    itself saves.

DEVICE COMMANDS
    clock
        Print the device's time: 2026-12-07T10:36:32 Monday.

    poll
        Print the pending card event without removing it, as one line:
            accepted user 517 site 223 card 11268 code 0022311268 time 2026-12-07T10:36:32 Monday
            refused user - site 7 card 42 code 0000700042 time 2026-12-07T10:36:33 Monday
        "accepted": the device's card check knew the card (user is the number it named);
        "refused": it did not (the frame's user bytes are then left over from an earlier
        card and are not shown). site and card are the numbers read from the card, code
        the ten digits the table stores. time is the device's time of this poll, not of
        the card read. Prints "no event" and exits with 5 when none is pending.

    ack
        Remove the pending event (the next poll answers "no event"), then send the
        poll at which the device saves its table, unless --no-save is given: card
        changes that the event held back are in the table file when ack returns
        ("event removed; save requested"). A card read in between is a new event and
        holds the save back again; ack says so.

    set-card USER SITE CARD
    set-card USER CODE
        Store the card of user USER (0 to 9999). SITE and CARD: 0 to 65535, decimal or
        hexadecimal with 0x; or the ten-digit CODE (site and card, five digits each).
        The device keeps the change in memory and writes its table file only at a poll
        that finds no event pending, before it answers that poll; rfidctl sends that
        poll right away unless --no-save is given ("save requested": the file is
        written), and says when an event pending holds the save back (then "rfidctl
        ack" removes the event and saves).

    clear
        Remove every card from the device's table, then ask for the save as set-card
        does. Asks for confirmation on the terminal unless --yes is given.

    relay
        Switch the door relay (the device runs its relay script).

    raw HEX...
        Send the bytes given in hexadecimal (blanks, ":" and "-" between them are
        ignored) as they are, without adding check bytes, and print the reply in
        hexadecimal. The reply is checked as a frame, but its code is not. The device
        ignores a chunk that does not start with 0x7E or is shorter than its length
        byte says: that ends in a time-out (exit status 3).

    watch
        Poll every --interval milliseconds; print each event as poll does, then remove
        it (ack), so that every card read shows once. Runs until interrupted (Ctrl-C or
        SIGTERM, exit status 0) or until --count events have been printed; ends with
        the exit status of the first error. A card read between a poll and its removal
        replaces the event on the device and is not seen: the protocol has no way
        around that.

    sync CSV
        Give every station named with --host exactly the cards of CSV (the form that
        export writes and import reads; "-" reads standard input), all stations at
        once, up to 32 connections at a time. CSV is checked whole first: a bad row
        is reported as CSV:LINE: and nothing is sent (exit status 1). Each station is
        cleared, sent one set-card request per card, each acknowledged, and then the
        poll that saves, as set-card sends it (--no-save: not). It does not ask for
        confirmation. One line per station on standard output as it finishes:
            10.0.0.5:1888: synced 412 cards; save requested
            10.0.0.6:1888: failed after 17 of 412 cards: no reply from 10.0.0.6:1888
            to set-card (command 0x83) within 3000 ms
        (one line each). A station that failed holds the cards sent so far in memory
        and saves them at its next poll without an event: sync it again. On a
        terminal, standard error shows a progress bar: cards sent of all the
        stations' cards, stations synced and failed.

TABLE FILE COMMANDS (offline)
    check FILE
        Report, as FILE:LINE: lines, everything in FILE that rfidd would skip, cut or
        never match: lines over 12 bytes with their newline (skipped, the slot stays
        empty), 11-character lines (cut to ten), CR LF line ends, entries that are not
        ten-digit card codes or whose site or card exceeds 65535, a card code in two
        slots, a last line without a newline, lines after line 10000. Then a summary
        with the number of cards. Blank lines are empty slots and no problem.

    export FILE
        Write the cards of FILE as CSV to standard output: the header user,site,card
        and one row per card, in user order. Entries that are not card codes are left
        out with a message (exit status 6).

    import CSV FILE
        Build the table file FILE from CSV ("-" reads standard input): rows
        user,site,card in decimal, an optional header line user,site,card, blank lines
        and lines starting with # ignored. A user given twice or a value out of range
        is an error, and then nothing is written; a card code given for two users is
        written with a warning (check reports it). FILE is replaced whole and
        atomically (a new file renamed over it) and keeps its permissions. Stop rfidd
        before importing into the file it uses: it rewrites the file from memory.

    backup FILE DIR
        Copy FILE into DIR as FILE's name with the UTC time appended
        (rfid_auth.20261207T103632Z, then .1, .2 within the same second) and print the
        path of the copy. An existing backup is never replaced.

OPTIONS
    -H, --host HOST      device address or name (default 127.0.0.1); given more
                         than once, the last one counts, except for sync
                         sync: one station each, HOST or HOST:PORT ([ADDRESS]:PORT
                         for IPv6); --port is the port of those without one
    -p, --port PORT      TCP port (default 1888)
    -a, --address BYTE   address byte of the requests, 0 to 255 or 0x00 to 0xFF
                         (default 1)
    -t, --timeout MS     time to connect, and to wait for each reply (default 3000)
    -i, --interval MS    watch: pause between polls while no event is pending
                         (default 500)
    -n, --count N        watch: stop after N events (default 0: never)
    -y, --yes            clear: do not ask for confirmation
        --no-save        set-card, clear, ack, sync: do not send the poll that makes
                         the device save its table
    -h, --help           show this text

EXIT STATUS
    0   success; poll and watch: an event was printed
    1   wrong command line or value; clear not confirmed; sync: a bad CSV row
    2   the device cannot be reached, or the request cannot be sent
    3   no reply within --timeout
    4   malformed reply: wrong start byte, length, check bytes or reply code, a reply
        cut short, or the connection closed without a reply
    5   poll: no event pending
    6   table files: check found problems; import met bad rows (nothing written);
        export left entries out
    7   a file cannot be read or written

    sync: 0 when every station synced; otherwise the status (2, 3 or 4) of the
    first station that failed, in the order of the --host options.

    Errors are one line on standard error, beginning "rfidctl: ".

EXAMPLES
    rfidctl --host 10.0.0.17 clock
    rfidctl poll && rfidctl ack
    rfidctl set-card 5 223 11268          # the same as: set-card 5 0022311268
    rfidctl watch --interval 200
    rfidctl raw 7E 04 01 24 00 00
    rfidctl sync cards.csv --host 10.0.0.5 --host 10.0.0.6 --host 10.0.0.7:1900

    Moving a building's cards to a new device, with both daemons stopped:
        rfidctl backup old/rfid_auth /var/backups
        rfidctl check old/rfid_auth
        rfidctl export old/rfid_auth > cards.csv
        rfidctl import cards.csv new/rfid_auth
)";

// Appended on a line of its own to the errors about options, argument counts and unknown or
// missing commands.
const char* const kShortUsage =
    "usage: rfidctl [OPTION]... COMMAND [ARGUMENT]...  (rfidctl --help for the commands)";

// ParseNumber enforces only the upper bound, so the lower one is checked here; for example
// "--interval 5" parses as a number but fails because it is below 10.
bool ParseOption(const char* name, const char* text, unsigned long low, unsigned long high,
                 unsigned long* out) {
  if (ParseNumber(text, high, out) && *out >= low) return true;
  Fail(kExitUsage, "--%s \"%s\": expected a number from %lu to %lu", name, text, low, high);
  return false;
}

// Checks the argument count of a command; prints the usage line when it is wrong.
bool Arguments(const char* command, int have, int low, int high) {
  // Both bounds are inclusive: set-card accepts 2 or 3 arguments, and raw accepts 1 to 1024.
  if (have >= low && have <= high) return true;
  Fail(kExitUsage, "%s: wrong number of arguments\n%s", command, kShortUsage);
  return false;
}

// The options that take a number: the range each may have and where it goes.
struct NumberOption {
  // Each letter is the same value getopt_long returns for the option's long name, so one lookup
  // serves "-t 200" and "--timeout 200" alike.
  int letter;
  const char* name;
  unsigned long low, high;
  // This stores the value into options with the field's own type. The ranges in the table keep
  // those conversions exact: port at most 65535 fits an int, and address at most 255 fits a
  // uint8_t.
  void (*set)(unsigned long value);
};

const NumberOption kNumberOptions[] = {
    {'p', "port", 1, 65535, [](unsigned long v) { options.port = static_cast<int>(v); }},
    {'a', "address", 0, 255, [](unsigned long v) { options.address = static_cast<uint8_t>(v); }},
    {'t', "timeout", 1, 600000, [](unsigned long v) { options.timeout_ms = static_cast<int>(v); }},
    {'i', "interval", 10, 3600000,
     [](unsigned long v) { options.interval_ms = static_cast<int>(v); }},
    {'n', "count", 0, 100000000, [](unsigned long v) { options.count = static_cast<long>(v); }},
};

// This returns nullptr for options that take no number (host, yes, no-save, help) and for the
// error codes, which the switch in ParseOptions handles instead.
const NumberOption* FindNumberOption(int letter) {
  for (const NumberOption& o : kNumberOptions) {
    if (o.letter == letter) return &o;
  }
  return nullptr;
}

// Reads the options into `options`; the exit status when the run ends here (help, a wrong
// option), else -1.
int ParseOptions(int argc, char** argv) {
  // 256 lies above every character value, so the code of --no-save, which has no short form,
  // cannot equal any short option letter.
  enum { kNoSave = 256 };
  static const struct option kLong[] = {{"host", required_argument, nullptr, 'H'},
                                        {"port", required_argument, nullptr, 'p'},
                                        {"address", required_argument, nullptr, 'a'},
                                        {"timeout", required_argument, nullptr, 't'},
                                        {"interval", required_argument, nullptr, 'i'},
                                        {"count", required_argument, nullptr, 'n'},
                                        {"yes", no_argument, nullptr, 'y'},
                                        {"no-save", no_argument, nullptr, kNoSave},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  // opterr set to 0 stops getopt_long from printing its own messages. The leading ":" in the
  // option string makes a missing value return ':' instead of '?', so the two errors get their own
  // messages below.
  opterr = 0;
  unsigned long value;
  for (;;) {
    int c = getopt_long(argc, argv, ":H:p:a:t:i:n:yh", kLong, nullptr);
    if (c == -1) break;
    const NumberOption* number = FindNumberOption(c);
    if (number != nullptr) {
      // A value out of range ends the run at once. Options read before it are already in options,
      // but no command runs.
      if (!ParseOption(number->name, optarg, number->low, number->high, &value)) return kExitUsage;
      number->set(value);
      continue;
    }
    switch (c) {
      case 'H':
        if (*optarg == 0) return Fail(kExitUsage, "--host: empty");
        // host keeps only the last --host for the single-device commands. hosts collects each one
        // in order for sync.
        options.host = optarg;
        options.hosts.push_back(optarg);
        break;
      case 'y':
        options.yes = true;
        break;
      case kNoSave:
        options.no_save = true;
        break;
      case 'h':
        fputs(kHelp, stdout);
        return kExitOk;
      case ':':
        // argv[optind - 1] is the option whose value is missing, because getopt_long has already
        // stepped past it.
        return Fail(kExitUsage, "option %s needs a value\n%s", argv[optind - 1], kShortUsage);
      default:
        return Fail(kExitUsage, "unknown option %s\n%s", argv[optind - 1], kShortUsage);
    }
  }
  // -1 stands for "go on" because 0 is itself a real exit status, the one --help returns.
  return -1;
}

// The commands, each with how many arguments it takes.
struct Command {
  const char* name;
  // The inclusive range of arguments after the command name that the command accepts, checked by
  // Arguments before run is called.
  int fewest, most;
  // run receives only the arguments after the command name: argc is their count and argv[0] is the
  // first of them.
  int (*run)(int argc, char** argv);
};

// The lambdas adapt commands that take no arguments, or a fixed number, to the common signature.
// Their argv[0] and argv[1] exist because main checks the count against fewest before calling run.
const Command kCommands[] = {
    {"clock", 0, 0, [](int, char**) { return CommandClock(); }},
    {"poll", 0, 0, [](int, char**) { return CommandPoll(); }},
    {"ack", 0, 0, [](int, char**) { return CommandAck(); }},
    {"set-card", 2, 3, CommandSetCard},
    {"clear", 0, 0, [](int, char**) { return CommandClear(); }},
    {"relay", 0, 0, [](int, char**) { return CommandRelay(); }},
    {"raw", 1, 1024, CommandRaw},
    {"watch", 0, 0, [](int, char**) { return CommandWatch(); }},
    {"sync", 1, 1, [](int, char** argv) { return CommandSync(argv[0]); }},
    {"check", 1, 1, [](int, char** argv) { return CommandCheck(argv[0]); }},
    {"export", 1, 1, [](int, char** argv) { return CommandExport(argv[0]); }},
    {"import", 2, 2, [](int, char** argv) { return CommandImport(argv[0], argv[1]); }},
    {"backup", 2, 2, [](int, char** argv) { return CommandBackup(argv[0], argv[1]); }},
};

}  // namespace

// The message is formatted into 1024 bytes, and vsnprintf cuts a longer one. Fail always returns
// status, so callers can write "return Fail(...)".
int Fail(int status, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fprintf(stderr, "rfidctl: %s\n", message);
  return status;
}

// A number is decimal, or hexadecimal after "0x" or "0X". For example "0x1F" gives 31 and "65536"
// against a max of 65535 fails. A sign, blank or any other character fails, because every
// remaining character must be a digit of the base.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // The length is measured after the prefix, so "0x" alone and "" both fail as empty. The
  // nine-digit cap keeps decimal input below 1000000000.
  if (*text == 0 || strlen(text) > 9) return false;
  for (const char* p = text; *p != 0; ++p) {
    if (base == 10 ? !isdigit(static_cast<unsigned char>(*p))
                   : !isxdigit(static_cast<unsigned char>(*p))) {
      return false;
    }
  }
  *out = strtoul(text, nullptr, base);
  return *out <= max;
}

// The output is bytes as upper-case pairs separated by single blanks, e.g. 7E 04 01 gives "7E 04
// 01". part holds a blank, two digits and the terminator.
std::string HexBytes(const uint8_t* data, size_t n) {
  std::string s;
  char part[4];
  for (size_t i = 0; i < n; ++i) {
    // There is no blank before the first byte. An empty input gives an empty string.
    snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", data[i]);
    s += part;
  }
  return s;
}

int main(int argc, char** argv) {
  int parsed = ParseOptions(argc, argv);
  // Help and option errors end the run here, with the status ParseOptions chose.
  if (parsed >= 0) return parsed;
  if (optind >= argc) return Fail(kExitUsage, "no command given\n%s", kShortUsage);
  const char* command = argv[optind];
  // args skips the command name, so each command sees only its own arguments, n of them.
  char** args = argv + optind + 1;
  int n = argc - optind - 1;

  for (const Command& c : kCommands) {
    if (strcmp(command, c.name) != 0) continue;
    // Command names are unique in the table, so the first match is the only one. A wrong count
    // prints the error through Arguments and returns 1 without connecting to any device.
    return Arguments(command, n, c.fewest, c.most) ? c.run(n, args) : 1;
  }
  // This is reached only when no entry's name equals the command word.
  return Fail(kExitUsage, "unknown command \"%s\"\n%s", command, kShortUsage);
}
