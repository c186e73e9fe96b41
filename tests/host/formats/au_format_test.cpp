// The AU format over simulated registries: descriptions from the registry
// and from an instance, the full and the bundle scan with their texts, the
// id check of LOAD and instantiation that answers late or never.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/formats/au/au_format.h"
#include "tests/host/formats/au_fake.h"

namespace zent::host::au {
namespace {

using fake::Answer;
using fake::Entry;

// Taking references to arrays of five chars makes the compiler hold a code to four characters and
// its end mark: "Gain" fits, "Gai" would not compile. A malformed code therefore has to go in as
// text, as the bundle and load tests do.
ComponentDescription codes(const char (&type)[5], const char (&subtype)[5], const char (&maker)[5],
                           uint32_t flags = 0) {
  ComponentDescription d;
  d.type = fourCc(type);
  d.subtype = fourCc(subtype);
  d.manufacturer = fourCc(maker);
  d.flags = flags;
  return d;
}

// Fields not set here keep the Entry defaults, and the rows rely on them: an entry left alone
// describes itself as version 1.2.3. Tests change the others on the returned copy.
Entry entry(ComponentDescription d, std::string name, Answer answer = Answer::Now) {
  Entry e;
  e.description = d;
  e.name = std::move(name);
  e.answer = answer;
  return e;
}

TEST(AuDescribe, NamesVersionsAndTypes) {
  struct Row {
    const char* what;
    Entry entry;
    const char* uid;
    const char* name;
    const char* vendor;
    const char* version;
    const char* kind;
    const char* category;
    uint32_t inputs;
    bool hasEditor;
  };
  // Without a name the description leaves the name empty and falls back on the manufacturer code,
  // "Zent", for the vendor.
  Entry noName = entry(codes("aumu", "Syn1", "Zent"), "");
  noName.hasName = false;
  Entry noVersion = entry(codes("augn", "Gen1", "Zent"), "Zent: Noise");
  noVersion.hasVersion = false;
  Entry big = entry(codes("aumf", "Mfx1", "Zent", kComponentFlagVersion3), "Zent: Arp");
  // The version is 16 bits of major and 8 bits each of minor and patch, so 0xFFFFFFFF reads as
  // 65535.255.255. The version-3 flag on this entry is why its row expects an editor.
  big.version = 0xFFFFFFFF;
  // The separator is a colon followed by a space, and the first one counts. "Gain:Plain" has no
  // such pair, so it stays whole and the vendor comes from the manufacturer code; "A: B: C" gives
  // vendor "A" and name "B: C".
  const Row rows[] = {
      {"vendor and name", entry(codes("aufx", "Gain", "Zent"), "Zent Audio: Gain"), "aufx:Gain:Zent", "Gain",
       "Zent Audio", "1.2.3", "effect", "Effect", 2, false},
      {"no separator", entry(codes("aufx", "Gain", "Zent"), "Gain:Plain"), "aufx:Gain:Zent", "Gain:Plain", "Zent",
       "1.2.3", "effect", "Effect", 2, false},
      {"split at the first", entry(codes("aufx", "Gain", "Zent"), "A: B: C"), "aufx:Gain:Zent", "B: C", "A", "1.2.3",
       "effect", "Effect", 2, false},
      {"no name", noName, "aumu:Syn1:Zent", "", "Zent", "1.2.3", "instrument", "Instrument", 0, false},
      {"no version", noVersion, "augn:Gen1:Zent", "Noise", "Zent", "", "instrument", "Generator", 0, false},
      {"largest version, version 3", big, "aumf:Mfx1:Zent", "Arp", "Zent", "65535.255.255", "effect",
       "Music Effect", 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake::Registry registry({row.entry});
    const PluginDescription d = describeComponent(registry, &registry.entries[0], row.entry.description);
    EXPECT_EQ(d.format, "AU");
    EXPECT_EQ(d.uid, row.uid);
    EXPECT_EQ(d.name, row.name);
    EXPECT_EQ(d.vendor, row.vendor);
    EXPECT_EQ(d.version, row.version);
    EXPECT_EQ(d.kind, row.kind);
    EXPECT_EQ(d.category, row.category);
    EXPECT_EQ(d.inputs, row.inputs);
    EXPECT_EQ(d.outputs, 2u);
    EXPECT_EQ(d.hasEditor, row.hasEditor);
    // Side chain and ARA stay at zero and false on this path; refineDescription fills them in from
    // an instance.
    EXPECT_EQ(d.sidechain, 0u);
    EXPECT_FALSE(d.ara);
    EXPECT_EQ(registry.instantiations, 0);
  }
}

TEST(AuDescribe, WhatAnInstanceTells) {
  // Static, so the captureless lambdas below can take its address. The address is what counts;
  // nothing in the test reads the value.
  static int factory;
  struct Row {
    const char* what;
    const char* kind;
    std::function<void(fake::Settings&)> set;
    uint32_t inputs, outputs, sidechain;
    bool hasEditor, ara;
  };
  // The first row shows what default Settings give: stereo in and out, no side chain, no editor,
  // no ARA. The others change just the properties named, so a different expectation comes from
  // those properties.
  const Row rows[] = {
      {"stereo effect", "effect", [](fake::Settings&) {}, 2, 2, 0, false, false},
      {"mono in, no input elements", "effect", [](fake::Settings& s) { s.inputElements = 0; }, 0, 2, 0, false, false},
      {"no output elements", "effect", [](fake::Settings& s) { s.outputElements = 0; }, 2, 0, 0, false, false},
      {"side chain of 1", "effect",
       [](fake::Settings& s) {
         s.inputElements = 2;
         s.sidechainElementChannels = 1;
       },
       2, 2, 1, false, false},
      {"side chain of 6 counts 2", "effect",
       [](fake::Settings& s) {
         s.inputElements = 2;
         s.sidechainElementChannels = 6;
       },
       2, 2, 2, false, false},
      {"instruments take no side chain", "instrument",
       [](fake::Settings& s) {
         // The same settings would give an effect a side chain of 2. The kind in the description
         // decides, which is why the loop sets d.kind before refining.
         s.inputElements = 2;
         s.sidechainElementChannels = 2;
       },
       2, 2, 0, false, false},
      {"view controller of 8 bytes", "effect", [](fake::Settings& s) { s.viewControllerSize = 8; }, 2, 2, 0, true,
       false},
      {"view controller of 4 bytes, factory of 16", "effect",
       [](fake::Settings& s) {
         // A view-controller property of the wrong size does not count, yet it does not rule out
         // the other way to a view: a factory property of 16 bytes is enough, while one of 8 bytes
         // is not.
         s.viewControllerSize = 4;
         s.cocoaSize = 16;
       },
       2, 2, 0, true, false},
      {"factory of 8 bytes", "effect", [](fake::Settings& s) { s.cocoaSize = 8; }, 2, 2, 0, false, false},
      {"ARA factory", "effect",
       [](fake::Settings& s) {
         // ARA counts when the status is good, the record has the expected size, its magic comes
         // back unchanged and the factory pointer is not null. The three rows after this one break
         // one of the last three conditions each.
         s.araStatus = kStatusOk;
         s.araFactoryPointer = &factory;
       },
       2, 2, 0, false, true},
      {"ARA record of another size", "effect",
       [](fake::Settings& s) {
         s.araStatus = kStatusOk;
         s.araFactoryPointer = &factory;
         s.araFactorySize = 24;
       },
       2, 2, 0, false, false},
      {"ARA magic changed", "effect",
       [](fake::Settings& s) {
         s.araStatus = kStatusOk;
         s.araFactoryPointer = &factory;
         s.araChangesMagic = true;
       },
       2, 2, 0, false, false},
      {"ARA null factory", "effect", [](fake::Settings& s) { s.araStatus = kStatusOk; }, 2, 2, 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake::Settings settings;
    row.set(settings);
    auto record = std::make_shared<fake::Record>();
    auto unit = fake::makeUnit(settings, record);
    PluginDescription d;
    d.kind = row.kind;
    d.hasEditor = true;  // the registry's flag gives way to what the instance offers
    refineDescription(*unit, d);
    EXPECT_EQ(d.inputs, row.inputs);
    EXPECT_EQ(d.outputs, row.outputs);
    EXPECT_EQ(d.sidechain, row.sidechain);
    EXPECT_EQ(d.hasEditor, row.hasEditor);
    EXPECT_EQ(d.ara, row.ara);
  }
}

class AuScan : public ::testing::Test {
 protected:
  void SetUp() override {
    setScanSink([this](const PluginDescription& d) { reported.push_back(d.uid); });
  }
  void TearDown() override {
    // The sink holds this fixture's address, so it has to be cleared before the fixture goes, or a
    // later scan would write into a destroyed vector.
    setScanSink(nullptr);
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // A bundle whose Info.plist holds `components` (XML written here).
  std::string bundle(const std::string& components) {
    // The process id keeps test processes running side by side out of each other's folder. Within
    // one process the path repeats, so a second call replaces the first plist.
    folder = std::filesystem::temp_directory_path() / ("au_scan_" + std::to_string(::getpid()));
    const std::filesystem::path path = folder / "Test.component";
    std::filesystem::create_directories(path / "Contents");
    // The stream is a temporary that closes at the end of this statement, so the plist is complete
    // on disk before a scan gets the path.
    std::ofstream(path / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "<key>AudioComponents</key>\n<array>\n"
        << components << "</array>\n</dict>\n</plist>\n";
    return path.string();
  }

  static std::string component(const char* type, const char* subtype, const char* maker) {
    return std::string("<dict><key>type</key><string>") + type + "</string><key>subtype</key><string>" + subtype +
           "</string><key>manufacturer</key><string>" + maker + "</string></dict>\n";
  }

  std::vector<std::string> reported;
  std::filesystem::path folder;
};

TEST_F(AuScan, InstalledUnits) {
  // The output unit is passed over without a text. "Arp1" is set to fail but is still listed,
  // because a full scan describes units of other makers from the registry and does not start them.
  auto registry = std::make_shared<fake::Registry>(std::vector<Entry>{
      entry(codes("aufx", "Dly1", "appl"), "Apple: Delay"),
      entry(codes("auou", "ahal", "appl"), "Apple: Output"),
      entry(codes("aumu", "Syn1", "Zent"), "Zent: Synth"),
      entry(codes("aufx", "Bad1", "appl"), "Apple: Broken", Answer::Fails),
      entry(codes("aumf", "Arp1", "Zent"), "Zent: Arp", Answer::Fails),
  });
  // One channel differs from the 2 that the registry path gives an effect, so the 1 expected below
  // can come only from the instance.
  registry->entries[0].settings.inputChannels = 1;
  auto format = makeAuFormat(registry);
  EXPECT_STREQ(format->name(), "AU");
  std::vector<PluginDescription> out;
  std::string error;
  // A scan succeeds once something is listed; the error text then carries the entries it lost.
  // Each such text ends in a space, so that several can follow one another.
  ASSERT_TRUE(format->scan("", out, error));
  // Only manufacturer "appl" is instantiated; a failed one costs its entry.
  EXPECT_EQ(registry->instantiations, 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(reported, (std::vector<std::string>{"aufx:Dly1:appl", "aumu:Syn1:Zent", "aumf:Arp1:Zent"}));
  EXPECT_EQ(out[0].inputs, 1u);  // refined
  EXPECT_EQ(out[2].inputs, 2u);  // from the table
  EXPECT_EQ(error, "Broken: The Audio Unit did not load (OSStatus -50). ");
  // Two were asked for and one failed, which leaves one instance to dispose of after its
  // description is refined.
  EXPECT_EQ(registry->record->disposed, 1);
}

TEST_F(AuScan, Refusals) {
  struct Row {
    const char* what;
    std::vector<Entry> registered;
    std::string components;
    std::string error;  // "@" stands for the path
  };
  const Row rows[] = {
      {"nothing installed", {}, "", ""},
      {"only an output unit", {entry(codes("auou", "ahal", "appl"), "Apple: Out")},
       component("auou", "ahal", "appl"), "No Audio Units in @."},
      {"nothing registered",
       {},
       component("aufx", "abcd", "wxyz") + component("aumu", "Syn1", "Zent"),
       "aufx:abcd:wxyz is not registered with the system. aumu:Syn1:Zent is not registered with the system. "},
      {"every listed unit fails",
       {entry(codes("aufx", "abcd", "wxyz"), "W: Fx", Answer::Fails)},
       component("aufx", "abcd", "wxyz"),
       "Fx: The Audio Unit did not load (OSStatus -50). "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto format = makeAuFormat(std::make_shared<fake::Registry>(row.registered));
    std::vector<PluginDescription> out;
    std::string error;
    // Rows without components scan the whole registry and check a fixed text here; the others
    // write a bundle and scan its path.
    if (row.components.empty()) {
      EXPECT_FALSE(format->scan("", out, error));
      EXPECT_EQ(error, "No Audio Units are installed.");
      continue;
    }
    const std::string path = bundle(row.components);
    EXPECT_FALSE(format->scan(path, out, error));
    std::string expected = row.error;
    // The path depends on the process id, so it is put in at run time. Rows without the mark skip
    // this, since replace at npos would throw.
    if (const size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);
    EXPECT_EQ(error, expected);
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(AuScan, BundleWithOneUnitUnregistered) {
  auto registry = std::make_shared<fake::Registry>(std::vector<Entry>{entry(codes("aufx", "Gain", "Zent"), "Zent: Gain")});
  // Four array elements go in. The unregistered one costs a text; the stray string and the
  // three-letter subtype "Gai" are passed over in silence, as the error expected below shows.
  const std::string path = bundle(component("aufx", "Gain", "Zent") + component("aufx", "None", "Zent") +
                                  "<string>skipped</string>\n" + component("aufx", "Gai", "Zent"));
  std::vector<PluginDescription> out;
  std::string error;
  EXPECT_TRUE(makeAuFormat(registry)->scan(path, out, error));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].uid, "aufx:Gain:Zent");
  EXPECT_EQ(registry->instantiations, 1);  // a bundle's units are always instantiated
  EXPECT_EQ(error, "aufx:None:Zent is not registered with the system. ");
  EXPECT_EQ(reported, std::vector<std::string>{"aufx:Gain:Zent"});
}

TEST(AuLoad, IdsAndInstances) {
  auto registry = std::make_shared<fake::Registry>(std::vector<Entry>{
      entry(codes("aufx", "Gain", "Zent"), "Zent: Gain"), entry(codes("aufx", "Fail", "Zent"), "Zent: F", Answer::Fails),
      entry(codes("auou", "ahal", "appl"), "Apple: Output")});
  auto format = makeAuFormat(registry);
  struct Row {
    std::string uid;
    std::string error;  // empty: loads
  };
  // An id needs four characters, a colon, four, a colon and four; a wrong length or another
  // separator gets the first text. A well-formed id that is unknown reads as not installed, and so
  // does a registered output unit, which is not a type this host loads.
  const Row rows[] = {
      {"aufx:Gain:Zent", ""},
      {"aufx:Gain:Zen", "\"aufx:Gain:Zen\" is not an Audio Unit id (type:subtype:manufacturer)."},
      {"aufx;Gain:Zent", "\"aufx;Gain:Zent\" is not an Audio Unit id (type:subtype:manufacturer)."},
      {"aufx:Gain;Zent", "\"aufx:Gain;Zent\" is not an Audio Unit id (type:subtype:manufacturer)."},
      {"aufx:abcd:wxyz", "No Audio Unit aufx:abcd:wxyz is installed."},
      {"auou:ahal:appl", "No Audio Unit auou:ahal:appl is installed."},
      {"aufx:Fail:Zent", "The Audio Unit did not load (OSStatus -50)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uid);
    // Declared before the plug-in, so the plug-in loaded with these callbacks is destroyed first
    // at the end of each round.
    fake::Callbacks callbacks;
    std::string error;
    auto plugin = format->load("ignored", row.uid, callbacks, error);
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(plugin != nullptr, row.error.empty());
    if (plugin) {
      EXPECT_EQ(plugin->description().uid, "aufx:Gain:Zent");
      EXPECT_EQ(callbacks.logs, std::vector<std::string>{"0 AU: instantiating Zent: Gain 1.2.3"});
    }
  }
  EXPECT_EQ(registry->record->disposed, 1);  // the loaded instance, with its plug-in
}

TEST(AuLoad, AnInstanceThatComesTooLateIsDisposed) {
  fake::Registry registry({entry(codes("aufx", "Slow", "Zent"), "Zent: Slow", Answer::Late),
                           entry(codes("aufx", "Mute", "Zent"), "Zent: Mute", Answer::Never)});
  for (size_t k : {0, 1}) {
    std::string error;
    EXPECT_EQ(instantiate(registry, &registry.entries[k], error, std::chrono::milliseconds(30)), nullptr);
    EXPECT_EQ(error, "The Audio Unit did not load within 10 s.");
  }
  // The late instance arrives on one of these threads, after instantiate has returned. Joining
  // them first makes the count below final; the entry that never answers adds nothing to it.
  for (std::thread& t : registry.late) t.join();
  registry.late.clear();
  EXPECT_EQ(registry.record->disposed, 1);  // the late one, by its handler
}

}  // namespace
}  // namespace zent::host::au
