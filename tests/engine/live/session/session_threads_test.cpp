// A free-running session under ThreadSanitizer: the command reader reads
// lines from a pipe on its own thread, another thread queues transport
// commands and reads every accessor, and the main thread stops the session
// while both run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/live/session/command_reader.h"
#include "engine/live/session/session.h"
#include "engine/live/session/transport_printer.h"

namespace zent::engine::live {
namespace {

// Runs a free-running session while other threads use it, and stops it from the main thread with
// those threads still at work. Each test waits, for 10 s at most, until enough blocks have run,
// stops the session, then raises a done flag and joins its threads. Only after the joins are the
// totals compared with the block count, which no longer moves. The engine pointer is fetched and
// used under the session's mutex, with a null check each time.
TEST(SessionThreads, StoppingWhileCommandsArriveIsRaceFree) {
  Session session;
  SessionOptions options;
  options.paced = false;
  options.midiOut = "none";
  options.inputs = 2;
  options.counterInput = true;
  options.outputs = 4;
  options.captureSeconds = 0.5;
  options.captureChannels = 4;
  Graph graph;
  graph.tracks.resize(2);
  graph.tracks[0].id = "a";
  graph.tracks[1].id = "b";
  std::string error;
  ASSERT_TRUE(session.start(std::move(graph), options, error, nullptr)) << error;

  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::atomic<uint8_t> quit{0}, hung{0};
  std::atomic<int32_t> trackCount{2};
  CommandReaderContext context;
  // The context holds plain pointers to locals of this test, so the reader must be joined before
  // they go out of scope.
  context.quit = &quit;
  context.hung = &hung;
  context.session = &session;
  context.trackCount = &trackCount;
  context.rate = 48000;
  context.inputs = 2;
  context.block = 64;
  context.input = pipeEnds[0];
  std::thread reader([&] { readCommands(context); });

  std::atomic<bool> done{false};
  // Makes the main thread wait for one full pass of the poller, so that the stop cannot come
  // before the accessors have been read at all.
  std::atomic<bool> polled{false};
  std::thread writer([&] {
    // An unknown command, a line that is not JSON and an array come before two valid commands, so
    // the reader meets bad and good input in every batch.
    const std::string lines =
        "{\"cmd\":\"nothing\"}\nnot json\n[1]\n{\"cmd\":\"play\"}\n{\"cmd\":\"locate\",\"frame\":480}\n";
    while (!done.load()) {
      if (write(pipeEnds[1], lines.data(), lines.size()) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread poller([&] {
    int64_t sum = 0;
    while (!done.load()) {
      // Summing gives the values read a use, and the sum's parity also picks the output setting
      // and the command below. The generation is 1 from the start, which helps keep the sum above
      // 0.
      sum += session.generation() + session.blocksDone() + session.captureFrames() + session.silentInputFrames() +
             session.signalPeriods() + session.captureCapacity();
      sum += static_cast<int64_t>(session.deviceStatus().dropouts) + session.deviceDescription().block;
      int32_t threads = 0;
      session.threadCount(threads);
      TransportPlan plan;
      if (session.readTransport(plan)) sum += plan.position;
      session.setOutput(sum % 2 == 0, false, true, false, false, false, false);
      {
        std::lock_guard<std::mutex> lock(session.mutex);
        if (LiveEngine* engine = session.currentEngine()) {
          LiveCommand command;
          command.type = static_cast<uint8_t>(sum % 2 == 0 ? CommandType::play : CommandType::stop);
          engine->pushCommand(command);
        }
      }
      polled.store(true);
    }
    EXPECT_GT(sum, 0);
  });

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((session.blocksDone() < 300 || !polled.load()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(session.blocksDone(), 300);
  session.stop();
  const int64_t periods = session.blocksDone();
  // The writer and poller go on for 10 ms against the stopped session; none of their commands may
  // make another block run.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done.store(true);
  // The order matters. The writer must be done before its end of the pipe is closed, and that
  // close gives the reader the end of input it needs to return. The reading end goes last, since a
  // write to a pipe without a reader raises SIGPIPE.
  writer.join();
  poller.join();
  close(pipeEnds[1]);
  reader.join();
  close(pipeEnds[0]);
  EXPECT_EQ(session.blocksDone(), periods);
  EXPECT_EQ(quit.load(), 1);
  // The capacity is 0.5 s at 48,000, or 24,000 frames. A stop at 300 periods gives 19,200 captured
  // frames; from 375 periods on the capture is full.
  EXPECT_EQ(session.captureFrames(), std::min<int64_t>(24000, periods * 64));
}

// The printer of the engine's events on its own thread while a free-running
// device plays a loop: its reads of the engine's block count and reports and
// of the published transport race with nothing, and it prints every wrap
// once, in order, one loop apart.
TEST(SessionThreads, PrintingTheWrapsOfALoopIsRaceFree) {
  Session session;
  SessionOptions options;
  options.paced = false;
  options.midiOut = "none";
  // The loop is 6400 frames long, exactly 100 blocks of 64, so each wrap falls on the start of a
  // block.
  options.transport = TransportState{0, 0, 1, 1, 0, 6400, -1};
  Graph graph;
  graph.tracks.resize(1);
  std::string error;
  ASSERT_TRUE(session.start(std::move(graph), options, error, nullptr)) << error;

  TransportPrinter printer;
  const TransportReader published = [&session](TransportPlan& plan) { return session.readTransport(plan); };
  std::atomic<bool> done{false};
  // Capture begins before the printing thread starts and is collected after its join and the last
  // print, so no line is missed.
  testing::internal::CaptureStdout();
  std::thread printing([&] {
    while (!done.load()) {
      {
        std::lock_guard<std::mutex> lock(session.mutex);
        if (LiveEngine* engine = session.currentEngine()) printer.printEvents(*engine, 1, &published);
      }
      // The sleep is outside the lock's scope, leaving the mutex free between prints.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // 2000 blocks are 128,000 frames, or 20 loops.
  while (session.blocksDone() < 2000 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  session.stop();
  done.store(true);
  printing.join();
  int64_t played = 0;
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    if (LiveEngine* engine = session.currentEngine()) {
      // Prints what the thread had not yet reached when it ended. The same printer is used, so
      // wraps already printed are not repeated.
      printer.printEvents(*engine, 1, &published, true);
      played = engine->blocksDone.load() * engine->blockFrames;
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GE(played, 1000 * 64);
  std::string expected;
  // The end is exclusive, as the block that would start there has not run. With 64,000 frames
  // played, the wraps expected are the nine from 6400 to 57,600.
  for (int64_t frame = 6400; frame < played; frame += 6400) {
    expected += "{\"event\":\"transport\",\"frame\":" + std::to_string(frame) + ",\"position\":0,\"playing\":true}\n";
  }
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace zent::engine::live
