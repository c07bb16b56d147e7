/*
 * Tests the bridge's command handling. ParseCardCommand turns a JSON payload into a CardCommand of
 * kind set, clear or sync, or fails with an error that names the offending field. OpenCommandId
 * pulls only the id out of an open payload, and ResultJson and SyncProgressJson build the replies.
 * The id is kept as raw JSON text, "null" when absent. The last test checks that this text
 * survives being written into a result and read back unchanged.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <string>

// Found by the comparisons of std::vector, so beside CardEntry rather than in the namespace.
static bool operator==(const CardEntry& a, const CardEntry& b) {
  // Compares all three fields, so vector equality checks each entry whole; a field compared
  // nowhere here goes unchecked by these tests.
  return a.user == b.user && a.site == b.site && a.card == b.card;
}

namespace {

bool Parse(const std::string& payload, CardCommand* command, std::string* error) {
  // Passes the explicit size rather than relying on a terminating NUL, which is how the payload
  // with a trailing NUL byte reaches the parser as fifteen bytes.
  return ParseCardCommand(payload.data(), payload.size(), command, error);
}

// Builds a sync payload of count entries with consecutive users starting at first_user, all at
// site 1 and card 2; for example SyncOf(2, 0) holds users 0 and 1. The users differ because the
// parser refuses a user repeated within one sync.
std::string SyncOf(int count, int first_user) {
  std::string payload = "{\"sync\":[";
  for (int i = 0; i < count; ++i) {
    // A comma goes before every entry but the first, so a count of 0 gives an empty array.
    if (i) payload += ",";
    payload += "{\"user\":" + std::to_string(first_user + i) + ",\"site\":1,\"card\":2}";
  }
  return payload + "]}";
}

// The entry is compared only for set, while entries is compared for every kind, so clear and an
// empty sync must leave entries empty.
TEST(CardCommand, GoodPayloads) {
  struct Case {
    const char* payload;
    CardCommandKind kind;
    CardEntry entry;
    std::vector<CardEntry> entries;
  };
  const Case cases[] = {
      {R"({"set":{"user":5,"site":223,"card":11268}})", CardCommandKind::kSet, {5, 223, 11268}, {}},
      // The limits, members in any order, white space around.
      {" {\"set\":{\"card\":65535,\"site\":0,\"user\":9999}}\r\n",
       CardCommandKind::kSet,
       {9999, 0, 65535},
       {}},
      // Whole numbers in other spellings are still whole numbers.
      {R"({"set":{"user":1e3,"site":9999.0,"card":-0}})",
       CardCommandKind::kSet,
       {1000, 9999, 0},
       {}},
      {R"({"clear":true})", CardCommandKind::kClear, {}, {}},
      {R"({"sync":[]})", CardCommandKind::kSync, {}, {}},
      {R"({"sync":[{"user":1,"site":2,"card":3},{"user":0,"site":2,"card":3}]})",
       CardCommandKind::kSync,
       {},
       {{1, 2, 3}, {0, 2, 3}}},
  };
  for (const Case& c : cases) {
    CardCommand command;
    std::string error;
    ASSERT_TRUE(Parse(c.payload, &command, &error)) << c.payload << ": " << error;
    EXPECT_EQ(command.kind, c.kind) << c.payload;
    // None of these payloads carries an id, so the parser must report the absent id as the JSON
    // text null rather than as an empty string.
    EXPECT_EQ(command.id, "null") << c.payload;
    if (c.kind == CardCommandKind::kSet) {
      EXPECT_TRUE(command.entry == c.entry) << c.payload;
    }
    EXPECT_TRUE(command.entries == c.entries) << c.payload;
  }
}

// Each failure must give exactly the expected message: a path to the field such as set.user or
// sync[1].site, then the reason. Malformed text is reported before a wrong top-level type, and
// that before a missing or doubled command or a bad field.
TEST(CardCommand, BadPayloadsNameTheField) {
  struct Case {
    std::string payload;
    const char* error;
  };
  const Case cases[] = {
      {"", "not JSON"},
      {"{\"clear\":true", "not JSON"},
      {"open", "not JSON"},
      // Something after the object, even a NUL byte, is not one JSON value.
      {"{\"clear\":true} {}", "not JSON"},
      {std::string("{\"clear\":true}\0", 15), "not JSON"},
      {"[{\"clear\":true}]", "not a JSON object"},
      {"\"set\"", "not a JSON object"},
      {"{}", "no command: one of set, clear, sync expected"},
      {R"({"id":1})", "no command: one of set, clear, sync expected"},
      {R"({"clear":true,"sync":[]})", "several commands: only one of set, clear, sync expected"},
      {R"({"clear":true,"clear":true})", "several commands: only one of set, clear, sync expected"},
      {R"({"clear":true,"Set":1})", "unknown member \"Set\""},
      {R"({"id":1,"id":2,"clear":true})", "id: given twice"},
      {R"({"clear":false})", "clear: must be true"},
      {R"({"clear":1})", "clear: must be true"},
      {R"({"clear":"true"})", "clear: must be true"},
      {R"({"set":[5,1,2]})", "set: not an object"},
      {R"({"set":{"site":1,"card":2}})", "set.user: missing"},
      {R"({"set":{"user":1,"card":2}})", "set.site: missing"},
      {R"({"set":{"user":1,"site":2}})", "set.card: missing"},
      {R"({"set":{"user":1.5,"site":1,"card":2}})", "set.user: 1.5 is not an integer"},
      {R"({"set":{"user":"5","site":1,"card":2}})", "set.user: not a number"},
      {R"({"set":{"user":true,"site":1,"card":2}})", "set.user: not a number"},
      {R"({"set":{"user":null,"site":1,"card":2}})", "set.user: not a number"},
      {R"({"set":{"user":-1,"site":1,"card":2}})", "set.user: -1 is below 0"},
      {R"({"set":{"user":10000,"site":1,"card":2}})", "set.user: 10000 is above 9999"},
      {R"({"set":{"user":1,"site":65536,"card":2}})", "set.site: 65536 is above 65535"},
      {R"({"set":{"user":1,"site":1,"card":1e20}})", "set.card: 1e+20 is above 65535"},
      {R"({"set":{"user":1,"site":1,"card":1e400}})", "set.card: number out of range"},
      {R"({"set":{"user":1,"site":1,"card":-1e400}})", "set.card: number out of range"},
      {R"({"set":{"user":1,"site":1,"card":65535.5}})", "set.card: 65535.5 is not an integer"},
      {R"({"set":{"user":1,"user":2,"site":1,"card":2}})", "set.user: given twice"},
      {R"({"set":{"user":1,"site":1,"card":2,"pin":3}})", "set: unknown member \"pin\""},
      // Names in errors are cut and kept printable.
      {"{\"set\":{\"\\u0001" + std::string(40, 'x') + "\":1}}",
       "set: unknown member \"?xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\""},
      {R"({"sync":{"user":1,"site":1,"card":2}})", "sync: not an array"},
      {R"({"sync":[{"user":1,"site":1,"card":2},{"user":2,"site":70000,"card":2}]})",
       "sync[1].site: 70000 is above 65535"},
      {R"({"sync":[{"user":1,"site":1,"card":2},7]})", "sync[1]: not an object"},
      {R"({"sync":[{"user":3,"site":1,"card":2},{"user":4,"site":1,"card":2},)"
       R"({"user":3,"site":5,"card":6}]})",
       "sync[2].user: 3 is also in sync[0]"},
  };
  for (const Case& c : cases) {
    CardCommand command;
    std::string error;
    // Only the return value and the error text are checked, not what the parser left in command.
    EXPECT_FALSE(Parse(c.payload, &command, &error)) << c.payload;
    EXPECT_EQ(error, c.error) << c.payload;
  }
}

// The parse result is ignored because the id must be filled even on failure. It is echoed
// re-serialised and compact: the third case shows white space inside the id dropped, while string
// escapes are kept as sent.
TEST(CardCommand, IdIsEchoedAsSentEvenWithAnError) {
  struct Case {
    const char* payload;
    const char* id;
  };
  const Case cases[] = {
      {R"({"id":12,"clear":true})", "12"},
      {R"({"clear":true,"id":"a \"b\"\n"})", R"("a \"b\"\n")"},
      {R"({"id": { "n" : [1, 2.5, null] },"clear":true})", R"({"n":[1,2.5,null]})"},
      {R"({"clear":true})", "null"},
      // An error still carries the id, wherever it stands in the object.
      {R"({"set":{"user":-1,"site":1,"card":2},"id":"x"})", R"("x")"},
      {R"({"bogus":1,"id":7})", "7"},
  };
  for (const Case& c : cases) {
    CardCommand command;
    std::string error;
    Parse(c.payload, &command, &error);
    EXPECT_EQ(command.id, c.id) << c.payload;
  }
}

// Exercises the two caps: at most 10000 sync entries, and a payload of at most 1 << 20 = 1048576
// bytes.
TEST(CardCommand, SizeLimits) {
  CardCommand command;
  std::string error;
  EXPECT_TRUE(Parse(SyncOf(10000, 0), &command, &error)) << error;
  EXPECT_EQ(command.entries.size(), 10000u);
  // Entries keep payload order, so the last of users 0 to 9999 is 9999.
  EXPECT_EQ(command.entries[9999].user, 9999);

  // command is reused from the successful parse, so only the return value and the error are
  // checked.
  EXPECT_FALSE(Parse(SyncOf(10001, 0), &command, &error));
  EXPECT_EQ(error, "sync: 10001 entries, at most 10000");

  // A megabyte of white space is still read; one byte more is refused unread.
  std::string padded = "{\"clear\":true}";
  // Pads with spaces after the closing brace to exactly 1048576 bytes, which trailing white space
  // is allowed to fill.
  padded.resize(1 << 20, ' ');
  EXPECT_TRUE(Parse(padded, &command, &error)) << error;
  // At 1048577 bytes the error reports the size limit rather than any parse fault.
  padded += ' ';
  EXPECT_FALSE(Parse(padded, &command, &error));
  EXPECT_EQ(error, "payload larger than 1048576 bytes");
}

// OpenCommandId has no failure result. Anything that is not a whole JSON object with an id gives
// "null": empty text, a bare word, a number, an object without id, or an object followed by more
// text.
TEST(OpenCommand, IdWhenThereIsOne) {
  struct Case {
    std::string payload;
    const char* id;
  };
  const Case cases[] = {
      {"", "null"},
      {"open", "null"},
      {"1", "null"},
      {R"({"id":"ha"})", R"("ha")"},
      {R"({"who":"ha"})", "null"},
      {R"({"id":[1,{"a":true}]})", R"([1,{"a":true}])"},
      {R"({"id":1} trailing)", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenCommandId(c.payload.data(), c.payload.size()), c.id) << c.payload;
  }
}

TEST(ResultMessages, Json) {
  EXPECT_EQ(ResultJson("12", true, ""), R"({"id":12,"ok":true})");
  EXPECT_EQ(ResultJson("null", true, "ignored"), R"({"id":null,"ok":true})");
  EXPECT_EQ(ResultJson(R"({"a":[1]})", false, "set.user: missing"),
            R"({"id":{"a":[1]},"ok":false,"error":"set.user: missing"})");
  // The error text is escaped, whatever it holds.
  EXPECT_EQ(ResultJson(R"("x")", false, "a \"b\"\\\n\x01"),
            R"({"id":"x","ok":false,"error":"a \"b\"\\\n\u0001"})");
  EXPECT_EQ(SyncProgressJson(0, 0), R"({"sync":{"done":0,"total":0}})");
  EXPECT_EQ(SyncProgressJson(250, 10000), R"({"sync":{"done":250,"total":10000}})");
}

// What the bridge does with a command: the parsed id goes into the result, which must be JSON
// with that id again.
TEST(ResultMessages, ParsedIdRoundTrips) {
  std::string payload = R"({"id":{"k":"v\u00e9\t","n":-0.5},"clear":true})";
  CardCommand command;
  std::string error;
  ASSERT_TRUE(Parse(payload, &command, &error));
  std::string result = ResultJson(command.id, true, "");
  // Compares text to text: reading the result must reproduce the parser's id string exactly, so
  // its serialised form is stable across a round trip.
  EXPECT_EQ(OpenCommandId(result.data(), result.size()), command.id);
}

}  // namespace
