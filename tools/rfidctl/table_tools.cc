// The offline commands on the table file. They read it with the daemon's own loader and write it
// with the daemon's own formatter, so a file made here is byte for byte what rfidd would save.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "card_table.h"
#include "rfid_state.h"
#include "rfidctl.h"

namespace {

constexpr unsigned long kMaxUser = kTableSlots - 1;
constexpr size_t kMaxCsvErrors = 20;
constexpr int kMaxBackupTries = 100;

char format_buffer[kTableFileMaxBytes];

// Closes a stdio stream however the command ends.
struct File {
  FILE* f;
  explicit File(FILE* file) : f(file) {}
  ~File() {
    if (f != nullptr) fclose(f);
  }
};

// Releases a getline buffer.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { free(data); }
};

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Text as a line of a message: control bytes and bytes above 0x7E written as escapes.
std::string Printable(const char* text, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char esc[8];
    if (c == '\r') {
      s += "\\r";
    } else if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      snprintf(esc, sizeof esc, "\\x%02X", c);
      s += esc;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// Site and card of a slot's text when it is a card code the device can hold: ten digits, each half
// at most 65535. Otherwise false with the reason.
bool SplitCardCode(const char* text, unsigned long* site, unsigned long* card, std::string* why) {
  size_t n = strnlen(text, kSlotSize);
  bool digits = n == 10;
  for (size_t i = 0; digits && i < n; ++i) digits = isdigit(static_cast<unsigned char>(text[i]));
  if (!digits) {
    *why = "\"" + Printable(text, n) + "\" is not a ten-digit card code; no card matches it";
    return false;
  }
  *site = strtoul(std::string(text, 5).c_str(), nullptr, 10);
  *card = strtoul(text + 5, nullptr, 10);
  if (*site > 65535 || *card > 65535) {
    *why = std::string("no card has the code ") + text + ": site and card are each at most 65535";
    return false;
  }
  return true;
}

// Loads the file into the table as the daemon does at start.
int LoadTable(const char* path) {
  File file(fopen(path, "re"));
  if (file.f == nullptr) return Fail(kExitFileError, "cannot read %s: %s", path, strerror(errno));
  LoadTableFromStream(file.f);
  if (ferror(file.f)) return Fail(kExitFileError, "cannot read %s: %s", path, strerror(errno));
  return kExitOk;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes data with mode into a new hidden file in dir and flushes it to the disk. Returns the
// temporary path, or an empty one after printing why not.
std::string WriteTemporary(const std::string& dir, const std::string& base, const char* data,
                           size_t size, mode_t mode) {
  std::string temp = dir + "/." + base + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Fail(kExitFileError, "cannot create a file in %s: %s", dir.c_str(), strerror(errno));
    return "";
  }
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data, size) && fsync(fd) == 0;
  int error = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(temp.c_str());
    Fail(kExitFileError, "cannot write %s: %s", temp.c_str(), strerror(error));
    return "";
  }
  return temp;
}

// The mode a new file gets from open(..., 0666), for a table that does not exist yet.
mode_t NewFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A decimal field of the CSV, blanks around it allowed.
bool ParseCsvNumber(std::string text, unsigned long max, unsigned long* out) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  text = text.substr(b, e - b + 1);
  if (text.size() > 9) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  *out = strtoul(text.c_str(), nullptr, 10);
  return *out <= max;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    fields.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

