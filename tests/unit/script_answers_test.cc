// How the first output line of the two device scripts is judged.
#include <string>

#include <ostream>

#include <gtest/gtest.h>

#include "card_scripts.h"

namespace {

// One expected verdict of ParseControlAnswer: the line passed in and the 0 or 1 it must return,
// with name labelling the generated test.
struct ControlCase {
  const char* name;
  std::string line;
  int disabled;
};
// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ControlCase& c, std::ostream* os) {
  *os << c.name;
}

class ControlAnswerTest : public ::testing::TestWithParam<ControlCase> {};

// Only a line that begins with "DISABLE" switches the reader off.
TEST_P(ControlAnswerTest, OnlyDisableSwitchesTheReaderOff) {
  EXPECT_EQ(ParseControlAnswer(GetParam().line.c_str()), GetParam().disabled);
}

// The cases pin the rule down from both sides. A match needs DISABLE in capitals at the very first
// byte, and whatever follows it (a newline, more letters or text) does not matter. Lowercase, a
// cut-short word, a leading space, or DISABLE later in the line all give 0, and so do empty and
// newline-only lines.
INSTANTIATE_TEST_SUITE_P(
    Answers, ControlAnswerTest,
    ::testing::Values(ControlCase{"Enable", "ENABLE\n", 0}, ControlCase{"Disable", "DISABLE\n", 1},
                      ControlCase{"DisableNoNewline", "DISABLE", 1},
                      ControlCase{"Disabled", "DISABLED", 1},
                      ControlCase{"DisableWithText", "DISABLE reader off\n", 1},
                      ControlCase{"LowerCase", "disable", 0},
                      ControlCase{"CutShort", "DISABL\n", 0},
                      ControlCase{"LeadingSpace", " DISABLE\n", 0},
                      ControlCase{"EnabledThenDisable", "ENABLED DISABLE\n", 0},
                      ControlCase{"Other", "maintenance\n", 0}, ControlCase{"Empty", "", 0},
                      ControlCase{"OnlyNewline", "\n", 0}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

// One answer of the card-check script: its first line, whether ParseCheckCardAnswer accepts it,
// and the user number it leaves behind.
struct CheckCardCase {
  const char* name;
  std::string line;
  int accepted;
  int user;  // what the caller's variable holds afterwards; it starts as kUntouched
};
void PrintTo(const CheckCardCase& c, std::ostream* os) {
  *os << c.name;
}

// No case expects the parser to produce this value, so a user still equal to it means the parser
// never wrote the variable.
constexpr int kUntouched = -7;

class CheckCardAnswerTest : public ::testing::TestWithParam<CheckCardCase> {};

TEST_P(CheckCardAnswerTest, AcceptanceAndUserNumber) {
  int user = kUntouched;
  EXPECT_EQ(ParseCheckCardAnswer(GetParam().line.c_str(), &user), GetParam().accepted);
  EXPECT_EQ(user, GetParam().user);
}

// Expected rule, traced by the cases: an answer starting with "OK" is accepted as user 1, and one
// starting with "Error" in that exact case, or shorter than two bytes, is refused. Any other line
// is accepted, skipping leading colons and reading a signed number after spaces, so "  -3:x" gives
// -3 and "abc:12" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckCardAnswerTest,
    ::testing::Values(CheckCardCase{"Ok", "OK", 1, 1}, CheckCardCase{"OkNewline", "OK\n", 1, 1},
                      CheckCardCase{"OkPrefix", "OKAY 42:x\n", 1, 1},
                      CheckCardCase{"UserAndCode", "17:0022311268\n", 1, 17},
                      CheckCardCase{"UserNoColon", "23\n", 1, 23},
                      CheckCardCase{"LeadingSpaceAndSign", "  -3:x\n", 1, -3},
                      CheckCardCase{"LeadingColonsSkipped", ":5:x", 1, 5},
                      CheckCardCase{"OnlyColons", ":::", 1, kUntouched},
                      CheckCardCase{"NoNumber", "abc:12\n", 1, 0},
                      CheckCardCase{"ErrorUpperCase", "ERROR", 1, 0},
                      CheckCardCase{"LowerCaseError", "error\n", 1, 0},
                      // Returned whole; the reader keeps the low 16 bits.
                      CheckCardCase{"AboveSixteenBits", "70000:x\n", 1, 70000},
                      CheckCardCase{"Error", "Error", 0, kUntouched},
                      CheckCardCase{"ErrorWithText", "Error: card 0022311268 unknown\n", 0,
                                    kUntouched},
                      CheckCardCase{"OnlyNewline", "\n", 0, kUntouched},
                      CheckCardCase{"Empty", "", 0, kUntouched},
                      // One byte is too short to be an answer, even a digit.
                      CheckCardCase{"SingleDigit", "7", 0, kUntouched}),
    [](const ::testing::TestParamInfo<CheckCardCase>& info) { return info.param.name; });

}  // namespace
