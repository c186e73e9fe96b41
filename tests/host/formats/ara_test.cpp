// The ARA side of the host in this process: reading the clip model, the
// factory checks of a document's creation, and the host tables the plug-in
// calls (audio reads, archive bytes, content readers).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/formats/ara/ara_document.h"
#include "host/formats/ara/ara_model.h"

namespace zent::host::ara {
namespace {

// Passes the text by pointer and length. model and error are outputs, and error is read by the
// tests only after a refusal.
bool parse(const std::string& text, Model& model, std::string& error) {
  return Model::parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), model, error);
}

// Joins count copies of element with commas into a JSON array: "1" and 3 give [1,1,1], and a count
// of 0 gives [].
std::string manyElements(const char* element, size_t count) {
  std::string text = "[";
  for (size_t k = 0; k < count; ++k) text += (k ? "," : "") + std::string(element);
  return text + "]";
}

// Each text holds a mistake and the exact message it must produce. Numerator 64.5 is refused
// although it would truncate to 64, so the upper limit applies to the number as written. Tempo
// points fail when either the time or the beat stands still, even if the other one rises.
TEST(AraModel, RefusalTable) {
  const std::string src = R"({"id":"s","path":"/a.wav"})";
  // Wraps a region list in a model that has the one valid source s. more is pasted in right after
  // the regions, so it must begin with a comma.
  const auto with = [&](const std::string& regions, const std::string& more = "") {
    return R"({"sources":[)" + src + R"(],"regions":)" + regions + more + "}";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // One element above the limit of 100,000. The elements are plain numbers, which would be refused
  // as regions, so getting the count message shows that the count is checked before any region is
  // read.
  std::string tooMany = R"({"sources":[],"regions":)" + manyElements("1", 100001) + "}";
  const Case cases[] = {
      {"{", ""},  // the JSON reader's own message, checked below
      {"[1]", "ARA_MODEL is a JSON object"},
      {R"({"sources":[],"regions":{}})", "ARA_MODEL needs {sources: [...], regions: [...]}"},
      {R"({"regions":[]})", "ARA_MODEL needs {sources: [...], regions: [...]}"},
      {tooMany, "ARA_MODEL names too many sources or regions"},
      {R"({"sources":[{"id":"s","path":""}],"regions":[]})", "each source needs {id, path}"},
      {R"({"sources":[{"id":"","path":"/a"}],"regions":[]})", "each source needs {id, path}"},
      {R"({"sources":[1],"regions":[]})", "each source needs {id, path}"},
      {R"({"sources":[{"id":"s","path":"/a"},{"id":"s","path":"/b"}],"regions":[]})", "two sources have the id s"},
      {with(R"([{"id":"r","source":"s","start":"1","duration":1,"at":0}])"),
       "each region needs {id, source, start, duration, at}"},
      {with(R"([{"id":"","source":"s","start":0,"duration":1,"at":0}])"),
       "each region needs {id, source, start, duration, at}"},
      {with(R"([{"id":"r","source":"t","start":0,"duration":1,"at":0}])"), "region r names no source of the model (t)"},
      {with(R"([{"id":"r","source":"s","start":0,"duration":0,"at":0}])"), "region r needs start >= 0 and duration > 0"},
      {with(R"([{"id":"r","source":"s","start":-1,"duration":1,"at":0}])"), "region r needs start >= 0 and duration > 0"},
      {with(R"([{"id":"r","source":"s","start":0,"duration":1,"at":0},{"id":"r","source":"s","start":0,"duration":1,"at":1}])"),
       "two regions have the id r"},
      {with("[]", R"(,"tempo":[{"time":0}])"), "each tempo point needs {time, beat}"},
      {with("[]", R"(,"tempo":[{"time":0,"beat":0},{"time":1,"beat":2},{"time":1,"beat":3}])"),
       "tempo points must rise in both time and beat"},
      {with("[]", R"(,"tempo":[{"time":0,"beat":2},{"time":1,"beat":2}])"), "tempo points must rise in both time and beat"},
      {with("[]", R"(,"signatures":[{"beat":0,"numerator":0,"denominator":4}])"),
       "each signature needs {beat, numerator, denominator}"},
      {with("[]", R"(,"signatures":[{"beat":0,"numerator":4,"denominator":65}])"),
       "each signature needs {beat, numerator, denominator}"},
      {with("[]", R"(,"signatures":[{"beat":0,"numerator":64.5,"denominator":4}])"),
       "each signature needs {beat, numerator, denominator}"},
  };
  for (const Case& c : cases) {
    Model model;
    std::string error;
    // The text is cut to 80 characters because the oversized case is more than 200,000 long.
    EXPECT_FALSE(parse(c.text, model, error)) << c.text.substr(0, 80);
    // An empty expected message marks the case where the wording belongs to the JSON reader; only
    // the byte position in it is checked.
    if (c.error.empty()) {
      EXPECT_NE(error.find(" at byte "), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.text.substr(0, 80);
    }
  }
}

TEST(AraModel, AcceptedTable) {
  // One beat in half a second, or 120 beats a minute. It stands in when the tempo is absent, is
  // not an array or has a single point, which fixes no rate; the point {3, 6} is dropped and not
  // merged.
  const std::vector<TempoPoint> defaultTempo = {{0.0, 0.0}, {0.5, 1.0}};
  // Used when the signatures are absent, empty or not an array.
  const std::vector<SignaturePoint> fourFour = {{0.0, 4, 4}};
  struct Case {
    std::string text;
    std::vector<TempoPoint> tempo;
    std::vector<SignaturePoint> signatures;
    size_t regions;
  };
  // Signatures keep the order of the text, so beat 8 stays ahead of beat 0, while tempo points
  // have to rise. A numerator of 7.9 is truncated to 7, and 64 is still accepted.
  const Case cases[] = {
      {R"({"sources":[],"regions":[]})", defaultTempo, fourFour, 0},
      {R"({"sources":[],"regions":[],"tempo":[{"time":3,"beat":6}]})", defaultTempo, fourFour, 0},
      {R"({"sources":[],"regions":[],"tempo":"x","signatures":"x"})", defaultTempo, fourFour, 0},
      {R"({"sources":[],"regions":[],"signatures":[]})", defaultTempo, fourFour, 0},
      {R"({"sources":[],"regions":[],"tempo":[{"time":0,"beat":0},{"time":1,"beat":2}],)"
       R"("signatures":[{"beat":8,"numerator":7.9,"denominator":3},{"beat":0,"numerator":64,"denominator":1}]})",
       {{0.0, 0.0}, {1.0, 2.0}}, {{8.0, 7, 3}, {0.0, 64, 1}}, 0},
      // A source named after its region, a negative "at", unknown members ignored.
      {R"({"sources":[{"id":"s","path":"/a","x":1}],"regions":[{"id":"r","source":"s","start":0,"duration":0.5,"at":-3}]})",
       defaultTempo, fourFour, 1},
  };
  for (const Case& c : cases) {
    Model model;
    std::string error;
    ASSERT_TRUE(parse(c.text, model, error)) << c.text << ": " << error;
    EXPECT_EQ(model.tempo, c.tempo) << c.text;
    EXPECT_EQ(model.signatures, c.signatures) << c.text;
    EXPECT_EQ(model.regions.size(), c.regions) << c.text;
  }
}

// Covers three reading rules: of two members with the same name the first counts, a source name
// that is not a string reads as empty, and regions may stand before the sources they refer to.
TEST(AraModel, ReadsEveryMemberAndTheLimits) {
  Model model;
  std::string error;
  ASSERT_TRUE(parse(R"({"name":"Bass","name":"x","regions":[{"id":"r","source":"s","start":1.5,"duration":2,"at":-1,"name":"Clip"}],)"
                    R"("sources":[{"id":"s","path":"/a.wav","name":7}]})",
                    model, error))
      << error;
  EXPECT_EQ(model.name, "Bass");
  EXPECT_EQ(model.sources, (std::vector<ModelSource>{{"s", "/a.wav", ""}}));
  EXPECT_EQ(model.regions, (std::vector<ModelRegion>{{"r", "s", 1.5, 2.0, -1.0, "Clip"}}));
  // 100,000 sources pass.
  std::string text = R"({"regions":[],"sources":[)";
  // The ids have to differ, since a repeated one is refused; the shared path is allowed.
  for (int k = 0; k < 100000; ++k) text += (k ? "," : "") + std::string(R"({"id":"s)") + std::to_string(k) + R"(","path":"p"})";
  ASSERT_TRUE(parse(text + "]}", model, error)) << error;
  EXPECT_EQ(model.sources.size(), 100000u);
  // A failure leaves what was read; a later read starts empty.
  EXPECT_FALSE(parse(R"({"sources":[{"id":"a","path":"p"},{"id":"a","path":"p"}],"regions":[]})", model, error));
  // One and not 100,001: the first source was stored before its duplicate was refused, and the
  // earlier 100,000 are gone. After a failure the model is therefore partly filled.
  EXPECT_EQ(model.sources.size(), 1u);
}

// A factory whose controller keeps nothing; counts its initialisations.
int initialisations = 0;
// The functions not set here stay null, so a test that makes the document call another one has to
// fill it in first. The table is not const because FactoryChecks changes its size for a while.
ARADocumentControllerInterface kControllerTable = [] {
  ARADocumentControllerInterface t{};
  t.structSize = sizeof t;
  t.destroyDocumentController = [](ARADocumentControllerRef) {};
  t.beginEditing = [](ARADocumentControllerRef) {};
  t.endEditing = [](ARADocumentControllerRef) {};
  return t;
}();
// Holds a pointer to the table and not a copy, so a changed structSize is seen by the next create.
ARADocumentControllerInstance kController = {sizeof kController, nullptr, &kControllerTable};

// Builds a factory that claims API generations up to highest; of the values used here, 3 is
// refused as ARA 1 and 6 is accepted. Its callbacks have no captures, as plain function pointers
// require, and so count in a global.
ARAFactory testFactory(int32_t highest) {
  ARAFactory f{};
  f.structSize = sizeof f;
  f.highestSupportedApiGeneration = highest;
  f.initializeARAWithConfiguration = [](const ARAInterfaceConfiguration* c) {
    // The sizes in these callbacks are literals and not sizeof, so a change in the layout of the
    // host's structs fails the test instead of passing along with it.
    EXPECT_EQ(c->structSize, 20u);
    ++initialisations;
  };
  f.createDocumentControllerWithDocument = [](const ARADocumentControllerHostInstance* host,
                                              const ARADocumentProperties* p) -> const ARADocumentControllerInstance* {
    EXPECT_EQ(host->structSize, 88u);
    EXPECT_EQ(p->structSize, 16u);
    // strcmp gives 0 for equal strings, so the name "none" makes the factory return no controller
    // and any other name returns the shared one.
    return std::strcmp(p->name, "none") ? &kController : nullptr;
  };
  return f;
}

// Records what the document reports, for the tests to compare. The document is given its address,
// so each test declares it first and it outlives the document.
class NoEvents : public Events {
 public:
  void editsChanged() override { ++edits; }
  void playbackRequest(const std::string& json) override { requests.push_back(json); }
  void log(int level, const std::string& text) override { lines.emplace_back(level, text); }
  int edits = 0;
  std::vector<std::string> requests;
  std::vector<std::pair<int, std::string>> lines;
};

TEST(AraDocument, FactoryChecks) {
  NoEvents events;
  std::string error;
  ARAFactory short_ = testFactory(6);
  // The factory is otherwise good, so the refusal can only come from its size.
  short_.structSize = 123;
  ARAFactory ara1 = testFactory(3);
  ARAFactory good = testFactory(6);
  EXPECT_FALSE(Document::create(nullptr, "x", &events, error));
  EXPECT_EQ(error, "the plug-in's ARA factory is not valid");
  EXPECT_FALSE(Document::create(&short_, "x", &events, error));
  EXPECT_EQ(error, "the plug-in's ARA factory is not valid");
  EXPECT_FALSE(Document::create(&ara1, "x", &events, error));
  EXPECT_EQ(error, "the plug-in supports only ARA 1, and Rero Rodadu hosts ARA 2.0 or later");
  // The three refusals above must happen before the plug-in's code is initialised. The counter
  // belongs to the process, so this holds only while no earlier test has made a document.
  EXPECT_EQ(initialisations, 0);
  // The controller table must reach the archive functions.
  kControllerTable.structSize = 376;
  EXPECT_FALSE(Document::create(&good, "x", &events, error));
  EXPECT_EQ(error, "the plug-in made no ARA 2 document controller");
  // Restored at once, because later creates in this process share the table.
  kControllerTable.structSize = sizeof kControllerTable;
  EXPECT_FALSE(Document::create(&good, "none", &events, error));
  EXPECT_EQ(error, "the plug-in made no ARA 2 document controller");
  // Initialised once per factory and process.
  EXPECT_TRUE(Document::create(&good, "x", &events, error));
  EXPECT_TRUE(Document::create(&good, "x", &events, error));
  // good has been through four creates by now, two of them refused, and still counts one
  // initialisation.
  EXPECT_EQ(initialisations, 1);
  // An extension without a playback renderer is refused.
  auto document = Document::create(&good, "x", &events, error);
  // The size is right and the renderer is null, so the refusal below is about the renderer and not
  // about a short struct.
  ARAPlugInExtensionInstance bare{};
  bare.structSize = sizeof bare;
  EXPECT_FALSE(document->acceptExtension(&bare, error));
  EXPECT_EQ(error, "the plug-in gave no ARA playback renderer when it was bound");
  Model model;
  // The refused extension leaves the document unbound, so even an empty model cannot be applied.
  // The callback answers true without running the function it is given.
  EXPECT_FALSE(document->apply(model, [](const std::function<void()>&) { return true; }, error));
  EXPECT_EQ(error, "the plug-in is not bound to a document");
}

// The archive reference is the address of an ArchiveBytes for reading and of a byte vector for
// writing, so mixing the two would misread memory. The document passed is null, so these functions
// must work without one.
TEST(AraHostTables, ArchiveBytes) {
  Document* none = nullptr;
  const ARAArchivingControllerInterface& a = archivingTable();
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ArchiveBytes in{data, 5};
  uint8_t out[8] = {};
  EXPECT_EQ(a.getArchiveSize(none, &in), 5u);
  struct Read {
    size_t position, length;
    bool ok;
  };
  // Reading nothing at the very end is allowed, but position 6 is past the 5 bytes and fails even
  // for length 0. Position 1 plus SIZE_MAX wraps round to 0, so a check on the plain sum would let
  // that read through.
  for (const Read& r : {Read{0, 5, true}, Read{5, 0, true}, Read{4, 2, false}, Read{6, 0, false},
                        Read{1, SIZE_MAX, false}}) {
    EXPECT_EQ(a.readBytesFromArchive(none, &in, r.position, r.length, out) != 0, r.ok) << r.position << " " << r.length;
  }
  // The buffer still holds what the first read copied; the refused reads have not changed these
  // bytes.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(data, data + 5));
  std::vector<uint8_t> written;
  // Writing 2 bytes at position 3 of an empty vector grows it to 5 and fills the gap with zeros.
  EXPECT_TRUE(a.writeBytesToArchive(none, &written, 3, 2, data));
  EXPECT_EQ(written, (std::vector<uint8_t>{0, 0, 0, 1, 2}));
  // A write inside the existing bytes replaces them and leaves the length alone.
  EXPECT_TRUE(a.writeBytesToArchive(none, &written, 0, 1, data + 4));
  EXPECT_EQ(written, (std::vector<uint8_t>{5, 0, 0, 1, 2}));
  // The limit applies to the position even when nothing is written. The next write would end one
  // byte past the limit, and the sum in the third wraps round to 0.
  EXPECT_FALSE(a.writeBytesToArchive(none, &written, kArchiveWriteLimit + 1, 0, data));
  EXPECT_FALSE(a.writeBytesToArchive(none, &written, kArchiveWriteLimit - 1, 2, data));
  EXPECT_FALSE(a.writeBytesToArchive(none, &written, 1, SIZE_MAX, data));
  // Refused writes must fail before the vector is resized, or it would have grown towards the
  // limit.
  EXPECT_EQ(written.size(), 5u);
}

TEST(AraHostTables, AudioReadsClipToTheFile) {
  // A 16-bit mono WAV of 50 frames, sample k = 100 k.
  char path[] = "/tmp/zent-ara-XXXXXX.wav";
  // mkstemps replaces the X's in place, so path has to be a writable array; 4 is the length of the
  // suffix ".wav" that it must leave alone.
  const int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                               1,   0,   1,   0,   0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a',
                               100, 0, 0, 0};
  // WAV samples are stored low byte first: the last one, 4900 or 0x1324, becomes 0x24 and then
  // 0x13.
  for (int k = 0; k < 50; ++k) {
    file.push_back(uint8_t((100 * k) & 0xFF));
    file.push_back(uint8_t((100 * k) >> 8));
  }
  // The RIFF size leaves out its own first 8 bytes: 44 of header and 100 of samples make 144, so
  // 136 is stored. The memcpy keeps the machine's byte order, which has to be little-endian.
  const uint32_t riff = uint32_t(file.size() - 8);
  std::memcpy(file.data() + 4, &riff, 4);
  ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
  close(fd);

  NoEvents events;
  ARAFactory good = testFactory(6);
  std::string error;
  auto document = Document::create(&good, "x", &events, error);
  ASSERT_TRUE(document);
  // Filled by hand, since the document is not bound and no model is applied. Its address serves as
  // the source reference.
  DocumentSource source;
  source.path = path;
  source.channels = 1;
  source.frames = 50;
  const ARAAudioAccessControllerInterface& access = audioAccessTable();
  // The flag selects double or float output, and the planes must point to buffers of that type.
  for (ARABool wide : {ARABool(0), ARABool(1)}) {
    ARAHostRef reader = access.createAudioReaderForSource(document.get(), &source, wide);
    ASSERT_TRUE(reader);
    // Filled with 9 so that a place the read leaves untouched cannot pass for silence.
    std::vector<double> wideOut(200, 9.0);
    std::vector<float> narrowOut(200, 9.0f);
    void* planes[1] = {wide ? static_cast<void*>(wideOut.data()) : static_cast<void*>(narrowOut.data())};
    EXPECT_TRUE(access.readAudioSamples(document.get(), reader, -100, 200, planes));
    for (int k = 0; k < 200; ++k) {
      // The read starts 100 frames before the file, so outputs 100 to 149 hold its 50 samples and
      // the rest must be zero. Output 101 is sample 1, 100 / 32768. Dividing by a power of two is
      // exact in float too, so equality can be tested without a tolerance.
      const double expected = k >= 100 && k < 150 ? 100.0 * (k - 100) / 32768.0 : 0.0;
      EXPECT_EQ(wide ? wideOut[k] : double(narrowOut[k]), expected) << k;
    }
    // Wholly outside: silence and true; a negative count: false.
    EXPECT_TRUE(access.readAudioSamples(document.get(), reader, 60, 10, planes));
    EXPECT_FALSE(access.readAudioSamples(document.get(), reader, 0, -1, planes));
    EXPECT_FALSE(access.readAudioSamples(document.get(), nullptr, 0, 1, planes));
    access.destroyAudioReader(document.get(), reader);
  }
  // With the file gone, opening a reader must return null and log the reason.
  unlink(path);
  EXPECT_FALSE(access.createAudioReaderForSource(document.get(), &source, 0));
  // A single line also means that the reads outside the file and the refused reads above logged
  // nothing.
  ASSERT_EQ(events.lines.size(), 1u);
  EXPECT_EQ(events.lines[0], (std::pair<int, std::string>(2, "The plug-in asked for the audio of " + std::string(path) +
                                                                 ", which could not be opened: cannot open " + path +
                                                                 ": no such file or directory")));
  EXPECT_FALSE(access.createAudioReaderForSource(document.get(), nullptr, 0));
}

TEST(AraHostTables, ContentAndRequests) {
  NoEvents events;
  ARAFactory good = testFactory(6);
  std::string error;
  auto document = Document::create(&good, "x", &events, error);
  ASSERT_TRUE(document);
  std::string text = R"({"sources":[],"regions":[],"tempo":[{"time":0,"beat":0},{"time":2,"beat":3}],)"
                     R"("signatures":[{"beat":0,"numerator":3,"denominator":4}]})";
  // Parsed straight into the document's model, because apply would refuse a document that is not
  // bound.
  ASSERT_TRUE(parse(text, document->model, error));
  const ARAContentAccessControllerInterface& c = contentAccessTable();
  Document* d = document.get();
  EXPECT_TRUE(c.isMusicalContextContentAvailable(d, d, kContentTempoEntries));
  EXPECT_TRUE(c.isMusicalContextContentAvailable(d, d, kContentBarSignatures));
  EXPECT_FALSE(c.isMusicalContextContentAvailable(d, d, 22));
  EXPECT_EQ(c.getMusicalContextContentGrade(d, d, 99), 3);
  EXPECT_FALSE(c.createMusicalContextContentReader(d, d, 22, nullptr));
  // Audio sources offer no content, not even the tempo type that the musical context has.
  EXPECT_FALSE(c.isAudioSourceContentAvailable(d, nullptr, kContentTempoEntries));
  EXPECT_FALSE(c.createAudioSourceContentReader(d, nullptr, kContentTempoEntries, nullptr));
  // The reader lasts until destroyContentReader, so its events are examined before that call.
  ARAHostRef tempo = c.createMusicalContextContentReader(d, d, kContentTempoEntries, nullptr);
  ASSERT_EQ(c.getContentReaderEventCount(d, tempo), 2);
  const auto* second = static_cast<const ARAContentTempoEntry*>(c.getContentReaderDataForEvent(d, tempo, 1));
  EXPECT_EQ(second->timePosition, 2.0);
  EXPECT_EQ(second->quarterPosition, 3.0);
  // Two events have indexes 0 and 1; the count itself and a negative index both give null.
  EXPECT_FALSE(c.getContentReaderDataForEvent(d, tempo, 2));
  EXPECT_FALSE(c.getContentReaderDataForEvent(d, tempo, -1));
  c.destroyContentReader(d, tempo);
  ARAHostRef bars = c.createMusicalContextContentReader(d, d, kContentBarSignatures, nullptr);
  ASSERT_EQ(c.getContentReaderEventCount(d, bars), 1);
  const auto* bar = static_cast<const ARAContentBarSignature*>(c.getContentReaderDataForEvent(d, bars, 0));
  EXPECT_EQ((std::tuple(bar->numerator, bar->denominator, bar->position)), std::tuple(3, 4, 0.0));
  c.destroyContentReader(d, bars);
  // A null reader counts as having no events.
  EXPECT_EQ(c.getContentReaderEventCount(d, nullptr), 0);

  const ARAModelUpdateControllerInterface& m = modelUpdateTable();
  m.notifyAudioSourceAnalysisProgress(d, nullptr, 0, 0.5f);
  m.notifyAudioSourceContentChanged(d, nullptr, nullptr, 0);
  m.notifyAudioModificationContentChanged(d, nullptr, nullptr, 0);
  m.notifyPlaybackRegionContentChanged(d, nullptr, nullptr, 0);
  m.notifyDocumentDataChanged(d);
  // Five notices were sent, but analysis progress is not an edit and leaves the count at 4.
  EXPECT_EQ(events.edits, 4);

  const ARAPlaybackControllerInterface& p = playbackTable();
  p.requestStartPlayback(d);
  p.requestStopPlayback(d);
  p.requestSetPlaybackPosition(d, 0.1);
  // The second number is a duration and not an end: 4.0 and 2.0 cover 4 to 6. Whole numbers appear
  // in the JSON without a decimal point.
  p.requestSetCycleRange(d, 4.0, 2.0);
  p.requestEnableCycle(d, 0);
  EXPECT_EQ(events.requests, (std::vector<std::string>{
                                 R"({"request":"play"})", R"({"request":"stop"})", R"({"request":"locate","time":0.1})",
                                 R"({"request":"cycle","time":4,"duration":2})", R"({"request":"loop","on":false})"}));
}

}  // namespace
}  // namespace zent::host::ara
