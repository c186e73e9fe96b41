// Making and opening lanes: the configuration rules, sizes, the header as an
// outside reader sees it, names and the header checks of an opening host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "shared/json/json.h"
#include "shared/lane/lane.h"
#include "tests/support/run_program.h"

namespace {

using zent::engine::live::Lane;
using zent::engine::live::LaneConfig;
using zent::engine::live::LaneHeader;

// A size or stride of 0 means that the row doesn't check that value. For rows with an error
// neither is looked at.
struct ConfigCase {
  const char* what;
  LaneConfig config;
  const char* error;  // null: made
  uint64_t size;
  uint64_t stride;
};

// The failing rows also pin the order of the checks: slots, chunk, events, output ring, MIDI ring.
// "slots 3" breaks all five rules and must report the slots; "chunk 0" breaks the other four and
// must report the chunk. Moving a check in Lane::create changes which message these rows get.
const ConfigCase kConfigCases[] = {
    {"the example", {8, 128, 512, 1024, 1024}, nullptr, 164608, 16448},
    {"smallest", {2, 1, 16, 2, 16}, nullptr, 1600, 512},
    {"largest", {256, 8192, 4096, 4194304, 65536}, nullptr, 160448768, 0},
    {"no events", {2, 64, 0, 128, 16}, nullptr, 0, 2112},
    {"slots 3", {3, 0, 4097, 3, 8}, "a lane's slots must be a power of two from 2 to 256", 0, 0},
    {"slots 1", {1, 1, 0, 2, 16}, "a lane's slots must be a power of two from 2 to 256", 0, 0},
    {"slots 512", {512, 1, 0, 2, 16}, "a lane's slots must be a power of two from 2 to 256", 0, 0},
    {"chunk 0", {4, 0, 4097, 3, 8}, "a lane's chunk must be from 1 to 8192 frames", 0, 0},
    {"chunk 8193", {4, 8193, 0, 16384 * 2, 16}, "a lane's chunk must be from 1 to 8192 frames", 0, 0},
    {"events 4097", {4, 64, 4097, 3, 8}, "a lane takes at most 4096 events a chunk", 0, 0},
    {"ring below two chunks", {4, 64, 0, 64, 8}, "a lane's output ring must be a power of two of at least two chunks", 0, 0},
    {"ring not a power of two", {4, 64, 0, 192, 8}, "a lane's output ring must be a power of two of at least two chunks", 0, 0},
    {"ring too large", {4, 64, 0, 8388608, 16}, "a lane's output ring must be a power of two of at least two chunks", 0, 0},
    {"midi 8", {4, 64, 0, 128, 8}, "a lane's MIDI out ring must be a power of two of 16 to 65,536 entries", 0, 0},
    {"midi 131072", {4, 64, 0, 128, 131072}, "a lane's MIDI out ring must be a power of two of 16 to 65,536 entries", 0, 0},
    {"midi 24", {4, 64, 0, 128, 24}, "a lane's MIDI out ring must be a power of two of 16 to 65,536 entries", 0, 0},
};

TEST(Lane, ConfigurationsAndSizes) {
  for (const ConfigCase& c : kConfigCases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const auto lane = Lane::create(c.config, error);
    if (c.error) {
      EXPECT_EQ(lane, nullptr);
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_NE(lane, nullptr) << error;
    if (c.size) {
      EXPECT_EQ(lane->size(), c.size);
    }
    if (c.stride) {
      EXPECT_EQ(lane->header().slotStride, c.stride);
    }
    // The expected sizes fit a slot of 64 bytes plus 24 per event plus four planes of doubles,
    // rounded up to 64. For "smallest" that is 64 + 384 + 32 = 480, so the stride is 512. Two
    // slots after the 256-byte header end at 1280, the 32-byte ring is padded to 1344, and 16 MIDI
    // entries of 16 bytes bring the total to 1600.
    const LaneHeader& h = lane->header();
    EXPECT_EQ(h.totalSize, lane->size());
    EXPECT_EQ(h.slotStride % 64, 0u);
    EXPECT_EQ(h.ringOffset % 64, 0u);
    EXPECT_EQ(h.midiOffset % 64, 0u);
  }
}

TEST(Lane, NamesCountUpFromTheProcessId) {
  std::string error;
  // Both lanes stay alive together, and no other lane may be made between them: the test expects
  // consecutive numbers.
  const auto a = Lane::create({2, 1, 0, 2, 16}, error);
  const auto b = Lane::create({2, 1, 0, 2, 16}, error);
  ASSERT_TRUE(a && b);
  const std::string prefix = "/zent-lane-" + std::to_string(getpid()) + "-";
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  ASSERT_EQ(a->name().rfind(prefix, 0), 0u);
  const long first = std::stol(a->name().substr(prefix.size()));
  EXPECT_EQ(b->name(), prefix + std::to_string(first + 1));
  EXPECT_TRUE(a->owner());
}

// An outside reader that knows only the offset table sees every field.
TEST(Lane, HeaderAsAnOutsideReaderSeesIt) {
  std::string error;
  const auto lane = Lane::create({8, 128, 512, 1024, 1024}, error);
  ASSERT_NE(lane, nullptr) << error;
  // The fields are set by hand to recognisable values. The eight bytes of `published` all differ,
  // so a wrong offset, width or byte order changes the decimal number that is printed, and the
  // large wakeWord would come out negative if read as signed.
  LaneHeader& h = lane->header();
  h.published = 0x1122334455667788ull;
  h.doorbellRings = 7;
  h.closing = 1;
  h.engineWaiting = 1;
  h.consumed = 5;
  h.produced = 640;
  h.hostWaiting = 1;
  h.hostPid = 4711;
  h.pluginLatency = 64;
  h.silentChunks = 3;
  h.hostPrecision = 64;
  h.wakeWord = 0xFFFFFFFEu;
  h.midiWritten = 9;
  h.midiLost = 2;
  // The reader runs in a process of its own and finds the lane by name, so `lane` has to outlive
  // this call: destroying the owner removes the name.
  const auto result = zent::test::runProgram(
      "/usr/bin/python3", {zent::test::sourceDir() + "/tests/shared/lane/lane_header.py", lane->name()});
  ASSERT_EQ(result.exitStatus, 0) << result.errors;
  ASSERT_EQ(result.lines.size(), 1u);
  // The offsets follow from the configuration: 256 + 8 x 16448 = 131840 for the ring, plus 1024
  // frames x 2 planes x 8 bytes = 148224 for the MIDI ring, plus 1024 entries x 16 bytes = 164608
  // in total. A change to the layout has to be made here, in the script's offsets and in the size
  // table above.
  const std::string expected =
      R"({"mappingSize": 164608, "magic": "ZENTLANE", "version": 4, "headerSize": 256, "slots": 8, )"
      R"("chunkFrames": 128, "eventsPerChunk": 512, "ringFrames": 1024, "slotStride": 16448, )"
      R"("slotsOffset": 256, "ringOffset": 131840, "totalSize": 164608, "midiEntries": 1024, )"
      R"("midiOffset": 148224, "published": 1234605616436508552, "doorbellRings": 7, "closing": 1, )"
      R"("engineWaiting": 1, "consumed": 5, "produced": 640, "hostWaiting": 1, "hostPid": 4711, )"
      R"("pluginLatency": 64, "silentChunks": 3, "hostPrecision": 64, "wakeWord": 4294967294, )"
      R"("midiWritten": 9, "midiLost": 2, "reservedZero": true})";
  EXPECT_EQ(result.lines[0], expected);
}

TEST(Lane, OpenSharesTheMemory) {
  std::string error;
  const auto made = Lane::create({4, 64, 8, 256, 16}, error);
  ASSERT_NE(made, nullptr) << error;
  const auto opened = Lane::open(made->name(), error);
  ASSERT_NE(opened, nullptr) << error;
  EXPECT_FALSE(opened->owner());
  EXPECT_EQ(opened->size(), made->size());
  // Slot, frame and entry numbers wrap at the size of their ring. With 4 slots, slot 5 is slot 1,
  // and with 16 MIDI entries, entry 17 is entry 1. Plane 3 and frame 63 are the last of a slot,
  // ring frame 255 the last of the output ring, so the far edges are covered too.
  made->slotPlane(made->slot(5), 3)[63] = 0.25;
  EXPECT_EQ(opened->slotPlane(opened->slot(1), 3)[63], 0.25);
  opened->ringPlane(1)[255] = -1.0;
  EXPECT_EQ(made->ringPlane(1)[255], -1.0);
  opened->midiEntry(17).message = 0x7F3C90;
  EXPECT_EQ(made->midiEntry(1).message, 0x7F3C90u);
}

TEST(Lane, OpenRefusesBadNames) {
  std::string error;
  const auto made = Lane::create({2, 1, 0, 2, 16}, error);
  ASSERT_NE(made, nullptr);
  // "/zent-lane-" has 11 characters, so 54 more make 65, one over the limit. The last row is well
  // formed but names process 0, which no lane maker can be, so the lookup itself fails; the 2 in
  // brackets is ENOENT.
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "a lane's name is 1 to 64 characters"},
      {"/zent-lane-" + std::string(54, '9'), "a lane's name is 1 to 64 characters"},
      {made->name() + "/x", "that is not a lane's name"},
      {made->name().substr(1), "that is not a lane's name"},
      {"/other-lane-1-0", "that is not a lane's name"},
      {"/zent-lane-0-999999", "there is no lane /zent-lane-0-999999 (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lane::open(c.name, error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

// A shared-memory object with a doorbell, holding `bytes` bytes, made by hand.
struct ForgedLane {
  std::string name;
  void* memory = nullptr;
  size_t size = 0;

  // Fresh shared memory is zero-filled, so a test starts from an all-zero header. The descriptor
  // can be closed at once because the mapping keeps the memory, and the semaphore handle because
  // its name lasts until it is unlinked. The doorbell's name is the lane's name with "b" appended.
  ForgedLane(const std::string& laneName, size_t bytes) : name(laneName), size(bytes) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    sem_t* bell = sem_open((name + "b").c_str(), O_CREAT, 0600, 0);
    EXPECT_NE(bell, SEM_FAILED);
    sem_close(bell);
  }
  // Results are ignored on purpose: the names may already be gone, as when a real lane took them
  // over and removed them itself.
  ~ForgedLane() {
    munmap(memory, size);
    shm_unlink(name.c_str());
    sem_unlink((name + "b").c_str());
  }
  // Only valid if the object was made with at least the 256 bytes of a header.
  LaneHeader& header() { return *static_cast<LaneHeader*>(memory); }
};

TEST(Lane, OpenChecksTheHeader) {
  std::string error;
  const auto model = Lane::create({8, 128, 512, 1024, 1024}, error);
  ASSERT_NE(model, nullptr);
  // A copy, so that each case starts from the same valid header and spoils one thing in it.
  const LaneHeader good = model->header();
  const std::string name = "/zent-lane-" + std::to_string(getpid()) + "-forged";
  // The wrapped rows need checks that can't overflow. Eight slots of 2^61 bytes add up to 2^64,
  // which is 0 in 64 bits; a ring at 2^64 - 8192 with 16384 bytes would seem to end at 8192; and
  // the MIDI ring at 2^64 - 16383 would seem to end at 1. Each sum looks as if it lay inside the
  // mapping.
  const struct {
    const char* what;
    void (*change)(LaneHeader&);
    const char* error;  // null: opens
  } cases[] = {
      {"as made", [](LaneHeader&) {}, nullptr},
      {"version 3", [](LaneHeader& h) { h.version = 3; },
       "the lane's header is not one this host reads (version 3, 164608 bytes in a mapping of 164608)"},
      {"bad magic", [](LaneHeader& h) { h.magic[0] = 'X'; },
       "the lane's header is not one this host reads (version 4, 164608 bytes in a mapping of 164608)"},
      {"total beyond the mapping", [](LaneHeader& h) { h.totalSize = 164672; },
       "the lane's header is not one this host reads (version 4, 164672 bytes in a mapping of 164608)"},
      {"slots 3", [](LaneHeader& h) { h.slots = 3; },
       "the lane's header is not one this host reads (version 4, 164608 bytes in a mapping of 164608)"},
      {"short stride", [](LaneHeader& h) { h.slotStride = 16400; },
       "the lane's header is not one this host reads (version 4, 164608 bytes in a mapping of 164608)"},
      {"ring over the slots", [](LaneHeader& h) { h.ringOffset -= 64; },
       "the lane's header is not one this host reads (version 4, 164608 bytes in a mapping of 164608)"},
      {"header size ignored", [](LaneHeader& h) { h.headerSize = 7; }, nullptr},
      // Offsets whose sums wrap past 2^64 back into the mapping.
      {"wrapped slot sum", [](LaneHeader& h) { h.slotStride = 0x2000000000000000ull; },
       "the lane's header is not one this host reads (version 4, 164608 bytes in a mapping of 164608)"},
      {"wrapped ring sum", [](LaneHeader& h) { h.ringOffset = ~uint64_t(0) - 8191; },
       "the lane's header is not one this host reads (version 4, 164608 bytes in a mapping of 164608)"},
      {"wrapped midi sum", [](LaneHeader& h) { h.midiOffset = ~uint64_t(0) - 16383 + 1; },
       "the lane's header is not one this host reads (version 4, 164608 bytes in a mapping of 164608)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case and unlinked at the end of the turn, so the same name can be used
    // again. The header has to be complete before Lane::open, which judges it on opening.
    ForgedLane forged(name, good.totalSize);
    forged.header() = good;
    c.change(forged.header());
    const auto lane = Lane::open(name, error);
    if (c.error) {
      EXPECT_EQ(lane, nullptr);
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_NE(lane, nullptr) << error;
    }
  }
  {
    // One byte less than a header. This has to be refused by size alone, before any field is read,
    // and therefore has its own message.
    ForgedLane tiny(name, 255);
    EXPECT_EQ(Lane::open(name, error), nullptr);
    EXPECT_EQ(error, "the lane's size is out of range");
  }
}

TEST(Lane, StaleNamesAreReplaced) {
  std::string error;
  const auto first = Lane::create({2, 1, 0, 2, 16}, error);
  ASSERT_NE(first, nullptr);
  const std::string prefix = "/zent-lane-" + std::to_string(getpid()) + "-";
  // Predicts the name the next Lane::create will try, one above the number `first` got, so that
  // the leftover object can be put in its way.
  const std::string next = prefix + std::to_string(std::stol(first->name().substr(prefix.size())) + 1);
  // Declared before `lane`, so it is destroyed after it. In the other order its destructor would
  // unlink the names of the live lane.
  ForgedLane stale(next, 4096);
  static_cast<LaneHeader*>(stale.memory)->version = 99;
  const auto lane = Lane::create({2, 1, 16, 2, 16}, error);
  ASSERT_NE(lane, nullptr) << error;
  // Same name, but 1600 bytes instead of 4096 and version 4 instead of 99: the leftover was
  // replaced, not adopted.
  EXPECT_EQ(lane->name(), next);
  EXPECT_EQ(lane->size(), 1600u);
  const auto opened = Lane::open(next, error);
  ASSERT_NE(opened, nullptr) << error;
  EXPECT_EQ(opened->header().version, 4u);
}

TEST(Lane, UnlinkedNamesCannotBeOpenedAgain) {
  std::string error;
  const auto made = Lane::create({4, 16, 0, 64, 16}, error);
  const auto host = Lane::open(made->name(), error);
  ASSERT_TRUE(made && host);
  made->unlinkNames();
  // The second call must do nothing harmful, since closing or destroying a lane may come after its
  // names are gone.
  made->unlinkNames();
  EXPECT_EQ(Lane::open(made->name(), error), nullptr);
  EXPECT_EQ(error, "there is no lane " + made->name() + " (2)");
  // Unlinking removes just the names. Both handles keep their mappings, so the memory stays shared
  // between them.
  host->ringPlane(0)[3] = 9.0;
  EXPECT_EQ(made->ringPlane(0)[3], 9.0);
  // The doorbell still rings between the two handles.
  zent::engine::live::laneWord(made->header().hostWaiting).store(1);
  made->ringDoorbell();
  host->waitDoorbell();
  EXPECT_EQ(host->header().doorbellRings, 1u);
}

TEST(Lane, DestroyingTheOwnerRemovesTheNames) {
  std::string error, name;
  {
    const auto made = Lane::create({2, 1, 0, 2, 16}, error);
    name = made->name();
  }
  EXPECT_EQ(Lane::open(name, error), nullptr);
  // Without O_CREAT, sem_open can only find an existing semaphore, so failure shows that the
  // doorbell's name is gone as well.
  EXPECT_EQ(sem_open((name + "b").c_str(), 0), SEM_FAILED);
}

TEST(Lane, CloseWakesTheHostAndRemovesTheNames) {
  std::string error;
  const auto made = Lane::create({2, 1, 0, 2, 16}, error);
  const auto host = Lane::open(made->name(), error);
  ASSERT_TRUE(made && host);
  // The waiter may reach waitDoorbell before or after close(), and must return in both cases, or
  // join() hangs. It calls waitDoorbell directly, without first storing hostWaiting the way
  // serveLane does.
  std::thread waiter([&] { host->waitDoorbell(); });
  made->close();
  waiter.join();
  EXPECT_EQ(host->header().closing, 1u);
  EXPECT_EQ(host->header().hostWaiting, 1u);
  EXPECT_EQ(Lane::open(made->name(), error), nullptr);
}

TEST(Lane, WaitWakeReturnsOnAChangedWordOrTimeOut) {
  std::string error;
  const auto lane = Lane::create({2, 1, 0, 2, 16}, error);
  ASSERT_NE(lane, nullptr);
  for (const bool futex : {true, false}) {
    SCOPED_TRACE(futex ? "futex" : "polling");
    zent::engine::live::setLaneAddressWaits(futex);
    // waitWake returns true both when the word has changed and when the time is up, so callers
    // have to look at the shared counters again afterwards, as awaitHost's callers do in their
    // loops.
    EXPECT_TRUE(lane->waitWake(0, 0));
    lane->wake();
    const uint32_t word = lane->header().wakeWord;
    // word - 1 differs from the current word whatever its value, even at 0, where it wraps. The
    // second allowed here is only an upper limit.
    EXPECT_TRUE(lane->waitWake(word - 1, 1000000000));  // changed already: no wait
    EXPECT_TRUE(lane->waitWake(word, 2000000));         // times out
  }
  // The setting belongs to no lane and would carry over into later tests, so the futex form is put
  // back.
  zent::engine::live::setLaneAddressWaits(true);
}

// The lane thread's class follows what the system grants.
TEST(Lane, PromotionReportsTheGrantedClass) {
  // A thread of its own, because promotion changes the scheduling of the calling thread and the
  // test runner's thread should keep its class.
  std::thread([] {
    const std::string granted = zent::engine::live::promoteToTimeConstraint(2666666);
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    // Whether real-time scheduling is granted depends on the machine's limits, so the test accepts
    // either outcome and requires only that the reported name agrees with the policy the thread
    // really has.
    EXPECT_EQ(granted, policy == SCHED_FIFO ? "time-constraint" : "normal");
  }).join();
}

// ZENT_HOST_NO_REALTIME=1, read at the first promotion, keeps every lane
// thread normal without asking. The test runs itself again with the setting.
TEST(Lane, PromotionSwitchedOffByTheEnvironment) {
  // Without the variable this process is the parent: it starts the copy and returns. The copy
  // finds the variable set, skips this block and makes the actual checks. Setting it in this
  // process could come too late, as an earlier test may already have promoted a thread.
  if (!std::getenv("ZENT_HOST_NO_REALTIME")) {
    // readlink doesn't write a terminating NUL; the zeroed buffer and the byte held back supply
    // it.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto result = zent::test::runProgram(
        self, {"--gtest_filter=Lane.PromotionSwitchedOffByTheEnvironment"}, {}, {"ZENT_HOST_NO_REALTIME=1"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    // An exit status of 0 is not enough, because a filter that matches nothing can also end that
    // way. If this test is renamed, the filter above has to change with it.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    return;
  }
  std::thread([] {
    EXPECT_STREQ(zent::engine::live::promoteToTimeConstraint(2666666), "normal");
    // Starts at a value that is no policy, so a failed query can't pass for SCHED_OTHER, which is
    // 0 on Linux.
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    EXPECT_EQ(policy, SCHED_OTHER);
  }).join();
}

}  // namespace
