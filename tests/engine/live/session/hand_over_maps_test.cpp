// The slot maps a graph swap hands to the engine that takes over: per track
// of the new graph, the playing track with its id and, per slot of that
// track, the new track's slot of the same name (the last one), or -1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/live/session/hand_over_maps.h"

namespace zent::engine::live {
namespace {

Track track(const std::string& id, const std::vector<std::string>& slots) {
  Track t;
  t.id = id;
  for (const std::string& name : slots) {
    Slot slot;
    slot.id = name;
    t.slots.push_back(slot);
  }
  return t;
}

Graph graphOf(const std::vector<Track>& tracks) {
  Graph g;
  g.tracks = tracks;
  return g;
}

TEST(HandOverMaps, EachSlotOfThePlayingTrackFindsItsNameInTheNewTrack) {
  struct Case {
    const char* name;
    std::vector<Track> previous, next;
    std::vector<LiveEngine::SlotMap> maps;
  };
  const Track ab = track("a", {"one", "two"});
  const Case cases[] = {
      {"the same track", {ab}, {ab}, {{0, {0, 1}}}},
      {"a slot inserted before them", {ab}, {track("a", {"x", "one", "two"})}, {{0, {1, 2}}}},
      {"a slot renamed", {ab}, {track("a", {"one", "deux"})}, {{0, {0, -1}}}},
      {"a name twice: its last slot", {ab}, {track("a", {"two", "one", "two"})}, {{0, {1, 2}}}},
      {"no slots left: the window still carries", {ab}, {track("a", {})}, {{0, {-1, -1}}}},
      {"slots new to the track", {track("a", {})}, {ab}, {{0, {}}}},
      {"tracks swapped round",
       {ab, track("b", {"two"})},
       {track("b", {"one", "two"}), track("a", {"two"})},
       {{1, {1}}, {0, {-1, 0}}}},
      {"its id gone", {ab}, {track("c", {"one", "two"}), ab}, {{-1, {}}, {0, {0, 1}}}},
      {"tracks without ids", {track("", {"one"})}, {track("", {"one"})}, {{-1, {}}}},
      {"an id twice in the playing graph: its first track", {track("x", {}), ab, track("a", {"two"})}, {ab},
       {{1, {0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LiveEngine> engine;
    makeLiveEngine(engine, 64);
    mapHandOver(graphOf(c.previous), graphOf(c.next), *engine);
    ASSERT_EQ(engine->slotMaps.size(), c.maps.size());
    for (size_t t = 0; t < c.maps.size(); ++t) {
      EXPECT_EQ(engine->slotMaps[t].previousTrack, c.maps[t].previousTrack) << "track " << t;
      EXPECT_EQ(engine->slotMaps[t].slots, c.maps[t].slots) << "track " << t;
      EXPECT_EQ(engine->trackMap[t], c.maps[t].previousTrack) << "track " << t;
    }
  }
}

}  // namespace
}  // namespace zent::engine::live
