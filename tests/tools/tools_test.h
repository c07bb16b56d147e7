// Shared pieces of the tool tests: the daemon fixture of the end-to-end tests, plus the tools
// as child processes and a stand-in server for replies the daemon never sends.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "tool_runner.h"

namespace tools {

using sandbox::Bytes;

// "2026-12-07T10:36:32 Monday" within a few seconds of the local time now.
testing::AssertionResult IsTimeNearNow(const std::string& text);

inline bool FullMatch(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

inline constexpr char kTimePattern[] =
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d (Sun|Mon|Tues|Wednes|Thurs|Fri|Satur)day)";

class ToolsTest : public e2e::DaemonTest {
 protected:
  // rfidd without a reader, once its server answers.
  void StartWithoutReader();
};

// A server on port 1888 that answers the requests of one connection from a script: reply i goes
// back for chunk i. What came in is kept for the test.
struct FakeReply {
  Bytes bytes;
  bool close = false;  // close the connection instead of replying
};

class FakeDevice {
 public:
  explicit FakeDevice(std::vector<FakeReply> script);
  ~FakeDevice();
  // The chunks received, once the client has gone (or after a few seconds).
  std::vector<Bytes> Received();

 private:
  void Serve();

  int listen_fd_ = -1;
  std::vector<FakeReply> script_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

}  // namespace tools
