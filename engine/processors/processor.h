// The effect-processor interface.
//
// Every effect processor is a zent::dsp::Processor: made by name through the
// registry (registry.h) with all parameters at their defaults, configured
// through named numeric parameters, prepared once for a sample rate and a
// largest block, then run block by block on double-precision audio.
//
// Order of calls, owned by the engines: create -> setParameter for the
// initial values -> prepare -> repeated process, with setParameter and
// readMeters between the calls -> destroy through the unique pointer.
//
// Parameters follow one rule, written once in ParameterTable::read: a value
// that is not finite takes the class's default, a switch is on above 0.5, a
// numbered mode is floor(value + 0.5) clamped to its range, a continuous
// value is clamped to its range. Each class lists its parameters as a
// constant table of ParameterSpec rows; the table order is the index order.
//
// Signal rules shared by every processor: input samples that are not finite
// count as 0; a block whose output turns non-finite is cleared on every
// output channel and the class resets its filter state.
//
// Threads and real time: a processor is used by one thread at a time.
// prepare may allocate. process, setParameter, readMeters and latency run on
// the audio thread: they never allocate, lock or make a system call.
// Processors never throw, with one exception: prepare may let
// std::bad_alloc or std::length_error out when memory runs short, for the
// caller to report (the mix engine's makeProcessor does); the channel
// processors of the first wave catch it instead and stay silent. A processor
// whose prepare threw outputs silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zent::dsp {

// One input of a process call: element 0 of the array is the processor's own
// signal, element 1 (when present) the key signal, or for the shell the
// wrapped insert's output.
struct InputBus {
  const double* const* channels = nullptr;  // one pointer per channel, at the block's first frame
  int32_t channelCount = 0;                 // 0, 1 or 2; up to 12 for a scope in bed mode
};

// How a stored parameter value is read.
enum class ParameterKind : uint8_t {
  Continuous,  // clamped to [low, high]
  Switch,      // 1 when greater than 0.5, else 0
  SwitchFromHalf,  // 1 when 0.5 or greater, else 0
  Mode,        // floor(value + 0.5), clamped to [low, high]
  ExactChoice,  // a whole number within [low, high] as itself, anything else as the fallback
  RoundHalfAway,  // rounded half away from zero, clamped to [low, high]
  NearestIsHigh,  // high when floor(value + 0.5) is high, else low
  // high only when exactly high; high - 1 when it rounds half up to high - 1;
  // anything else reads as a switch (1 above 0.5, else 0)
  ExactTopOrSwitch,
};

// One row of a class's parameter table.
struct ParameterSpec {
  std::string_view name;
  double initial;    // stored at construction; NaN means unset
  double fallback;   // what a non-finite stored value reads as
  ParameterKind kind;
  double low;        // range of Continuous and Mode values
  double high;
};

// Hash and equality that let the name map be searched without making a
// string.
struct ParameterNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct ParameterNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Names and stored values of one processor's parameters. The table only
// grows, and only while the processor is constructed.
class ParameterTable {
 public:
  // Appends a parameter read as an unbounded continuous value whose
  // non-finite values read as defaultValue; returns its index. A repeated
  // name gets a second entry, but indexOf keeps answering the first.
  int add(const char* name, size_t length, double defaultValue);
  // Appends a parameter with its reading rule; returns its index.
  int add(const ParameterSpec& row);

  // Index of the parameter with exactly these bytes as its name, or -1.
  // Does not allocate.
  int indexOf(const char* name, size_t length) const;

  int size() const { return static_cast<int>(values.size()); }

  // The row a parameter was added with (its initial value is values[index]
  // until something is written); index must be below size(). For listings.
  ParameterSpec row(int index) const;

  // The stored value under its reading rule (see ParameterKind); an index
  // out of range reads as 0. Real-time safe.
  double read(int index) const;
  bool on(int index) const { return read(index) > 0.5; }
  int mode(int index) const { return static_cast<int>(read(index)); }

  // True when some value was written since the class last read its values;
  // true at construction.
  bool changed = true;
  std::vector<std::string> names;  // in the order they were added
  std::vector<double> values;      // one per name, stored untouched
  std::unordered_map<std::string, int, ParameterNameHash, ParameterNameEqual> indexByName;

 private:
  struct Rule {
    double fallback;
    ParameterKind kind;
    double low;
    double high;
  };
  std::vector<Rule> rules;  // one per name
};

// What the base counts for a processor whose prepare sizes little: a few
// buffers of the block, filter states and tables.
inline constexpr size_t kSmallPrepareBytes = 64 * 1024;

// The bytes of `count` elements of T in one buffer.
template <typename T>
constexpr size_t bytesOf(size_t count) {
  return count * sizeof(T);
}

class Processor {
 public:
  virtual ~Processor();

  // Stores the rate, sizes all buffers for blocks of up to maxFrames and
  // designs the filters. The only call that allocates. Called after the
  // initial parameters were set and before the first process.
  virtual void prepare(int maxFrames, double sampleRate) = 0;

  // The heap bytes prepare(maxFrames, sampleRate) will hold with the
  // parameters as they are now, computed before anything is sized, from the
  // same sizes prepare uses, so that an engine can add up a graph's need
  // before it makes it. The base answers kSmallPrepareBytes, the allowance
  // of a class whose buffers are small; a class that sizes more says so.
  // Not for the audio thread.
  virtual size_t preparedBytes(int maxFrames, double sampleRate) const;

  // Index of the named parameter (exact bytes), or -1.
  virtual int parameterIndex(const char* name, size_t length) const;

  // Stores value unchanged (any double) and marks the table changed; an
  // index outside the table is ignored. Real-time safe.
  virtual void setParameter(int index, double value);

  // Reads inputCount buses (1 or 2) and writes frames samples (1 to the
  // prepared maxFrames) into each of outputChannels output channels. Input
  // and output buffers are distinct. Real-time safe.
  virtual void process(const InputBus* inputs, int inputCount, double* const* outputs,
                       int outputChannels, int frames) = 0;

  // Samples of delay this processor adds to its signal. Real-time safe.
  virtual int latency() const = 0;

  // Copies the next pending meter set, at most max values, into out and
  // returns how many it copied; 0 when nothing is pending or max <= 0.
  // Real-time safe.
  virtual int readMeters(double* out, int max);
  // Whether the class ever publishes meters.
  virtual bool hasMeters() const;
  // Whether the class has measurement state worth handing over when a live
  // graph is replaced.
  virtual bool carriesState() const;
  // Called on a processor of a new live graph with its counterpart in the
  // playing graph, before the switch.
  virtual void primeFrom(const Processor& previous);
  // Called at the switch; a class that takes state over checks that previous
  // is of its own class and not itself.
  virtual void adoptStateFrom(const Processor& previous);

  const ParameterTable& parameters() const { return table; }

 protected:
  // Adds the class's parameter rows in order; row i gets index i.
  explicit Processor(std::span<const ParameterSpec> specs);

  ParameterTable table;
};

}  // namespace zent::dsp