std::string Lowered(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t') out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Reads "user,site,card" rows. Every bad row is reported; returns the number of errors.
size_t ReadCsv(FILE* in, const char* name, std::vector<CardRow>* rows) {
  size_t errors = 0;
  auto error = [&](long line, const std::string& message) {
    if (++errors <= kMaxCsvErrors)
      Fail(kExitTableProblem, "%s:%ld: %s", name, line, message.c_str());
  };
  std::map<unsigned long, long> user_line;
  std::map<std::string, long> code_line;
  LineBuffer buf;
  long line_number = 0;
  bool first = true;
  ssize_t count;
  while ((count = getline(&buf.data, &buf.capacity, in)) >= 0) {
    ++line_number;
    std::string line(buf.data, static_cast<size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string compact = Lowered(line);
    if (compact.empty() || compact[0] == '#') continue;
    bool was_first = first;
    first = false;
    if (was_first && !isdigit(static_cast<unsigned char>(compact[0]))) {
      if (compact != "user,site,card") error(line_number, "expected the header user,site,card");
      continue;
    }
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() != 3) {
      error(line_number, "expected three fields user,site,card");
      continue;
    }
    CardRow row = {0, 0, 0, line_number};
    if (!ParseCsvNumber(fields[0], kMaxUser, &row.user)) {
      error(line_number, "user \"" + fields[0] + "\" is not a number from 0 to 9999");
      continue;
    }
    if (!ParseCsvNumber(fields[1], 65535, &row.site)) {
      error(line_number, "site \"" + fields[1] + "\" is not a number from 0 to 65535");
      continue;
    }
    if (!ParseCsvNumber(fields[2], 65535, &row.card)) {
      error(line_number, "card \"" + fields[2] + "\" is not a number from 0 to 65535");
      continue;
    }
    char code[16];
    snprintf(code, sizeof code, "%05lu%05lu", row.site, row.card);
    auto user_seen = user_line.emplace(row.user, line_number);
    if (!user_seen.second) {
      error(line_number, "user " + std::to_string(row.user) + " is already on line " +
                             std::to_string(user_seen.first->second));
      continue;
    }
    // The card check names one user per card, so only one of the two would be reported. A device's
    // own table may hold such a pair, and moving it must not fail on it: a warning only.
    auto code_seen = code_line.emplace(code, line_number);
    if (!code_seen.second) {
      fprintf(stderr, "rfidctl: %s:%ld: warning: card code %s is also on line %ld\n", name,
              line_number, code, code_seen.first->second);
    }
    rows->push_back(row);
  }
  if (ferror(in)) {
    Fail(kExitFileError, "cannot read %s: %s", name, strerror(errno));
    return errors + 1;
  }
  if (errors > kMaxCsvErrors) {
    Fail(kExitTableProblem, "%s: %zu more errors", name, errors - kMaxCsvErrors);
  }
  return errors;
}

}  // namespace

int ReadCardList(const char* path, std::vector<CardRow>* rows) {
  size_t errors;
  if (strcmp(path, "-") == 0) {
    errors = ReadCsv(stdin, "standard input", rows);
  } else {
    File csv(fopen(path, "re"));
    if (csv.f == nullptr) return Fail(kExitFileError, "cannot read %s: %s", path, strerror(errno));
    errors = ReadCsv(csv.f, path, rows);
  }
  return errors > 0 ? kExitTableProblem : kExitOk;
}

int CommandCheck(const char* path) {
  File file(fopen(path, "re"));
  if (file.f == nullptr) return Fail(kExitFileError, "cannot read %s: %s", path, strerror(errno));

  // Problems of the bytes of a line, which the loaded table no longer shows.
  std::vector<std::pair<long, std::string>> problems;
  LineBuffer buf;
  long line = 0;
  long ignored = 0;
  ssize_t count;
  while ((count = getline(&buf.data, &buf.capacity, file.f)) >= 0) {
    ++line;
    bool newline = buf.data[count - 1] == '\n';
    size_t text = static_cast<size_t>(newline ? count - 1 : count);
    if (line > kTableSlots) {
      if (text > 0) ++ignored;
      continue;
    }
    bool crlf = text > 0 && buf.data[text - 1] == '\r';
    std::string where = "slot " + std::to_string(line - 1) + ": ";
    if (!newline) {
      problems.emplace_back(line, where + "the last line has no newline");
    }
    // A line that fits but is longer than a slot's text loses its last character.
    bool cut = text > static_cast<size_t>(kSlotSize - 1);
    // The loader counts the newline, also where the last line lacks it.
    if (!LineFitsSlot(text)) {
      problems.emplace_back(line, where + std::to_string(text + 1) +
                                      " bytes with the newline; rfidd skips lines over " +
                                      std::to_string(kMaxSlotLineBytes) +
                                      " bytes"
                                      " and leaves the slot empty" +
                                      (crlf ? " (the line ends with CR LF)" : ""));
    } else if (cut && crlf) {
      problems.emplace_back(line, where +
                                      "ends with CR LF; rfidd drops the CR only because it keeps "
                                      "the first ten characters");
    } else if (cut) {
      problems.emplace_back(line, where + "11 characters; rfidd keeps only the first ten");
    } else if (crlf) {
      problems.emplace_back(line, where + "ends with CR LF");
    }
  }
  if (ferror(file.f)) return Fail(kExitFileError, "cannot read %s: %s", path, strerror(errno));
  if (ignored > 0) {
    problems.emplace_back(kTableSlots + 1, std::to_string(ignored) +
                                               " entries after line 10000; rfidd reads no "
                                               "more than 10000 lines");
  }

  // Problems of what the daemon will hold: the loaded slots themselves.
  rewind(file.f);
  LoadTableFromStream(file.f);
  std::map<std::string, int> slot_of_code;
  int cards = 0;
  for (int slot = 0; slot < kTableSlots; ++slot) {
    const char* text = UserCardTable[slot];
    if (text[0] == 0) continue;
    std::string where = "slot " + std::to_string(slot) + ": ";
    unsigned long site, card;
    std::string why;
    if (!SplitCardCode(text, &site, &card, &why)) {
      problems.emplace_back(slot + 1, where + why);
      continue;
    }
    ++cards;
    auto seen = slot_of_code.emplace(text, slot);
    if (!seen.second) {
      problems.emplace_back(slot + 1, where + "card code " + text + " is also in slot " +
                                          std::to_string(seen.first->second));
    }
  }

  std::stable_sort(problems.begin(), problems.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& p : problems) printf("%s:%ld: %s\n", path, p.first, p.second.c_str());
  int highest = HighestUsedSlot();
  printf("%s: %d cards", path, cards);
  if (highest >= 0) printf(", highest slot %d", highest);
  if (problems.empty()) {
    printf(", no problems\n");
    return kExitOk;
  }
  printf(", %zu problems\n", problems.size());
  return kExitTableProblem;
}

