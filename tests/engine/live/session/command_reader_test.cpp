// The command reader over a file of lines: one error line per malformed
// line, in order, nothing for empty lines, and the ways it ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "engine/live/session/command_reader.h"
#include "engine/live/session/session.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

struct ReaderRun {
  std::string output;
  bool quit = false;
  bool hung = false;
  std::string unread;  // what the reader left in its input
};

// Runs the reader to its end over `input` and returns what it printed.
ReaderRun runReader(const std::string& input, int32_t hangMillis = -1, size_t lineLimit = kCommandLineLimit) {
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  std::fwrite(input.data(), 1, input.size(), file);
  std::fflush(file);
  std::rewind(file);
  std::atomic<uint8_t> quit{0};
  std::atomic<uint8_t> hung{0};
  std::atomic<int32_t> tracks{0};
  Session session;  // not started: it plays no plug-in instance
  CommandReaderContext context;
  context.session = &session;
  context.quit = &quit;
  context.hung = &hung;
  context.trackCount = &tracks;
  context.hangMillis = hangMillis;
  context.startTime = steadyNowNs();
  context.input = fileno(file);
  context.lineLimit = lineLimit;
  testing::internal::CaptureStdout();
  readCommands(context);
  ReaderRun run;
  run.output = testing::internal::GetCapturedStdout();
  run.quit = quit.load() == 1;
  run.hung = hung.load() == 1;
  char rest[256];
  const ssize_t got = ::read(fileno(file), rest, sizeof rest);
  if (got > 0) run.unread.assign(rest, static_cast<size_t>(got));
  std::fclose(file);
  return run;
}

std::string errorLine(const std::string& quoted) {
  return "{\"ok\":false,\"event\":\"command\",\"error\":" + quoted + "}\n";
}

const char* kExternal = "\"external takes an instance the session plays and dead: true\"";

TEST(CommandReader, OneErrorLinePerMalformedLineInOrder) {
  struct Case {
    std::string line;
    std::string error;  // quoted; empty: no output
  };
  // 65 levels of nesting: 65 arrays around a value, and one object with 64.
  const std::string deep = std::string(65, '[') + "1" + std::string(65, ']');
  const std::string deepObject = "{\"cmd\":\"x\",\"a\":" + std::string(64, '[') + "1" + std::string(64, ']') + "}";
  const Case cases[] = {
      {"", ""},
      {"\r", ""},
      {"{\"cmd\":\"pla", "\"a string that does not end at byte 11\""},
      {"{\"cmd\":", "\"the text ends where a value should be at byte 7\""},
      {"{\"cmd\":\"play\"} x", "\"text after the value at byte 15\""},
      {"not json", "\"an unknown word at byte 0\""},
      {"[{\"cmd\":\"play\"}]", "\"a command is a JSON object\""},
      {"\"quit\"", "\"a command is a JSON object\""},
      {"{}", "\"a command has a cmd\""},
      {"{\"cmd\":7}", "\"a command has a cmd\""},
      {"{\"Cmd\":\"quit\"}", "\"a command has a cmd\""},
      {"{\"cmd\":\"Play\"}", "\"unknown command Play\""},
      {"{\"cmd\":\"a\\\"b\"}", "\"unknown command a\\\"b\""},
      {"{\"cmd\":\"a\\u0001b\"}", "\"unknown command a\\u0001b\""},
      {"{\"cmd\":\"a\xFF" "b\"}", "\"unknown command a\xEF\xBF\xBD" "b\""},
      {"{\"cmd\":\"\xC3\xA9t\xC3\xA9\"}", "\"unknown command \xC3\xA9t\xC3\xA9\""},
      {"{\"cmd\":\"quit \"}", "\"unknown command quit \""},
      {deep, "\"nesting deeper than 64 at byte 65\""},
      {deepObject, "\"nesting deeper than 64 at byte 79\""},
      {"{\"x\":" + std::string(63, '[') + "1" + std::string(63, ']') + "}", "\"a command has a cmd\""},
      {"\r\r", "\"the text ends where a value should be at byte 2\""},
      // "external" answers with its one fixed line whatever is wrong.
      {"{\"cmd\":\"external\",\"instance\":3,\"dead\":true}", kExternal},
      {"{\"cmd\":\"external\",\"instance\":1e300,\"dead\":true}", kExternal},
      {"{\"cmd\":\"external\",\"instance\":3,\"dead\":false}", kExternal},
      {"{\"cmd\":\"external\",\"instance\":\"3\",\"dead\":true}", kExternal},
      {"{\"cmd\":\"external\"}", kExternal},
  };
  std::string input;
  std::string expected;
  for (const Case& c : cases) {
    input += c.line + "\n";
    if (!c.error.empty()) expected += errorLine(c.error);
  }
  const ReaderRun run = runReader(input);
  EXPECT_EQ(run.output, expected);
  EXPECT_TRUE(run.quit);  // the end of input ends the reader
  EXPECT_FALSE(run.hung);
}

