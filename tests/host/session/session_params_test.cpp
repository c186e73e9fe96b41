// The id list SET_PARAM checks against follows the parameter list each time
// it is written (LOADED, STATE_SET, PARAMS): new ids are taken, ids gone are
// refused, also when a list comes back to ids it had before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/session/session_fixture.h"

namespace {

using zent::host::ParamInfo;
using zent::test::SessionOnPipes;

std::vector<ParamInfo> paramsWithIds(std::initializer_list<uint32_t> ids) {
  std::vector<ParamInfo> params;
  for (uint32_t id : ids) {
    ParamInfo p;
    p.id = id;
    p.name = "p" + std::to_string(id);
    params.push_back(p);
  }
  return params;
}

// The ids of `asked` that SET_PARAM refuses, by the errors it answers (an id
// taken is answered by nothing); a last SET_PARAM for an id no list holds
// closes the answers.
std::vector<uint32_t> refusedIds(SessionOnPipes& pipes, std::initializer_list<uint32_t> asked) {
  for (uint32_t id : asked) {
    const std::string payload = "{\"id\":" + std::to_string(id) + ",\"value\":0.5}";
    pipes.session->setParam(id, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }
  const std::string closing = "{\"id\":4000000000,\"value\":0}";
  pipes.session->setParam(0, reinterpret_cast<const uint8_t*>(closing.data()), closing.size());
  std::vector<uint32_t> refused;
  for (;;) {
    const zent::test::Frame answer = pipes.read();
    EXPECT_EQ(answer.head.type, 2);
    if (answer.head.id == 0) return refused;
    refused.push_back(answer.head.id);
  }
}

TEST(SessionParams, IdListFollowsEveryChange) {
  SessionOnPipes pipes;
  pipes.load(64);
  struct Step {
    std::initializer_list<uint32_t> ids;
    std::vector<uint32_t> refused;  // of 1, 5, 9
  };
  const Step steps[] = {
      {{1}, {5, 9}},   {{1}, {5, 9}},    // the same ids again
      {{9, 1, 5}, {}}, {{5, 9, 1}, {}},  // the same ids in another order
      {{5}, {1, 9}},   {{1}, {5, 9}},    // back to the first list
      {{}, {1, 5, 9}}, {{1, 9}, {5}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<uint32_t>(step.ids)));
    pipes.session->paramsJson(paramsWithIds(step.ids));
    EXPECT_EQ(refusedIds(pipes, {1, 5, 9}), step.refused);
  }
}

}  // namespace
