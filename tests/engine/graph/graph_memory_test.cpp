// The refusal of a graph whose tracks do not fit in the memory left: the
// room is the smaller of the machine's and the process's, and the sentence
// names the need rounded up and the room rounded down, in MB of 10^6 bytes;
// the reader refuses a document whose track records alone would not fit
// before it reads a track.
#include <gtest/gtest.h>

#include <string>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/graph/graph_memory.h"
#include "engine/graph/read_graph.h"

namespace zent::engine {
namespace {

constexpr double kMB = 1e6;

// Sets the machine's room and the process's for the life of the object.
struct Room {
  Room(uint64_t machine, uint64_t process) {
    setMachineRoomOverride(machine);
    setMemoryRoomOverride(process);
  }
  ~Room() {
    setMachineRoomOverride(0);
    setMemoryRoomOverride(0);
  }
};

TEST(GraphMemory, TracksThatDoNotFitAreRefusedWithTheirNeedAndTheRoom) {
  struct Case {
    const char* name;
    size_t tracks;
    double bytes;
    uint64_t machine, process;
    const char* error;  // empty when they fit
  };
  const Case cases[] = {
      {"as much as the room", 10, 64 * kMB, 64'000'000, 64'000'000, ""},
      {"a byte more: the need rounds up", 10, 64 * kMB + 1, 64'000'000, 64'000'000,
       "the graph's 10 tracks need 65 MB; there are 64 MB"},
      {"the room rounds down", 100000, 13026 * kMB, 2'693'999'999, 4'000'000'000,
       "the graph's 100000 tracks need 13026 MB; there are 2693 MB"},
      {"the process has less room than the machine", 20, 150 * kMB, 200'000'000, 100'000'000,
       "the graph's 20 tracks need 150 MB; there are 100 MB"},
      {"one track", 1, 3 * kMB + 1, 3'000'000, 3'000'000, "the graph's 1 track needs 4 MB; there are 3 MB"},
      {"less than a megabyte of room", 2, 2 * kMB, 500'000, 500'000, "the graph's 2 tracks need 2 MB; there are 0 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room(c.machine, c.process);
    std::string error;
    EXPECT_EQ(tracksFitInMemory(c.tracks, c.bytes, error), std::string(c.error).empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(GraphMemory, TheReaderRefusesTrackRecordsThatDoNotFit) {
  auto document = [](int tracks) {
    std::string text = R"({"version":5,"rate":48000,"tracks":[)";
    for (int i = 0; i < tracks; ++i) text += i > 0 ? ",{}" : "{}";
    return text + "]}";
  };
  Room room(1'000'000, 1'000'000);
  Graph graph;
  std::string error;
  // A thousand records of more than a kilobyte each do not fit in 1 MB.
  EXPECT_FALSE(readGraphText(document(1000), "", graph, error));
  EXPECT_EQ(error.rfind("the graph's 1000 tracks need ", 0), 0u) << error;
  EXPECT_NE(error.find(" MB; there are 1 MB"), std::string::npos) << error;
  EXPECT_TRUE(graph.tracks.empty());
  EXPECT_TRUE(readGraphText(document(10), "", graph, error)) << error;
  EXPECT_EQ(graph.tracks.size(), 10u);
}

}  // namespace
}  // namespace zent::engine
