// The host's own VST3 helper objects: a counted reference, text conversion,
// the growing or borrowed memory stream, parameter changes and event lists
// for process calls, the buses and channel buffers of a process call, the
// messages and attribute lists a plug-in may ask the host for, the host
// context handed to factories and `initialize`, and the proxy that joins a
// component's connection point to its controller's.
//
// ParameterChanges, EventList and ProcessBuffers are sized when they are
// prepared (on the main thread) and never allocate while a process call
// uses them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/formats/vst3/vst3_abi.h"

namespace zent::host::vst3 {

// A counted reference to an interface: released when dropped.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already holds.
  static Ref adopt(T* object) {
    Ref ref;
    ref.object = object;
    return ref;
  }
  Ref(const Ref& other) : object(other.object) {
    if (object) object->addRef();
  }
  Ref(Ref&& other) noexcept : object(other.object) { other.object = nullptr; }
  Ref& operator=(Ref other) {
    std::swap(object, other.object);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (object) object->release();
    object = nullptr;
  }
  T* get() const { return object; }
  T* operator->() const { return object; }
  explicit operator bool() const { return object != nullptr; }

 private:
  T* object = nullptr;
};

// Asks `from` for an interface; an empty reference when it does not answer.
template <class T>
Ref<T> queryAs(FUnknown* from, const Uid& iid) {
  void* answer = nullptr;
  if (!from || from->queryInterface(iid.bytes, &answer) != kResultOk || !answer) return {};
  return Ref<T>::adopt(static_cast<T*>(answer));
}

// A plug-in's UTF-16 text (at most `units` units, ending at the first 0) as UTF-8.
std::string toUtf8(const char16* text, size_t units);
// Writes `text` as UTF-16 into a buffer of `units` units, cut to fit, ending with 0.
// False when `text` is not UTF-8.
bool toUtf16(const std::string& text, char16* out, size_t units);

// Reference counting of an object that owns itself: deleted at count 0.
template <class Base>
class Counted : public Base {
 public:
  uint32_t addRef() override { return ++references; }
  uint32_t release() override {
    const uint32_t left = --references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;
  std::atomic<uint32_t> references{1};
};

// An IBStream over bytes it owns (growing) or borrows (read-only).
class MemoryStream : public Counted<IBStream> {
 public:
  MemoryStream() = default;
  MemoryStream(const uint8_t* data, size_t size) : borrowed(data), borrowedSize(size) {}

  tresult queryInterface(const TUID iid, void** obj) override;
  tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) override;
  tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) override;
  tresult seek(int64_t pos, int32_t mode, int64_t* result) override;
  tresult tell(int64_t* pos) override;

  int64_t getSize() const { return borrowed ? int64_t(borrowedSize) : int64_t(bytes.size()); }
  const uint8_t* getData() const { return borrowed ? borrowed : bytes.data(); }
  void setSize(size_t size);

 private:
  std::vector<uint8_t> bytes;
  const uint8_t* borrowed = nullptr;
  size_t borrowedSize = 0;
  int64_t position = 0;
};

// One parameter's points of a process call, kept sorted by offset.
class ParamValueQueue final : public IParamValueQueue {
 public:
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  ParamID getParameterId() override { return id; }
  int32_t getPointCount() override { return count; }
  tresult getPoint(int32_t index, int32_t& sampleOffset, ParamValue& value) override;
  tresult addPoint(int32_t sampleOffset, ParamValue value, int32_t& index) override;

  struct Point {
    int32_t offset;
    ParamValue value;
  };
  ParamID id = 0;
  int32_t count = 0;
  Point* points = nullptr;
  int32_t capacity = 0;
};

// The parameter changes of a process call: a pool of queues, one per id.
class ParameterChanges final : public IParameterChanges {
 public:
  static constexpr int32_t kPointsPerQueue = 256;

  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  int32_t getParameterCount() override { return used; }
  IParamValueQueue* getParameterData(int32_t index) override;
  IParamValueQueue* addParameterData(const ParamID& id, int32_t& index) override;

  // Main thread: room for `count` parameters.
  void setMaxParameters(int32_t count);
  void clearQueue() { used = 0; }

