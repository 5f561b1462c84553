/*
 * Answers the driver's control requests from memory. IoControl echoes the request into the output,
 * and Motion, Points or the service branch then patches answer fields over that echo, so a handler
 * that returns early leaves the plain echo. Motion counts moves by handle, while Points reads or
 * writes the point image that SetPoint and Point also reach. One mutex guards the counts, the
 * image and the observer.
 */
#include "server/isopath/toolpath_device.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "server/devicelink/driver_protocol.h"
#include "server/iso/channel/iso_channel_control.h"

namespace {

constexpr int16_t kQueueQueryCode = -21;
// Lines, rapids, arcs and the lathe's thread: what a handle's queue counts.
bool IsMove(int16_t code) { return (code >= 5 && code <= 8) || code == 31; }

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. There is no
// bounds check: the caller must know that offset + sizeof(T) lies inside the buffer. PutAt has the
// same precondition.
template <class T>
T FieldAt(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}
template <class T>
void PutAt(uint8_t* bytes, size_t offset, T value) {
  std::memcpy(bytes + offset, &value, sizeof value);
}

}  // namespace

bool ToolpathDevice::IoControl(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                               uint32_t outLength, uint32_t& returned) {
  // The zeroing gives the part past the echo a fixed value: with 8 bytes in and 20 out, bytes 8 to
  // 19 are 0. With no output length, out is not touched.
  if (outLength > 0) {
    std::memset(out, 0, outLength);
    std::memcpy(out, in, std::min(inLength, outLength));
  }
  returned = outLength;
  if (code == IoControlCode(DriverIoControl::HandlingMov)) {
    Motion(out, outLength);
  } else if (code == IoControlCode(DriverIoControl::HandlingPlc)) {
    Points(in, inLength, out, outLength);
  } else if (code == IoControlCode(DriverIoControl::HandlingService) &&
             outLength >= sizeof(VosDrvServiceRecord)) {
    // Every request done at once: its answer is there when asked for, with no error.
    PutAt<int16_t>(out, offsetof(VosDrvServiceRecord, answerFlag), 1);
    PutAt<int16_t>(out, offsetof(VosDrvServiceRecord, result), 0);
  }
  return true;
}

void ToolpathDevice::Motion(uint8_t* out, uint32_t length) {
  // A record shorter than the command header stays a bare echo, and its move is not counted.
  if (length < sizeof(VosDrvCommandRecord)) return;
  const auto header = FieldAt<VosDrvCommandRecord>(out, 0);
  PutAt<int16_t>(out, offsetof(VosDrvCommandRecord, pending), 0);
  PutAt<int16_t>(out, offsetof(VosDrvCommandRecord, status), 0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsMove(header.code)) ++moves_[header.id];
  if (header.code == kQueueQueryCode && length >= sizeof(QueueStatusRecord)) {
    // A handle without moves gets an entry of 0 here. After three moves on handle 2, its query
    // answers 3 and 3.
    const int32_t sent = moves_[header.id];
    PutAt<int32_t>(out, offsetof(QueueStatusRecord, writeCount), sent);
    PutAt<int32_t>(out, offsetof(QueueStatusRecord, readCount), sent);
    PutAt<int32_t>(out, offsetof(QueueStatusRecord, flags), 0);
  }
}

// A write sends its record without asking for one back: the entries are read from in, a
// read's answers written to out.
void ToolpathDevice::Points(const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t outLength) {
  constexpr size_t kEntries = offsetof(VosDrvPlcRecord, entries);
  if (inLength < kEntries) return;
  const auto code = static_cast<PlcCode>(FieldAt<int16_t>(in, offsetof(VosDrvPlcRecord, code)));
  // Cleared before the code is looked at, so a Declare or an unknown code is answered with status
  // 0 too.
  if (outLength >= kEntries) PutAt<int16_t>(out, offsetof(VosDrvPlcRecord, status), 0);
  if (code == PlcCode::Declare) return;
  // These defaults already describe ReadDigitalInputs; the other cases change just what differs.
  Image image = Image::DigitalInput;
  bool read = true;
  switch (code) {
    case PlcCode::ReadDigitalInputs:
      break;
    case PlcCode::ForceDigitalInputs:
      read = false;
      break;
    case PlcCode::WriteDigitalOutputs:
      image = Image::DigitalOutput;
      read = false;
      break;
    case PlcCode::ReadDigitalOutputs:
      image = Image::DigitalOutput;
      break;
    case PlcCode::ReadAnalogInputs:
      image = Image::AnalogInput;
      break;
    case PlcCode::WriteAnalogOutputs:
      image = Image::AnalogOutput;
      read = false;
      break;
    case PlcCode::ReadAnalogOutputs:
      image = Image::AnalogOutput;
      break;
    default:
      return;
  }
  // A negative count becomes 0 and one above the batch limit is cut to it.
  const int16_t count = std::clamp<int16_t>(FieldAt<int16_t>(in, offsetof(VosDrvPlcRecord, count)),
                                            0, kPlcBatchMaxEntries);
  // A read takes the point number from in and puts the value in out, so its entries must fit both
  // buffers.
  const uint32_t length = read ? std::min(inLength, outLength) : inLength;
  std::vector<std::pair<int16_t, int16_t>> changed;
  std::function<void(Image, int16_t, int16_t)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int16_t i = 0; i < count; ++i) {
      const size_t at = kEntries + sizeof(VosDrvPlcEntry) * static_cast<size_t>(i);
      // Stops at the first entry that does not fit whole; the entries before it have already taken
      // effect.
      if (at + sizeof(VosDrvPlcEntry) > length) break;
      auto entry = FieldAt<VosDrvPlcEntry>(in, at);
      const auto found = points_.find({image, entry.point});
      // A point not yet written counts as 0, so a first write of 0 is no change.
      const int16_t before = found != points_.end() ? found->second : int16_t{0};
      if (read) {
        entry.value = before;
        PutAt(out, at, entry);
      } else {
        points_[{image, entry.point}] = entry.value;
        const bool digital = image == Image::DigitalInput || image == Image::DigitalOutput;
        // Compared entry by entry: a point at 0 that one batch sets to 1 and then to 0 gives two
        // notices, in that order.
        if (digital && entry.value != before) changed.emplace_back(entry.point, entry.value);
      }
    }
    // Copied under the lock and called after it, so the observer may itself call Point or SetPoint
    // without a deadlock. A batch in progress still goes to the old observer when ObservePoints
    // replaces it.
    observer = observer_;
  }
  if (!observer) return;
  for (const auto& [point, value] : changed) observer(image, point, value);
}

void ToolpathDevice::ObservePoints(std::function<void(Image, int16_t, int16_t)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void ToolpathDevice::SetPoint(Image image, int16_t point, int16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The observer is not told of a point set this way, unlike one written through Points.
  points_[{image, point}] = value;
}

int16_t ToolpathDevice::Point(Image image, int16_t point) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = points_.find({image, point});
  return found != points_.end() ? found->second : int16_t{0};
}
