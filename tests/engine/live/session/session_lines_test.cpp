// The "load" line read from a session: the telemetry file's load section
// when one was written, else the engine's short form, else nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/external/external_insert.h"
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

// "external": a line when an instance's state moves, counters only every
// 250 ms, nothing for an unchanged instance.
TEST(SessionLines, ExternalLinesFollowStateChanges) {
  Session session;
  BridgeOptions o;
  o.bridgeLatency = 256;
  std::string error;
  session.bridges[7] = ExternalInsert::make(o, 128, error);
  ASSERT_NE(session.bridges[7], nullptr) << error;
  ExternalInsert& insert = *session.bridges[7];
  insert.prepare(128, 2, 48000.0);
  ExternalReporter reporter;
  EXPECT_TRUE(reporter.lines(session, 0).empty());  // connecting, nothing counted

  std::vector<double> left(128, 0.5), right(128, 0.5);
  double* planes[2] = {left.data(), right.data()};
  ASSERT_TRUE(session.killExternal(7));
  insert.process(planes, planes, 128);
  const std::vector<std::string> lines = reporter.lines(session, 1'000'000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"event\":\"external\",\"instance\":7,\"state\":\"dead\",\"underruns\":0,\"skipped\":0,"
            "\"invalid\":0,\"latency\":0,\"bridge\":256,\"precision\":0}");
  EXPECT_TRUE(reporter.lines(session, 2'000'000'000).empty());
}

}  // namespace
}  // namespace zent::engine::live