int CommandExport(const char* path) {
  int status = LoadTable(path);
  if (status != kExitOk) return status;
  printf("user,site,card\n");
  for (int slot = 0; slot < kTableSlots; ++slot) {
    if (UserCardTable[slot][0] == 0) continue;
    unsigned long site, card;
    std::string why;
    if (!SplitCardCode(UserCardTable[slot], &site, &card, &why)) {
      status = Fail(kExitTableProblem, "%s: slot %d: %s; left out", path, slot, why.c_str());
      continue;
    }
    printf("%d,%lu,%lu\n", slot, site, card);
  }
  if (fflush(stdout) != 0) return Fail(kExitFileError, "cannot write the CSV: %s", strerror(errno));
  return status;
}

int CommandImport(const char* csv_path, const char* table_path) {
  std::vector<CardRow> rows;
  int status = ReadCardList(csv_path, &rows);
  if (status == kExitTableProblem) return Fail(status, "%s was not written", table_path);
  if (status != kExitOk) return status;

  memset(UserCardTable, 0, sizeof UserCardTable);
  for (const CardRow& row : rows) {
    snprintf(UserCardTable[row.user], kSlotSize, "%05lu%05lu", row.site, row.card);
  }
  size_t size = FormatTable(format_buffer);

  // A new file in the same directory renamed over the old one: a crash leaves either table whole.
  std::string dir = DirectoryOf(table_path);
  struct stat st;
  mode_t mode = stat(table_path, &st) == 0 ? (st.st_mode & 07777) : NewFileMode();
  std::string temp = WriteTemporary(dir, BaseName(table_path), format_buffer, size, mode);
  if (temp.empty()) return kExitFileError;
  if (rename(temp.c_str(), table_path) != 0) {
    int error = errno;
    unlink(temp.c_str());
    return Fail(kExitFileError, "cannot replace %s: %s", table_path, strerror(error));
  }
  SyncDirectory(dir);
  printf("%s: %zu cards", table_path, rows.size());
  if (!rows.empty()) printf(", highest slot %d", HighestUsedSlot());
  printf("\n");
  return kExitOk;
}

int CommandBackup(const char* path, const char* dir) {
  std::string data;
  struct stat st;
  {
    File file(fopen(path, "re"));
    if (file.f == nullptr || fstat(fileno(file.f), &st) != 0) {
      return Fail(kExitFileError, "cannot read %s: %s", path, strerror(errno));
    }
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file.f)) > 0) data.append(chunk, n);
    if (ferror(file.f)) return Fail(kExitFileError, "cannot read %s: %s", path, strerror(errno));
  }
  // UTC, so that names sort in time order across daylight-saving changes and time zones.
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = BaseName(path);
  std::string name = std::string(dir) + "/" + base + "." + stamp;

  std::string temp =
      WriteTemporary(dir, base + "." + stamp, data.data(), data.size(), st.st_mode & 07777);
  if (temp.empty()) return kExitFileError;
  // link() never replaces: an earlier backup made in the same second keeps its name.
  std::string target = name;
  int error = 0;
  for (int i = 1; i <= kMaxBackupTries; ++i) {
    if (link(temp.c_str(), target.c_str()) == 0) {
      error = 0;
      break;
    }
    error = errno;
    if (error != EEXIST) break;
    target = name + "." + std::to_string(i);
  }
  unlink(temp.c_str());
  if (error != 0)
    return Fail(kExitFileError, "cannot create %s: %s", target.c_str(), strerror(error));
  SyncDirectory(dir);
  printf("%s\n", target.c_str());
  return kExitOk;
}