TEST(CommandReader, QuitEndsTheReader) {
  const char* quits[] = {"{\"cmd\":\"quit\"}\n", "{\"cmd\":\"quit\"}\r\n", " {\"cmd\" : \"quit\" }\n",
                         "{\"cmd\":\"quit\",\"cmd\":\"play\"}\n"};
  for (const char* quit : quits) {
    const ReaderRun run = runReader(std::string("{}\n") + quit + "{\"cmd\":\"nope\"}\n");
    EXPECT_EQ(run.output, errorLine("\"a command has a cmd\"")) << quit;  // nothing after the quit
    EXPECT_TRUE(run.quit);
  }
  // A last line without its newline still counts.
  EXPECT_EQ(runReader("{\"cmd\":\"x\"}").output, errorLine("\"unknown command x\""));
  EXPECT_TRUE(runReader("").quit);
}

TEST(CommandReader, DeafAfterTheHangTime) {
  const ReaderRun run = runReader("{}\n{\"cmd\":\"quit\"}\n{\"cmd\":\"nope\"}\n", 0);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(run.hung);
  EXPECT_TRUE(run.quit);  // only the end of input ends it
  const ReaderRun later = runReader("{}\n{\"cmd\":\"quit\"}\n", 60000);
  EXPECT_EQ(later.output, errorLine("\"a command has a cmd\""));
  EXPECT_FALSE(later.hung);
}

TEST(CommandReader, OverlongLinesAreSkippedToTheirNewline) {
  // A limit of 16 bytes: a 16-byte line is read, a 17-byte one is not, and
  // the reader goes on after it, also across its read chunks.
  const std::string sixteen = "{\"cmd\":\"abcdef\"}";
  ASSERT_EQ(sixteen.size(), 16u);
  const std::string tooLong = "{\"cmd\":\"" + std::string(200000, 'x') + "\"}";
  const ReaderRun run = runReader(sixteen + "\n" + sixteen + " \n" + tooLong + "\n{}\n" + tooLong, -1, 16);
  const std::string longer = errorLine("\"a command line is longer than 256 MiB\"");
  EXPECT_EQ(run.output, errorLine("\"unknown command abcdef\"") + longer + longer + errorLine("\"a command has a cmd\"") +
                            longer);
  EXPECT_TRUE(run.quit);
}

// A line's tag comes back on its own error line only: not on the line
// after it, nor on the answer to an overlong line (limit 40 bytes). With no
// session playing, a queued command is refused with that reason.
TEST(CommandReader, ATagComesBackOnItsOwnLineOnly) {
  const std::string input = "{\"cmd\":\"play\",\"tag\":\"p\"}\n" + std::string(50, ' ') +
                            "\n{\"cmd\":\"x\",\"tag\":[1,{\"a\":\"\\t\"}]}\n{\"cmd\":\"x\"}\n{\"cmd\":\"quit\",\"tag\":2}\n";
  const ReaderRun run = runReader(input, -1, 40);
  EXPECT_EQ(run.output,
            "{\"ok\":false,\"event\":\"command\",\"error\":\"refused or the queue is full\",\"cmd\":\"play\","
            "\"reason\":\"no graph plays\",\"tag\":\"p\"}\n" +
                errorLine("\"a command line is longer than 256 MiB\"") +
                "{\"ok\":false,\"event\":\"command\",\"error\":\"unknown command x\",\"tag\":[1,{\"a\":\"\\t\"}]}\n" +
                errorLine("\"unknown command x\""));
  EXPECT_TRUE(run.quit);
}

}  // namespace
}  // namespace zent::engine::live