 private:
  std::vector<ParamValueQueue> queues;
  std::vector<ParamValueQueue::Point> points;
  int32_t used = 0;
};

// The events of a process call, up to a fixed count.
class EventList final : public IEventList {
 public:
  explicit EventList(size_t capacity) : events(capacity) {}
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  int32_t getEventCount() override { return count; }
  tresult getEvent(int32_t index, Event& e) override;
  tresult addEvent(Event& e) override;
  void clear() { count = 0; }

 private:
  std::vector<Event> events;
  int32_t count = 0;
};

// The process record with one AudioBusBuffers per audio bus of the component
// and channel buffers of the chosen width.
class ProcessBuffers {
 public:
  void prepare(IComponent* component, uint32_t maxFrames, int32_t sampleSize);
  void unprepare();
  ProcessData data{};
  std::vector<AudioBusBuffers> inputs, outputs;

 private:
  void prepareDirection(IComponent* component, int32_t direction, uint32_t maxFrames, bool wide,
                        std::vector<AudioBusBuffers>& buses);
  std::vector<std::vector<float>> samples32;
  std::vector<std::vector<double>> samples64;
  std::vector<std::vector<void*>> channelLists;
};

// The named values a message carries.
class HostAttributeList : public Counted<IAttributeList> {
 public:
  tresult queryInterface(const TUID iid, void** obj) override;
  tresult setInt(AttrID id, int64_t value) override;
  tresult getInt(AttrID id, int64_t& value) override;
  tresult setFloat(AttrID id, double value) override;
  tresult getFloat(AttrID id, double& value) override;
  tresult setString(AttrID id, const TChar* string) override;
  tresult getString(AttrID id, TChar* string, uint32_t sizeInBytes) override;
  tresult setBinary(AttrID id, const void* data, uint32_t sizeInBytes) override;
  tresult getBinary(AttrID id, const void*& data, uint32_t& sizeInBytes) override;

 private:
  struct Attribute {
    std::string id;
    int kind = 0;  // 0 int, 1 float, 2 string, 3 binary
    int64_t integer = 0;
    double number = 0;
    std::vector<uint8_t> bytes;
  };
  Attribute* find(AttrID id, int kind);
  Attribute& store(AttrID id, int kind);
  std::vector<Attribute> attributes;
};

class HostMessage : public Counted<IMessage> {
 public:
  HostMessage();
  tresult queryInterface(const TUID iid, void** obj) override;
  FIDString getMessageID() override { return hasId ? id.c_str() : nullptr; }
  void setMessageID(FIDString messageId) override;
  IAttributeList* getAttributes() override { return attributes.get(); }

 private:
  std::string id;
  bool hasId = false;
  Ref<HostAttributeList> attributes;
};

// The host context the plug-in sees: its name, the objects it may ask the
// host to make, and the list of interfaces the host uses.
class HostApplication : public IHostApplication, public IPlugInterfaceSupport {
 public:
  HostApplication();
  virtual ~HostApplication() = default;
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  tresult getName(String128 name) override;
  tresult createInstance(TUID cid, TUID iid, void** obj) override;
  tresult isPlugInterfaceSupported(const TUID iid) override;

  void addPlugInterfaceSupported(const Uid& iid);
  void removePlugInterfaceSupported(const Uid& iid);
  FUnknown* context() { return static_cast<IHostApplication*>(this); }

 private:
  std::vector<Uid> supported;
};

// Stands between a connection point and its peer: the source is connected to
// the proxy, and the proxy hands the source's messages to the peer.
class ConnectionProxy : public Counted<IConnectionPoint> {
 public:
  explicit ConnectionProxy(IConnectionPoint* source);
  tresult queryInterface(const TUID iid, void** obj) override;
  tresult connect(IConnectionPoint* other) override;
  tresult disconnect(IConnectionPoint* other) override;
  tresult notify(IMessage* message) override;

 private:
  Ref<IConnectionPoint> source;
  Ref<IConnectionPoint> destination;
};

// Answers FUnknown and `iid` with `self` (adding a reference), else kNoInterface.
tresult answerQuery(const TUID asked, FUnknown* self, const Uid& iid, void** obj);

}  // namespace zent::host::vst3
