/*
 * Makes, opens and removes lanes: a named shared memory mapping that holds a header, slots, an
 * output ring and a MIDI ring, together with a named semaphore as its doorbell. create works out
 * the layout and writes it into the header; open maps an existing lane by name and accepts it only
 * if that header fits the real mapping. ringDoorbell and close work on atomic words in the shared
 * header, so that they reach whoever else has it mapped. Only the creating side removes the names,
 * either in close or in the destructor.
 */
#include "shared/lane/lane.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>

#include "shared/cleanup/removal_list.h"

namespace zent::engine::live {

namespace {

constexpr uint64_t kHeaderSize = 256;
constexpr uint64_t kLargestMapping = 2147483648ull;
constexpr const char* kNamePrefix = "/zent-lane-";

// Together with the process id this gives each lane made by one process its own name.
std::atomic<uint64_t> laneCounter{0};

// The process id a lane's name carries ("zent-lane-<pid>-<n>", with "sem."
// before it and "b" after it for the doorbell), or 0 for any other name.
pid_t laneOwner(const char* entry) {
  std::string_view name(entry);
  if (name.starts_with("sem.")) name.remove_prefix(4);
  // Directory entries have no leading slash, so the prefix is compared without its own.
  if (!name.starts_with(kNamePrefix + 1)) return 0;
  name.remove_prefix(std::strlen(kNamePrefix) - 1);
  uint64_t pid = 0;
  size_t i = 0;
  // Ten digits are enough for INT32_MAX and cannot overflow the 64-bit sum; a longer number fails
  // the test for '-' below.
  for (; i < name.size() && i < 10 && name[i] >= '0' && name[i] <= '9'; ++i) pid = pid * 10 + (name[i] - '0');
  // An id of 0 must not get through, because kill would take it to mean the caller's own process
  // group.
  if (i == 0 || i >= name.size() || name[i] != '-' || pid == 0 || pid > INT32_MAX) return 0;
  return static_cast<pid_t>(pid);
}

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, but 6 & 5 is 4. Zero
// itself needs the separate test.
bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds up to a multiple of 64: 64 stays 64 and 65 becomes 128.
uint64_t roundUp64(uint64_t v) { return (v + 63) & ~uint64_t(63); }

uint64_t slotBytes(uint64_t events, uint64_t frames) { return 48 + 24 * events + 32 * frames; }

// The text must end inside an open parenthesis, which is closed here.
std::string withNumber(const char* text, long long number) { return text + std::to_string(number) + ")"; }

// The header's own offsets, checked against its configuration without any
// sum wrapping.
bool headerConsistent(const LaneHeader& h, uint64_t mapping) {
  if (std::memcmp(h.magic, "ZENTLANE", 8) != 0 || h.version != kLaneVersion) return false;
  // totalSize is held against the real mapping first, because the later checks measure the areas
  // against totalSize alone.
  if (h.totalSize < kHeaderSize || h.totalSize > mapping) return false;
  const LaneConfig config{h.slots, h.chunkFrames, h.eventsPerChunk, h.ringFrames, h.midiEntries};
  // This bounds the counts, so the products with 16 below cannot wrap. slotStride and the offsets
  // are still arbitrary 64-bit numbers, hence the overflow builtins for them.
  if (laneConfigProblem(config)) return false;
  if (h.slotStride < slotBytes(h.eventsPerChunk, h.chunkFrames) || h.slotsOffset < kHeaderSize) return false;
  uint64_t slotsEnd, ringEnd, midiEnd;
  // The areas must follow one another without overlap: slots, then output ring, then MIDI ring,
  // each starting no earlier than the end of the one before.
  if (__builtin_mul_overflow(uint64_t(h.slots), h.slotStride, &slotsEnd) ||
      __builtin_add_overflow(slotsEnd, h.slotsOffset, &slotsEnd) || h.ringOffset < slotsEnd) {
    return false;
  }
  if (__builtin_add_overflow(h.ringOffset, 16 * uint64_t(h.ringFrames), &ringEnd) || ringEnd > h.totalSize) {
    return false;
  }
  if (h.midiOffset < ringEnd) return false;
  if (__builtin_add_overflow(h.midiOffset, 16 * uint64_t(h.midiEntries), &midiEnd) || midiEnd > h.totalSize) {
    return false;
  }
  return true;
}

}  // namespace

// Returns the first rule broken as a constant text, or null when all hold. create applies it to a
// new configuration and headerConsistent to one read from shared memory.
const char* laneConfigProblem(const LaneConfig& c) {
  if (!powerOfTwo(c.slots) || c.slots < 2 || c.slots > 256)
    return "a lane's slots must be a power of two from 2 to 256";
  if (c.chunkFrames < 1 || c.chunkFrames > 8192) return "a lane's chunk must be from 1 to 8192 frames";
  if (c.eventsPerChunk > 4096) return "a lane takes at most 4096 events a chunk";
  // The 2ull makes the comparison 64 bits wide, so doubling a large chunkFrames cannot wrap.
  if (!powerOfTwo(c.ringFrames) || c.ringFrames < 2ull * c.chunkFrames || c.ringFrames > 4194304) {
    return "a lane's output ring must be a power of two of at least two chunks";
  }
  if (!powerOfTwo(c.midiEntries) || c.midiEntries < 16 || c.midiEntries > 65536) {
    return "a lane's MIDI out ring must be a power of two of 16 to 65,536 entries";
  }
  return nullptr;
}

// Expects a configuration that has passed laneConfigProblem. With 4 slots, 256 frames, 64 events,
// a ring of 512 and 16 MIDI entries, a slot needs 48 + 1536 + 8192 = 9776 bytes and gets 9792; the
// ring starts at 256 + 39168 = 39424, the MIDI ring at 47616, and the total is 47872.
LaneLayout laneLayout(const LaneConfig& c) {
  LaneLayout l;
  l.slotStride = roundUp64(slotBytes(c.eventsPerChunk, c.chunkFrames));
  l.slotsOffset = kHeaderSize;
  l.ringOffset = kHeaderSize + c.slots * l.slotStride;
  l.midiOffset = roundUp64(l.ringOffset + 16ull * c.ringFrames);
  l.totalSize = l.midiOffset + 16ull * c.midiEntries;
  return l;
}

void removeDeadLanes() {
  DIR* folder = ::opendir("/dev/shm");
  if (folder == nullptr) return;
  while (const dirent* entry = ::readdir(folder)) {
    const pid_t owner = laneOwner(entry->d_name);
    // Signal 0 delivers nothing and only tests whether the process exists. Any error but ESRCH,
    // such as EPERM for another user's process, means the owner may be alive, so its lane stays.
    if (owner == 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    const std::string_view name(entry->d_name);
    // Named semaphores appear in this folder as "sem." plus their name, while sem_unlink wants the
    // name without that prefix and with a slash.
    if (name.starts_with("sem.")) {
      ::sem_unlink(("/" + std::string(name.substr(4))).c_str());
    } else {
      ::shm_unlink(("/" + std::string(name)).c_str());
    }
  }
  ::closedir(folder);
}

std::unique_ptr<Lane> Lane::create(const LaneConfig& config, std::string& error) {
  if (const char* problem = laneConfigProblem(config)) {
    error = problem;
    return nullptr;
  }
  static std::once_flag swept;
  // The sweep runs once per process, before the first lane is made.
  std::call_once(swept, removeDeadLanes);
  std::unique_ptr<Lane> lane(new Lane);
  // Set before anything is made: each failure return below destroys the lane, and the destructor
  // removes the names only for an owner.
  lane->ownerFlag = true;
  lane->laneName = kNamePrefix + std::to_string(getpid()) + "-" + std::to_string(laneCounter.fetch_add(1));
  const LaneLayout layout = laneLayout(config);
  const char* name = lane->laneName.c_str();

  // Listed as they are made, so a stop by signal removes them (removal_list.h).
  int fd = -1;
  {
    RemovalList removals;
    // O_EXCL refuses to join an existing object. A name already taken would carry this process's
    // id and a fresh number, so it is treated as a leftover, unlinked and made anew.
    fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
      shm_unlink(name);
      fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    if (fd >= 0) removals.add(RemovalKind::kSharedMemory, lane->laneName);
  }
  if (fd < 0) {
    error = withNumber("the lane's shared memory could not be made (shm_open ", errno);
    return nullptr;
  }
  // From here on the name exists, so every later failure must unlink it; the destructor does so
  // through this flag.
  lane->linked = true;
  // A new shared memory object has size 0, and touching its mapping without this step would raise
  // SIGBUS.
  if (ftruncate(fd, static_cast<off_t>(layout.totalSize)) != 0) {
    error = withNumber("the lane's shared memory could not be sized (", errno);
    ::close(fd);
    return nullptr;
  }
  void* mapping = mmap(nullptr, layout.totalSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved at once because close may overwrite errno. The mapping itself outlives the descriptor.
  const int mapError = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) {
    error = withNumber("the lane's shared memory could not be mapped (", mapError);
    return nullptr;
  }
  lane->base = static_cast<uint8_t*>(mapping);
  lane->mappingSize = layout.totalSize;

  const std::string bell = lane->laneName + "b";
  sem_t* doorbell = SEM_FAILED;
  {
    RemovalList removals;
    // The count starts at 0, so a wait blocks until the first post.
    doorbell = sem_open(bell.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (doorbell == SEM_FAILED && errno == EEXIST) {
      sem_unlink(bell.c_str());
      doorbell = sem_open(bell.c_str(), O_CREAT | O_EXCL, 0600, 0);
    }
    if (doorbell != SEM_FAILED) removals.add(RemovalKind::kSemaphore, bell);
  }
  if (doorbell == SEM_FAILED) {
    error = withNumber("the lane's doorbell could not be made (sem_open ", errno);
    return nullptr;
  }
  lane->doorbell = doorbell;

  LaneHeader* h = reinterpret_cast<LaneHeader*>(lane->base);
  // Whatever header words are not set below start at 0.
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h->magic, "ZENTLANE", 8);
  h->version = kLaneVersion;
  h->headerSize = kHeaderSize;
  h->slots = config.slots;
  h->chunkFrames = config.chunkFrames;
  h->eventsPerChunk = config.eventsPerChunk;
  h->ringFrames = config.ringFrames;
  h->slotStride = layout.slotStride;
  h->slotsOffset = layout.slotsOffset;
  h->ringOffset = layout.ringOffset;
  h->totalSize = layout.totalSize;
  h->midiEntries = config.midiEntries;
  h->midiOffset = layout.midiOffset;
  lane->head = h;
  return lane;
}

std::unique_ptr<Lane> Lane::open(const std::string& name, std::string& error) {
  if (name.empty() || name.size() > 64) {
    error = "a lane's name is 1 to 64 characters";
    return nullptr;
  }
  // The only slash allowed is the leading one, so the name cannot lead to another path.
  if (name.rfind(kNamePrefix, 0) != 0 || name.find('/', 1) != std::string::npos) {
    error = "that is not a lane's name";
    return nullptr;
  }
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    error = "there is no lane " + name + withNumber(" (", errno);
    return nullptr;
  }
  struct stat status {};
  // The object must be large enough to hold a header before one is read from it, and its size is
  // capped before it is mapped.
  if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(kHeaderSize) ||
      static_cast<uint64_t>(status.st_size) > kLargestMapping) {
    ::close(fd);
    error = "the lane's size is out of range";
    return nullptr;
  }
  std::unique_ptr<Lane> lane(new Lane);
  lane->laneName = name;
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int mapError = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) {
    error = withNumber("the lane could not be mapped (", mapError);
    return nullptr;
  }
  lane->base = static_cast<uint8_t*>(mapping);
  lane->mappingSize = size;
  sem_t* doorbell = sem_open((name + "b").c_str(), 0);
  if (doorbell == SEM_FAILED) {
    error = withNumber("the lane's doorbell could not be opened (sem_open ", errno);
    return nullptr;
  }
  lane->doorbell = doorbell;
  const LaneHeader& h = *reinterpret_cast<const LaneHeader*>(lane->base);
  // head is set only after this check, since close and ringDoorbell reach through it without
  // testing anything.
  if (!headerConsistent(h, size)) {
    error = "the lane's header is not one this host reads (version " + std::to_string(h.version) + ", " +
            std::to_string(h.totalSize) + " bytes in a mapping of " + std::to_string(size) + ")";
    return nullptr;
  }
  lane->head = reinterpret_cast<LaneHeader*>(lane->base);
  return lane;
}

