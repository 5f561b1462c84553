#pragma once
// Small services the device classes share: a monotonic driver time with deadlines, the pool
// pair with the driver's tag, a bounded view into a process-data image and the release of an
// EtherCAT frame buffer.
//
// Driver time is a 64-bit count of ticks of the EtherCAT layer's 32-bit tick counter
// (EcatTickCounter). Each reading adds the counter's advance since the last reading when
// that advance, taken as a signed 32-bit number, is not negative: a wrap adds the modular
// difference, a counter that was reset to a lower value adds nothing.
#include <atomic>
#include <cstdint>
#include <cstring>

// Every pool block of the driver carries this tag: the bytes 'W' 'd' 'm' ' '.
inline constexpr uint32_t kDriverPoolTag = 0x206D6457;

// The EtherCAT layer's tick counter, advanced by that layer (a test hook until it exists).
extern std::atomic<uint32_t> EcatTickCounter;

// Returns the driver time and writes it to *now when now is given.
uint64_t GetDriverTime(uint64_t* now = nullptr);
// *deadline := driver time now + delta (delta unsigned). No holder: nothing.
void StartTimeout(uint64_t* deadline, uint32_t delta);
// True when the deadline lies strictly before the driver time now; false for no holder.
bool IsTimeoutElapsed(const uint64_t* deadline);
// Forgets the driver time (at driver entry).
void ResetDriverTime();

// A non-paged block tagged "Wdm ", or null when size is 0 or the pool is exhausted.
void* AllocPool(uint32_t size);
void FreePool(void* block);  // null: nothing

// Process-data image of an EtherCAT owner: the four words in this order.
struct ProcessDataImage {
  uint8_t* outputBase = nullptr;
  uint8_t* inputBase = nullptr;
  uint32_t outputSize = 0;
  uint32_t inputSize = 0;
};

struct ProcessDataOwner {
  const ProcessDataImage* image = nullptr;  // the owner's descriptor, or none
};

enum class ProcessDataKind : uint32_t { Input = 0, Output = 1 };

// Input (kind 0) or output (kind 1) base + offset when offset + length lies within the
// image; otherwise, for any other kind or an owner without descriptor, null.
uint8_t* GetProcessDataRange(const ProcessDataOwner* owner, uint32_t kind, uint32_t offset,
                             uint32_t length);

// Takes frame buffers back for an EtherCAT owner (the frame layer; a test hook until then).
class EcatFrameQueue {
 public:
  virtual ~EcatFrameQueue() = default;
  virtual uint32_t TakeBack(void* buffer) = 0;
};

struct FrameBufferOwner {
  EcatFrameQueue* frameQueue = nullptr;
};

// The frame layer's answer for a buffer that went back to the pool.
inline constexpr uint32_t kFrameBufferFreed = 0x724;

// No buffer: 0x724. With a frame queue the buffer goes to it and its answer is returned;
// otherwise the buffer (from AllocPool) is freed and the answer is 0x724.
uint32_t ReleaseFrameBuffer(FrameBufferOwner* owner, void* buffer);

// A request's fixed record out of and into a system buffer the caller checked for its size
// (the buffer need not be aligned for the record).
template <class Record>
Record LoadRecord(const uint8_t* data) {
  Record record;
  std::memcpy(&record, data, sizeof record);
  return record;
}

template <class Record>
void StoreRecord(uint8_t* data, const Record& record) {
  std::memcpy(data, &record, sizeof record);
}
