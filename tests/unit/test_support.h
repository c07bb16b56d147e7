// Small helpers shared by the unit tests: scratch directories and device trees, whole-file reads.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_files.h"
#include "hex_dump.h"
#include "scratch_files.h"

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const uint8_t* p, size_t n) {
  return Bytes(p, p + n);
}

// A device tree of its own, with empty sbin and conf directories, where the daemon's device paths
// point while it lives: no test reaches a real device's table or scripts.
class ScratchDevice {
 public:
  ScratchDevice() {
    ok_ = dir_.ok() && mkdir(Path("").c_str(), 0755) == 0 &&
          mkdir(Path("sbin").c_str(), 0755) == 0 && mkdir(Path("conf").c_str(), 0755) == 0 &&
          SetDeviceDirForTest(Path("").c_str());
  }
  ~ScratchDevice() { SetDeviceDirForTest(nullptr); }
  ScratchDevice(const ScratchDevice&) = delete;
  ScratchDevice& operator=(const ScratchDevice&) = delete;

  bool ok() const { return ok_; }
  // A path in the tree, e.g. "sbin/relay.sh"; "" for the tree itself.
  std::string Path(const std::string& name) const {
    return name.empty() ? dir_.Path("device") : dir_.Path("device/" + name);
  }
  // Writes an executable /bin/sh script into sbin.
  bool WriteScript(const std::string& name, const std::string& body) {
    std::string path = Path("sbin/" + name);
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool written = fprintf(f, "#!/bin/sh\n%s", body.c_str()) > 0;
    return fclose(f) == 0 && written && chmod(path.c_str(), 0755) == 0;
  }

 private:
  ScratchDir dir_;
  bool ok_ = false;
};