// Also cleans up after a create or open that stopped halfway: base and doorbell are stored only
// once their calls have succeeded, so the tests skip what was never obtained.
Lane::~Lane() {
  if (ownerFlag) unlinkNames();
  if (base) munmap(base, mappingSize);
  if (doorbell) sem_close(doorbell);
}

// Clearing linked makes a second call do nothing, as when the destructor follows close. Only the
// names go; processes that already have the lane mapped keep their memory and semaphore.
void Lane::unlinkNames() {
  if (!ownerFlag || !linked) return;
  linked = false;
  const std::string bell = laneName + "b";
  RemovalList removals;
  shm_unlink(laneName.c_str());
  sem_unlink(bell.c_str());
  // Dropped from the list only after the unlinking, so the names stay listed as long as they may
  // exist.
  removals.drop(laneName);
  removals.drop(bell);
}

// closing is set before the doorbell rings, so a waiter that wakes up can already see it. Forcing
// hostWaiting to 1 makes ringDoorbell post even if nobody had announced a wait. On a side that is
// not the owner the last call does nothing.
void Lane::close() {
  laneWord(head->closing).exchange(1, std::memory_order_seq_cst);
  laneWord(head->hostWaiting).exchange(1, std::memory_order_seq_cst);
  ringDoorbell();
  unlinkNames();
}

// The count is raised before the flag is read, both in sequentially consistent order. A waiter
// that sets hostWaiting and then checks the count again before sleeping cannot miss a ring: either
// it sees the new count or this side sees the flag. Without a waiter the post is skipped.
void Lane::ringDoorbell() {
  laneWord(head->doorbellRings).fetch_add(1, std::memory_order_seq_cst);
  if (laneWord(head->hostWaiting).load(std::memory_order_seq_cst) != 0) sem_post(doorbell);
}

// Uses up one post and blocks while there is none. Posts add up, so a return may stem from an
// earlier ring and does not by itself prove that something new has arrived.
void Lane::waitDoorbell() { sem_wait(doorbell); }

}  // namespace zent::engine::live
