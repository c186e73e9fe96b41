/*
 * Implements the objects a host lends to VST3 plug-ins: state streams, parameter and event queues,
 * audio buffers, messages with attributes, the host application and the proxy between component
 * and controller. Plug-ins reach their interfaces through queryInterface, which apart from
 * HostApplication goes through answerQuery. Queues and event lists work in storage sized
 * beforehand and refuse what does not fit instead of growing. ParameterChanges and ProcessBuffers
 * hold pointers into their own vectors, so sizing has to come before the pointers are handed out
 * and makes earlier ones stale.
 */
#include "host/formats/vst3/vst3_objects.h"

#include <algorithm>
#include <cstring>

#include "shared/json/text_codes.h"

namespace zent::host::vst3 {

// Serves objects with one interface besides FUnknown. A match adds a reference that the caller
// must release, and a miss sets the result to null.
tresult answerQuery(const TUID asked, FUnknown* self, const Uid& iid, void** obj) {
  if (kFUnknownIid == asked || iid == asked) {
    self->addRef();
    *obj = self;
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

// Converts at most `units` units and stops early at a zero, so a full field without terminator is
// fine. Null gives an empty string.
std::string toUtf8(const char16* text, size_t units) {
  std::string out;
  if (!text) return out;
  for (size_t k = 0; k < units && text[k]; ++k) {
    unsigned c = text[k];
    // A surrogate pair joins into one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, and the extra step skips its second half. A half without its partner becomes U+FFFD
    // below.
    if (c >= 0xD800 && c < 0xDC00 && k + 1 < units && text[k + 1] >= 0xDC00 && text[k + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unsigned(text[k + 1]) - 0xDC00);
      ++k;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

// Returns false for a wrong lead byte, a wrong continuation byte or a sequence cut off by the end
// of the text; `out` is then not terminated and must not be read. Text that is merely too long is
// cut and still returns true.
bool toUtf16(const std::string& text, char16* out, size_t units) {
  size_t n = 0;
  for (size_t k = 0; k < text.size();) {
    const auto lead = uint8_t(text[k]);
    unsigned c;
    size_t length;
    if (lead < 0x80) {
      c = lead, length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F, length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F, length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07, length = 4;
    } else {
      return false;
    }
    if (k + length > text.size()) return false;
    for (size_t j = 1; j < length; ++j) {
      const auto next = uint8_t(text[k + j]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 gives 0xE9.
      c = c << 6 | (next & 0x3F);
    }
    k += length;
    const size_t needed = c >= 0x10000 ? 2 : 1;
    // Keeps one unit for the terminator, so 128 units hold at most 127 of text. A surrogate pair
    // that does not fit is left out whole, not split.
    if (n + needed >= units) break;
    if (c >= 0x10000) {
      out[n++] = char16(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = char16(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = char16(c);
    }
  }
  if (units) out[n] = 0;
  return true;
}

// MemoryStream.

tresult MemoryStream::queryInterface(const TUID iid, void** obj) { return answerQuery(iid, this, kIBStreamIid, obj); }

// Reading past the end is no error: the call returns kResultOk with a smaller count, down to 0.
// The inner max covers a position that seek has put beyond the end, and a negative request counts
// as 0.
tresult MemoryStream::read(void* buffer, int32_t numBytes, int32_t* numBytesRead) {
  const int64_t size = getSize();
  int64_t count = numBytes < 0 ? 0 : std::min<int64_t>(numBytes, std::max<int64_t>(0, size - position));
  if (count > 0) std::memcpy(buffer, getData() + position, size_t(count));
  position += count;
  if (numBytesRead) *numBytesRead = int32_t(count);
  return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) {
  if (numBytesWritten) *numBytesWritten = 0;
  if (borrowed || numBytes < 0 || !buffer) return kResultFalse;
  const size_t end = size_t(position) + size_t(numBytes);
  // The stream grows but is not shortened by a write. After a seek past the end the gap is filled
  // with zeros: 4 bytes, position 10 and a write of 2 give 12 bytes, with 4 to 9 zero.
  if (end > bytes.size()) bytes.resize(end);
  std::memcpy(bytes.data() + position, buffer, size_t(numBytes));
  position = int64_t(end);
  if (numBytesWritten) *numBytesWritten = numBytes;
  return kResultOk;
}

tresult MemoryStream::seek(int64_t pos, int32_t mode, int64_t* result) {
  // An unknown mode gives -1 and is refused below, as is a target before the start; the position
  // then stays where it was. A target past the end is allowed.
  int64_t base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : mode == kIBSeekEnd ? getSize() : -1;
  if (base < 0 || base + pos < 0) return kInvalidArgument;
  position = base + pos;
  if (result) *result = position;
  return kResultOk;
}

tresult MemoryStream::tell(int64_t* pos) {
  if (!pos) return kInvalidArgument;
  *pos = position;
  return kResultOk;
}

void MemoryStream::setSize(size_t size) {
  if (borrowed) return;
  bytes.resize(size);
  // After shrinking, the position is pulled back to the new end.
  position = std::min<int64_t>(position, int64_t(size));
}

// Parameter changes.

tresult ParamValueQueue::queryInterface(const TUID iid, void** obj) {
  return answerQuery(iid, this, kIParamValueQueueIid, obj);
}

tresult ParamValueQueue::getPoint(int32_t index, int32_t& sampleOffset, ParamValue& value) {
  if (index < 0 || index >= count) return kResultFalse;
  sampleOffset = points[index].offset;
  value = points[index].value;
  return kResultOk;
}

// Keeps the points sorted by offset, with one point per offset. With points at 0 and 64, adding 32
// walks `at` from 2 down to 1, moves 64 up to place 2 and reports index 1.
tresult ParamValueQueue::addPoint(int32_t sampleOffset, ParamValue value, int32_t& index) {
  int32_t at = count;
  while (at > 0 && points[at - 1].offset > sampleOffset) --at;
  if (at > 0 && points[at - 1].offset == sampleOffset) {
    points[at - 1].value = value;
    index = at - 1;
    return kResultOk;
  }
  // Tested after the replacement above, so a full queue can still change the value at an offset it
  // already has.
  if (count >= capacity) return kResultFalse;
  // Runs from the top down, so no point is overwritten before it has been moved.
  for (int32_t k = count; k > at; --k) points[k] = points[k - 1];
  points[at] = {sampleOffset, value};
  ++count;
  index = at;
  return kResultOk;
}

tresult ParameterChanges::queryInterface(const TUID iid, void** obj) {
  return answerQuery(iid, this, kIParameterChangesIid, obj);
}

IParamValueQueue* ParameterChanges::getParameterData(int32_t index) {
  return index >= 0 && index < used ? &queues[size_t(index)] : nullptr;
}

// A parameter that already has a queue gets the same one again, so its points stay together. When
// the queues run out the result is null and `index` is left alone.
IParamValueQueue* ParameterChanges::addParameterData(const ParamID& id, int32_t& index) {
  for (int32_t k = 0; k < used; ++k) {
    if (queues[size_t(k)].id == id) {
      index = k;
      return &queues[size_t(k)];
    }
  }
  if (used >= int32_t(queues.size())) return nullptr;
  ParamValueQueue& queue = queues[size_t(used)];
  queue.id = id;
  queue.count = 0;
  index = used++;
  return &queue;
}

// One block holds the points of all queues, and queue k owns the kPointsPerQueue entries from k *
// kPointsPerQueue on. The block gets its full size before the pointers are taken, because a later
// resize would leave them dangling. Queue pointers given out earlier are no longer valid after
// this call.
void ParameterChanges::setMaxParameters(int32_t count) {
  queues.assign(size_t(std::max(count, 0)), {});
  points.assign(queues.size() * kPointsPerQueue, {});
  for (size_t k = 0; k < queues.size(); ++k) {
    queues[k].points = points.data() + k * kPointsPerQueue;
    queues[k].capacity = kPointsPerQueue;
  }
  used = 0;
}

// Event lists.

tresult EventList::queryInterface(const TUID iid, void** obj) { return answerQuery(iid, this, kIEventListIid, obj); }

tresult EventList::getEvent(int32_t index, Event& e) {
  if (index < 0 || index >= count) return kResultFalse;
  e = events[size_t(index)];
  return kResultOk;
}

tresult EventList::addEvent(Event& e) {
  // The size of `events` is the capacity and `count` the part in use, so a full list turns the
  // event away without allocating.
  if (size_t(count) >= events.size()) return kResultFalse;
  events[size_t(count++)] = e;
  return kResultOk;
}

// Process buffers.

void ProcessBuffers::prepareDirection(IComponent* component, int32_t direction, uint32_t maxFrames, bool wide,
                                      std::vector<AudioBusBuffers>& buses) {
  const int32_t count = std::max(component->getBusCount(kAudio, direction), 0);
  buses.assign(size_t(count), AudioBusBuffers{});
  for (int32_t b = 0; b < count; ++b) {
    BusInfo info{};
    // A bus whose description fails keeps its entry with no channels, so the following buses stay
    // at their own index.
    const int32_t channels = component->getBusInfo(kAudio, direction, b, info) == kResultOk
                                 ? std::max(info.channelCount, 0)
                                 : 0;
    std::vector<void*> list;
    for (int32_t c = 0; c < channels; ++c) {
      if (wide) {
        // The pointer taken next stays good while the outer container grows, because a moved inner
        // vector keeps its heap block.
        samples64.emplace_back(maxFrames, 0.0);
        list.push_back(samples64.back().data());
      } else {
        samples32.emplace_back(maxFrames, 0.0f);
        list.push_back(samples32.back().data());
      }
    }
    channelLists.push_back(std::move(list));
    buses[size_t(b)].numChannels = channels;
    // The same field carries the channel list for both sample sizes; symbolicSampleSize tells
    // which one the pointers lead to.
    buses[size_t(b)].channelBuffers32 = reinterpret_cast<float**>(channelLists.back().data());
  }
}

void ProcessBuffers::prepare(IComponent* component, uint32_t maxFrames, int32_t sampleSize) {
  // Both directions append to the same sample stores and channel lists, so the old contents must
  // go first.
  unprepare();
  channelLists.reserve(size_t(std::max(component->getBusCount(kAudio, kInput), 0)) +
                       size_t(std::max(component->getBusCount(kAudio, kOutput), 0)));
  prepareDirection(component, kInput, maxFrames, sampleSize == kSample64, inputs);
  prepareDirection(component, kOutput, maxFrames, sampleSize == kSample64, outputs);
  data.symbolicSampleSize = sampleSize;
  data.numInputs = int32_t(inputs.size());
  data.numOutputs = int32_t(outputs.size());
  data.inputs = inputs.empty() ? nullptr : inputs.data();
  data.outputs = outputs.empty() ? nullptr : outputs.data();
}

// Clears the pointers in `data` along with the storage they lead to, so none is left dangling.
void ProcessBuffers::unprepare() {
  inputs.clear();
  outputs.clear();
  samples32.clear();
  samples64.clear();
  channelLists.clear();
  data.numInputs = data.numOutputs = 0;
  data.inputs = data.outputs = nullptr;
}

// Messages.

tresult HostAttributeList::queryInterface(const TUID iid, void** obj) {
  return answerQuery(iid, this, kIAttributeListIid, obj);
}

// An id stored with another kind counts as not found. Kinds are 0 for integers, 1 for floats, 2
// for strings and 3 for binary data.
HostAttributeList::Attribute* HostAttributeList::find(AttrID id, int kind) {
  if (!id) return nullptr;
  for (auto& a : attributes) {
    if (a.id == id) return a.kind == kind ? &a : nullptr;
  }
  return nullptr;
}

// An id has one entry, and storing replaces it whole: after setInt and then setString on the same
// id, getInt returns kResultFalse. The reference is for immediate use, as a later store may move
// the entries.
HostAttributeList::Attribute& HostAttributeList::store(AttrID id, int kind) {
  for (auto& a : attributes) {
    if (a.id == id) {
      a = Attribute{};
      a.id = id;
      a.kind = kind;
      return a;
    }
  }
  attributes.push_back({});
  attributes.back().id = id;
  attributes.back().kind = kind;
  return attributes.back();
}

tresult HostAttributeList::setInt(AttrID id, int64_t value) {
  if (!id) return kInvalidArgument;
  store(id, 0).integer = value;
  return kResultOk;
}

tresult HostAttributeList::getInt(AttrID id, int64_t& value) {
  Attribute* a = find(id, 0);
  if (!a) return kResultFalse;
  value = a->integer;
  return kResultOk;
}

tresult HostAttributeList::setFloat(AttrID id, double value) {
  if (!id) return kInvalidArgument;
  store(id, 1).number = value;
  return kResultOk;
}

tresult HostAttributeList::getFloat(AttrID id, double& value) {
  Attribute* a = find(id, 1);
  if (!a) return kResultFalse;
  value = a->number;
  return kResultOk;
}

tresult HostAttributeList::setString(AttrID id, const TChar* string) {
  if (!id || !string) return kInvalidArgument;
  size_t units = 0;
  while (string[units]) ++units;
  auto& bytes = store(id, 2).bytes;
  // The terminator is stored too, and getString relies on it when the whole text fits.
  bytes.resize((units + 1) * sizeof(TChar));
  std::memcpy(bytes.data(), string, bytes.size());
  return kResultOk;
}

tresult HostAttributeList::getString(AttrID id, TChar* string, uint32_t sizeInBytes) {
  Attribute* a = find(id, 2);
  if (!a || !string || sizeInBytes < sizeof(TChar)) return kResultFalse;
  // The size is in bytes, not units. "Gain" takes 10 bytes with two-byte units; a buffer of 6 gets
  // 3 units, and the last is overwritten with zero, leaving "Ga".
  const size_t count = std::min<size_t>(a->bytes.size(), sizeInBytes) / sizeof(TChar);
  std::memcpy(string, a->bytes.data(), count * sizeof(TChar));
  string[count - 1] = 0;
  return kResultOk;
}

tresult HostAttributeList::setBinary(AttrID id, const void* data, uint32_t sizeInBytes) {
  // Null data is accepted together with size 0 and stores an empty value.
  if (!id || (!data && sizeInBytes)) return kInvalidArgument;
  auto& bytes = store(id, 3).bytes;
  bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + sizeInBytes);
  return kResultOk;
}

tresult HostAttributeList::getBinary(AttrID id, const void*& data, uint32_t& sizeInBytes) {
  Attribute* a = find(id, 3);
  if (!a) return kResultFalse;
  // Lends a pointer into the list's own storage, good at most until this attribute is set again or
  // the list is destroyed.
  data = a->bytes.data();
  sizeInBytes = uint32_t(a->bytes.size());
  return kResultOk;
}

HostMessage::HostMessage() : attributes(Ref<HostAttributeList>::adopt(new HostAttributeList)) {}

tresult HostMessage::queryInterface(const TUID iid, void** obj) { return answerQuery(iid, this, kIMessageIid, obj); }

void HostMessage::setMessageID(FIDString messageId) {
  // Kept apart from the text so that a null id can be told from an empty one.
  hasId = messageId != nullptr;
  id = messageId ? messageId : "";
}

// Host application.

HostApplication::HostApplication() {
  for (const Uid* iid : {&kIComponentIid, &kIAudioProcessorIid, &kIEditControllerIid, &kIConnectionPointIid,
                         &kIUnitInfoIid, &kIUnitDataIid, &kIProgramListDataIid, &kIMidiMappingIid,
                         &kIEditController2Iid}) {
    addPlugInterfaceSupported(*iid);
  }
  // Takes back two of the nine interfaces just added, so isPlugInterfaceSupported says no to these
  // and yes to the other seven.
  removePlugInterfaceSupported(kIUnitDataIid);
  removePlugInterfaceSupported(kIProgramListDataIid);
}

// The casts matter because the two interfaces are separate bases and may lie at different
// addresses. Unlike answerQuery this adds no reference; scan, for one, keeps the object on its
// stack.
tresult HostApplication::queryInterface(const TUID iid, void** obj) {
  if (kFUnknownIid == iid || kIHostApplicationIid == iid) {
    *obj = static_cast<IHostApplication*>(this);
    return kResultOk;
  }
  if (kIPlugInterfaceSupportIid == iid) {
    *obj = static_cast<IPlugInterfaceSupport*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult HostApplication::getName(String128 name) {
  return toUtf16("Rero Rodadu", name, 128) ? kResultOk : kInternalError;
}

// Creates an object when class id and interface id name the same one of the two supported
// interfaces. The new object's first reference passes to the caller, who must release it.
tresult HostApplication::createInstance(TUID cid, TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  *obj = nullptr;
  if (kIMessageIid == cid && kIMessageIid == iid) {
    *obj = static_cast<IMessage*>(new HostMessage);
    return kResultOk;
  }
  if (kIAttributeListIid == cid && kIAttributeListIid == iid) {
    *obj = static_cast<IAttributeList*>(new HostAttributeList);
    return kResultOk;
  }
  return kResultFalse;
}

tresult HostApplication::isPlugInterfaceSupported(const TUID iid) {
  for (const Uid& s : supported) {
    if (s == iid) return kResultTrue;
  }
  return kResultFalse;
}

void HostApplication::addPlugInterfaceSupported(const Uid& iid) {
  for (const Uid& s : supported) {
    if (s == iid.bytes) return;
  }
  supported.push_back(iid);
}

void HostApplication::removePlugInterfaceSupported(const Uid& iid) {
  supported.erase(std::remove_if(supported.begin(), supported.end(), [&](const Uid& s) { return s == iid.bytes; }),
                  supported.end());
}

// Connection proxy.

ConnectionProxy::ConnectionProxy(IConnectionPoint* point) {
  // Counted by hand first, since adopt takes over a reference without adding one.
  if (point) point->addRef();
  source = Ref<IConnectionPoint>::adopt(point);
}

tresult ConnectionProxy::queryInterface(const TUID iid, void** obj) {
  return answerQuery(iid, this, kIConnectionPointIid, obj);
}

tresult ConnectionProxy::connect(IConnectionPoint* other) {
  if (!other || !source) return kInvalidArgument;
  if (destination) return kResultFalse;
  other->addRef();
  // Set before the source is told, so that a message it sends from within its connect call can
  // already be forwarded. If the source refuses, it is cleared again and another connect may be
  // tried.
  destination = Ref<IConnectionPoint>::adopt(other);
  const tresult result = source->connect(this);
  if (result != kResultOk) destination.reset();
  return result;
}

tresult ConnectionProxy::disconnect(IConnectionPoint* other) {
  // Compares addresses, so the peer must be passed as the very pointer that connect received.
  if (!other || other != destination.get()) return kInvalidArgument;
  if (source) source->disconnect(this);
  destination.reset();
  return kResultOk;
}

// The source sends its messages here, believing the proxy to be its peer, and they go on to the
// destination. Without a connection they are answered with kResultFalse.
tresult ConnectionProxy::notify(IMessage* message) {
  return destination ? destination->notify(message) : kResultFalse;
}

}  // namespace zent::host::vst3
