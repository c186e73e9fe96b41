/*
 * Loads a weights file into memory, checking it step by step, and looks tensors up in the result.
 * Reading goes front to back: the fixed 12-byte head, the JSON header, then the weights. Tensors
 * are listed last, because each entry's extent is checked against the number of weights present.
 * The lookup hands out pointers into the weights and does no bounds check of its own; it relies on
 * the ones made while listing.
 */
#include "engine/separation/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/foundations/memory/memory_limit.h"
#include "shared/json/json.h"

namespace zent::engine::jobs {

namespace {

constexpr char kMagic[8] = {'R', 'A', 'V', 'I', 'V', 'I', 'D', '1'};
constexpr uint32_t kLargestHeader = 16777216;

// Closes the descriptor on each way out of readModelFile, also when an allocation throws. Copying
// is deleted because two owners would close the same descriptor twice.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly size bytes at offset; false on an error or an early end.
bool readAt(int fd, void* to, uint64_t size, uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(to);
  while (size > 0) {
    // Asks for at most 1 GiB at a time, so a 3 GiB block takes three calls or more.
    const size_t chunk = size > (1u << 30) ? (1u << 30) : static_cast<size_t>(size);
    const ssize_t got = ::pread(fd, bytes, chunk, static_cast<off_t>(offset));
    // An interrupted call has moved nothing, so the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the end of the file, which is a failure here because bytes are still wanted.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool fail(std::string& error, const std::string& name, std::string_view what) {
  error = name;
  error += what;
  error += " (download it again)";
  return false;
}

// A header number truncated toward zero and checked against [low, high];
// false when it falls outside or is not a number at all.
bool wholeInRange(double value, double low, double high, double* whole) {
  const double t = std::trunc(value);
  // Written as a negated "inside" test so that a NaN, for which both comparisons are false, is
  // refused too.
  if (!(t >= low && t <= high)) return false;
  *whole = t;
  return true;
}

// One pass over the weights: a NaN or an infinity (all exponent bits set)
// anywhere would carry into every sample the network makes.
bool allFinite(const std::vector<float>& values) {
  uint32_t special = 0;
  for (const float value : values) {
    // Infinity (0x7f800000) and a NaN such as 0x7fc00000 both mask to 0x7f800000; the largest
    // finite value, 0x7f7fffff, masks to 0x7f000000.
    const uint32_t exponent = std::bit_cast<uint32_t>(value) & 0x7f800000u;
    special |= exponent == 0x7f800000u;
  }
  return special == 0;
}

// Skipped passes over an entry of the wrong form and the file still loads; Damaged, for numbers
// that cannot be right, refuses the whole file.
enum class Entry { Skipped, Listed, Damaged };

Entry readEntry(const JsonValue& item, uint64_t weightCount, TensorEntry* entry) {
  if (item.kind != JsonValue::Object) return Entry::Skipped;
  const JsonValue* name = jsonMember(item, "name");
  const JsonValue* shape = jsonMember(item, "shape");
  const JsonValue* offset = jsonMember(item, "offset");
  if (!name || name->kind != JsonValue::String || !shape || shape->kind != JsonValue::Array || !offset ||
      offset->kind != JsonValue::Number)
    return Entry::Skipped;
  for (const JsonValue& dimension : shape->items)
    if (dimension.kind != JsonValue::Number) return Entry::Skipped;

  // An element count above the weight count is damaged at once, so the
  // product never overflows.
  uint64_t count = 1;
  entry->shape.clear();
  for (const JsonValue& dimension : shape->items) {
    double whole = 0.0;
    if (!wholeInRange(dimension.number, 0.0, 2147483647.0, &whole)) return Entry::Damaged;
    entry->shape.push_back(static_cast<int32_t>(whole));
    const uint64_t d = static_cast<uint64_t>(whole);
    // With 100 weights and shape {20, 10}, count is 20, then 20 > 100 / 10 sets it to 101. It
    // stays there unless a later dimension is 0, which makes the tensor empty.
    if (d != 0 && count > weightCount / d) count = weightCount + 1;
    else count *= d;
  }
  double bytes = 0.0;
  // The upper bound is the largest double below 2^64, so the cast to uint64_t is defined.
  if (!wholeInRange(offset->number, 0.0, 18446744073709549568.0, &bytes)) return Entry::Damaged;
  const uint64_t first = static_cast<uint64_t>(bytes) / 4;
  // The order matters: once count is known not to exceed weightCount, the subtraction cannot wrap,
  // whereas first + count might.
  if (count > weightCount || first > weightCount - count) return Entry::Damaged;
  entry->name = name->text;
  entry->offset = first;
  return Entry::Listed;
}

}  // namespace

bool readModelFile(ModelFile& file, const std::string& path, std::string_view expectedId,
                   const std::string& displayName, std::string_view shortRead, std::string& error) {
  file.displayName = displayName;
  const std::string& x = file.displayName;

  // Without blocking, so a FIFO cannot hold the job; only regular files.
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // fstat asks about the open descriptor, so the type and size belong to the very file that is
  // read, even if the path is replaced meanwhile.
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(error, x, " is not on this computer");

  unsigned char head[12];
  if (!readAt(fd.get(), head, sizeof head, 0) || std::memcmp(head, kMagic, sizeof kMagic) != 0)
    return fail(error, x, " file is damaged");
  const uint32_t headerLength = static_cast<uint32_t>(head[8]) | static_cast<uint32_t>(head[9]) << 8 |
                                static_cast<uint32_t>(head[10]) << 16 | static_cast<uint32_t>(head[11]) << 24;
  // Checked before the string is allocated; a damaged length could otherwise ask for almost 4 GiB.
  if (headerLength > kLargestHeader) return fail(error, x, " file is damaged");

  std::string text(headerLength, '\0');
  JsonValue header;
  std::string parseError;
  if (!readAt(fd.get(), text.data(), headerLength, 12) ||
      !parseJson(text.data(), text.size(), header, parseError) || header.kind != JsonValue::Object)
    return fail(error, x, " file is damaged");
  // Gives the header text's memory back before the weights are allocated; clear() would keep the
  // capacity.
  text = std::string();

  const JsonValue* model = jsonMember(header, "model");
  if (!model || model->kind != JsonValue::String || model->text != expectedId)
    return fail(error, x, " file is of another version");

  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const uint64_t start = 12 + static_cast<uint64_t>(headerLength);
  // The first test guards the unsigned subtraction in the second. What follows the header must be
  // whole floats.
  if (size < start || (size - start) % 4 != 0) return fail(error, x, " file is damaged");
  const uint64_t weightCount = (size - start) / 4;
  if (!fitsInMemory(static_cast<double>(weightCount) * sizeof(float))) throw std::bad_alloc();
  file.weights.resize(weightCount);
  static_assert(sizeof(float) == 4);
  if (!readAt(fd.get(), file.weights.data(), weightCount * 4, start)) {
    error = x;
    error += " file is ";
    error += shortRead;
    error += " (download it again)";
    return false;
  }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (float& value : file.weights) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits = __builtin_bswap32(bits);
    std::memcpy(&value, &bits, 4);
  }
#endif
  // Has to follow the byte swap, since the exponent bits are only in place in native order.
  if (!allFinite(file.weights)) return fail(error, x, " file is damaged");

