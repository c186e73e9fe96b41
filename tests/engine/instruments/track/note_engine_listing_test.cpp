// The note engines' parameter listings: every name a listing gives is the
// one the engine's own lookup answers, and the defaults prepare starts from.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/instruments/track/note_engine_table.h"

namespace zent::instruments {
namespace {

using Listing = std::vector<NoteEngineParameter>;

Listing listing(const std::string& key) { return noteEngineParameters(key.data(), key.size()); }

TEST(NoteEngineListing, NamesAreTheLookupsOwn) {
  const struct {
    const char* key;
    size_t count;
  } engines[] = {{"zent-one", 270}, {"zent-drums", 528}, {"zent-loops", 183}, {"zent-origin", 398}};
  for (const auto& e : engines) {
    SCOPED_TRACE(e.key);
    const Listing list = listing(e.key);
    ASSERT_EQ(list.size(), e.count);
    const auto engine = createNoteEngine(e.key, std::strlen(e.key));
    for (size_t i = 0; i < list.size(); ++i) {
      const int index = engine->parameterIndex(list[i].name.data(), list[i].name.size());
      // A setting fixed at prepare may be unknown to the lookup of live changes.
      if (list[i].live || index != -1) {
        EXPECT_EQ(index, static_cast<int>(i)) << list[i].name;
      }
    }
  }
  EXPECT_TRUE(listing("zent-two").empty());
}

TEST(NoteEngineListing, DefaultsAndLiveSettings) {
  const double unset = std::nan("");
  const struct {
    const char* key;
    const char* name;
    double defaultValue;
    bool live;
  } cases[] = {
      {"zent-one", "a.on", 1, true},           // layer a sounds from the start
      {"zent-one", "b.on", 0, true},
      {"zent-one", "mod1Src", 6, true},
      {"zent-drums", "p15.sample", -1, false},  // samples and tempo are set at prepare
      {"zent-drums", "bpm", 120, false},
      {"zent-drums", "p0.tune", 55, true},
      {"zent-loops", "s15.choke", 0, true},
      {"zent-origin", "body.on", 1, true},
      {"zent-origin", "texture.mode", 2, false},
      {"zent-origin", "pulse.pulse", 1, false},
      {"zent-origin", "s3.echo", unset, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.name);
    const Listing list = listing(c.key);
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.name == c.name; });
    ASSERT_NE(found, list.end());
    if (std::isnan(c.defaultValue)) {
      EXPECT_TRUE(std::isnan(found->defaultValue));
    } else {
      EXPECT_EQ(found->defaultValue, c.defaultValue);
    }
    EXPECT_EQ(found->live, c.live);
  }
}

}  // namespace
}  // namespace zent::instruments
