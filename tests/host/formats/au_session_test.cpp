// An Audio Unit through the session, over a simulated registry: LOAD and
// its LOADED reply, PROCESS cut into calls, parameter texts and the state.
#include <gtest/gtest.h>

#include "host/formats/au/au_format.h"
#include "tests/host/formats/au_fake.h"
#include "tests/host/session/session_fixture.h"

namespace zent::host::au {
namespace {

using test::Frame;
using test::SessionOnPipes;

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string text(const Frame& frame) { return {frame.payload.begin(), frame.payload.end()}; }

std::vector<std::unique_ptr<Format>> auFormat(std::shared_ptr<fake::Registry> registry) {
  std::vector<std::unique_ptr<Format>> formats;
  formats.push_back(makeAuFormat(std::move(registry)));
  return formats;
}

// The first frame after the LOG lines.
Frame answer(SessionOnPipes& pipes, std::vector<std::string>* logs = nullptr) {
  // LOG frames can come ahead of a reply, so the steps below read their replies through here.
  // Without a list to collect them, the log lines are dropped.
  Frame frame = pipes.read();
  while (frame.head.type == uint16_t(FrameType::LOG)) {
    if (logs) logs->push_back(text(frame));
    frame = pipes.read();
  }
  return frame;
}

// One session takes the requests in turn, and each reply is read before the next request goes out.
// The order matters: the process, text and state steps need the unit that request 2 loads, and the
// last SET_STATE sends back the bytes GET_STATE returned.
TEST(AuSession, LoadProcessTextAndState) {
  fake::Entry gain;
  gain.description.type = kTypeEffect;
  gain.description.subtype = fourCc("Gain");
  gain.description.manufacturer = fourCc("Zent");
  gain.name = "Zent: Gain";
  // The unit gives its times in seconds and the LOADED reply gives them in samples: at 48000 Hz,
  // 0.001 s becomes latency 48 and 0.5 s becomes tail 24000.
  gain.settings.latencySeconds = 0.001;
  gain.settings.tailSeconds = 0.5;
  fake::Parameter level;
  std::snprintf(level.info.cName, sizeof level.info.cName, "Level");
  level.info.unit = kUnitDecibels;
  level.info.minValue = -60;
  level.info.maxValue = 6;
  level.info.flags = kParameterFlagReadable | kParameterFlagWritable;
  level.value = -6;
  // The text for PARAM_TEXT is looked up from this entry, so the request below must ask for
  // exactly -3.
  level.fromValue = {{-3.0f, "-3.0 dB"}};
  gain.settings.parameters = {level};
  gain.settings.state = plist_new_dict();
  // The dictionary takes over the new node, so the node is not freed here.
  plist_dict_set_item(gain.settings.state, "level", plist_new_real(-6));
  // The list holds a copy of the entry, so its fields are filled in before this line.
  auto registry = std::make_shared<fake::Registry>(std::vector<fake::Entry>{gain});
  SessionOnPipes pipes(auFormat(registry));

  // A uid that matches no entry gets an ERROR frame, and the same session must still accept the
  // LOAD that follows.
  pipes.session->dispatch(uint16_t(FrameType::LOAD), 1,
                          bytes(R"({"format":"AU","path":"","uid":"aufx:abcd:wxyz","sampleRate":48000,"maxFrames":64})"));
  Frame reply = answer(pipes);
  EXPECT_EQ(reply.head.type, uint16_t(FrameType::ERROR));
  EXPECT_EQ(text(reply), R"({"code":"LOAD_FAILED","message":"No Audio Unit aufx:abcd:wxyz is installed."})");

  pipes.session->dispatch(uint16_t(FrameType::LOAD), 2,
                          bytes(R"({"format":"AU","path":"","uid":"aufx:Gain:Zent","sampleRate":48000,"maxFrames":64})"));
  std::vector<std::string> logs;
  reply = answer(pipes, &logs);
  ASSERT_EQ(reply.head.type, uint16_t(FrameType::LOADED)) << text(reply);
  // The registered name "Zent: Gain" is split at the colon into vendor and name. The parameter's
  // id 0 was not set above, and its readable and writable flags come out as flags 1.
  EXPECT_EQ(text(reply),
            R"({"format":"AU","uid":"aufx:Gain:Zent","name":"Gain","vendor":"Zent","version":"1.2.3","kind":"effect",)"
            R"("category":"Effect","inputs":2,"outputs":2,"hasEditor":false,"sidechain":0,"latency":48,"precision":32,)"
            R"("tail":24000,"params":[{"id":0,"name":"Level","module":"","min":-60,"max":6,"default":0,"steps":0,)"
            R"("flags":1,"unit":"dB","value":-6}]})");
  bool instantiating = false;
  for (const std::string& line : logs) instantiating |= line.find("AU: instantiating Zent: Gain 1.2.3") != std::string::npos;
  EXPECT_TRUE(instantiating);

  // 160 frames in calls of at most 64: the unit passes its input through.
  const auto planes = pipes.process(test::processPayload(160, 2, 2));
  ASSERT_EQ(planes.size(), 2u);
  // Plane 0 starts at 1 and plane 1 at 2, both rising by 0.001 a frame, so swapped channels or a
  // block repeated at a seam would show. Cut into 64, 64 and 32 frames, the seams are at 64 and
  // 128.
  for (uint32_t f = 0; f < 160; ++f) {
    ASSERT_EQ(planes[0][f], float(1 + f / 1000.0)) << f;
    ASSERT_EQ(planes[1][f], float(2 + f / 1000.0)) << f;
  }

  pipes.session->dispatch(uint16_t(FrameType::PARAM_TEXT), 3, bytes(R"({"id":0,"value":-3})"));
  reply = answer(pipes);
  EXPECT_EQ(text(reply), R"({"id":0,"value":-3,"text":"-3.0 dB"})");

  pipes.session->dispatch(uint16_t(FrameType::GET_STATE), 4, {});
  reply = answer(pipes);
  ASSERT_EQ(reply.head.type, uint16_t(FrameType::STATE));
  // The size is asserted first because the next line reads eight bytes, the header of a binary
  // property list.
  ASSERT_GE(reply.payload.size(), 8u);
  EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.begin() + 8), "bplist00");
  // Copied out, since reply is overwritten by the answer to the refused state.
  const std::vector<uint8_t> saved = reply.payload;

  pipes.session->dispatch(uint16_t(FrameType::SET_STATE), 5, bytes("ZVS3 is not ours"));
  reply = answer(pipes);
  EXPECT_EQ(text(reply), R"({"code":"STATE_FAILED","message":"That state is not a property list."})");
  pipes.session->dispatch(uint16_t(FrameType::SET_STATE), 6, saved);
  reply = answer(pipes);
  EXPECT_EQ(reply.head.type, uint16_t(FrameType::STATE_SET)) << text(reply);
}

}  // namespace
}  // namespace zent::host::au