  const JsonValue* tensors = jsonMember(header, "tensors");
  if (!tensors || tensors->kind != JsonValue::Array) return fail(error, x, " file is damaged");
  file.tensors.clear();
  file.tensors.reserve(tensors->items.size());
  for (const JsonValue& item : tensors->items) {
    TensorEntry entry;
    switch (readEntry(item, weightCount, &entry)) {
      case Entry::Skipped:
        break;
      case Entry::Damaged:
        return fail(error, x, " file is damaged");
      case Entry::Listed:
        file.tensors.push_back(std::move(entry));
        break;
    }
  }
  return true;
}

const float* findTensor(const ModelFile& file, std::string_view name, const std::vector<int32_t>& shape,
                        std::string& error) {
  // An empty vector's data() may be null, which callers take as failure. Without weights only
  // tensors with a zero dimension get listed, so nothing needs to be read through this pointer.
  static const float kNoWeights = 0.0f;  // an empty tensor of a file without weights
  for (const TensorEntry& entry : file.tensors) {
    if (entry.name != name) continue;
    if (entry.shape == shape) return file.weights.empty() ? &kNoWeights : file.weights.data() + entry.offset;
    // The first entry of this name decides; a later one with the right shape is not tried.
    break;
  }
  // Keeping an earlier message lets callers make several lookups in a row and still report the
  // first that failed.
  if (error.empty()) {
    error = file.displayName;
    error += " file lacks ";
    error += name;
    error += " (download it again)";
  }
  return nullptr;
}

}  // namespace zent::engine::jobs
