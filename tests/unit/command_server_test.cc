// Which accept failures of a run get a log line: the first, then one a minute for the rest.
#include <gtest/gtest.h>

#include "command_server.h"

namespace {

TEST(FailureRun, FirstThenOneLineAMinuteWithTheCountSinceTheLast) {
  FailureRun run;
  struct Step {
    int64_t at_ms;
    int line_for;  // failures the line printed then stands for; 0: no line
  } steps[] = {{1000, 1},  {1100, 0},  {1200, 0},   {60999, 0}, {61000, 4},
               {61100, 0}, {90000, 0}, {121000, 3}, {121001, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    EXPECT_EQ(CountFailure(&run, step.at_ms), step.line_for);
  }
  EXPECT_EQ(EndFailureRun(&run), 9);
  // A new run starts with a line again; a success without a run has nothing to end.
  EXPECT_EQ(CountFailure(&run, 121002), 1);
  EXPECT_EQ(EndFailureRun(&run), 1);
  EXPECT_EQ(EndFailureRun(&run), 0);
}

}  // namespace
