// The "load" line read from a session: the telemetry file's load section
// when one was written, else the engine's short form, else nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/live/engine/telemetry_file.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_lines.h"

namespace zent::engine::live {
namespace {

TEST(SessionLines, LoadLineFromTheTelemetryFile) {
  Session session;  // not started: no engine plays
  EXPECT_EQ(loadEventLine(session), "");

  const std::string path = testing::TempDir() + "zent-load-" + std::to_string(getpid()) + ".telemetry";
  std::string error;
  ASSERT_TRUE(session.telemetry.create(path, error)) << error;
  EXPECT_EQ(loadEventLine(session), "");  // a file whose load section was never written

  LoadSnapshot s;
  s.threads = 2;
  s.blocks = 750;
  s.dropouts = 1;
  s.late = 2;
  s.misses = 3;
  s.skipped = 4;
  s.load = 0.25;
  s.loadAvg = 0.123449;
  s.loadPeak = 0.5;
  s.cpu = 0.0625;
  s.position = 48000;
  s.playing = 1;
  s.threadLoads[0].busy = 0.3;
  s.threadLoads[0].average = 0.9;  // the busy fractions are the ones printed
  s.threadLoads[1].busy = 0.02;
  s.threadLoads[2].busy = 0.7;  // past the thread count
  session.telemetry.publishLoad(s);
  EXPECT_EQ(loadEventLine(session),
            "{\"event\":\"load\",\"blocks\":750,\"dropouts\":1,\"late\":2,\"misses\":3,\"skipped\":4,\"load\":0.2500,"
            "\"loadAvg\":0.1234,\"loadPeak\":0.5000,\"cpu\":0.0625,\"position\":48000,\"playing\":true,"
            "\"threads\":[0.3000,0.0200]}");
  session.telemetry.close();
  std::remove(path.c_str());
  EXPECT_EQ(loadEventLine(session), "");
}

}  // namespace
}  // namespace zent::engine::live
