#pragma once
// A scripted device for tests. Every request is logged (code, input bytes). The answer for a
// code comes from its script: the output buffer starts as a copy of the input (buffered I/O:
// callers pass one record as input and output), then the script's patches are written, each
// only where it lies wholly inside the output buffer; the script also gives the bytes
// returned (clamped to the output length) and the call's result. A code may be scripted with
// a sequence of answers, used in turn, the last one repeating. An unscripted code answers
// zeros: the output is cleared, the whole output length is returned and the call succeeds.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/device.h"

namespace win32::testing {

// Bytes written at an offset of the output buffer.
struct FakePatch {
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};

// A 16-bit little-endian word (-32768 .. 65535; other values throw std::invalid_argument).
FakePatch Word(uint32_t offset, int32_t value);
// A 32-bit little-endian word.
FakePatch Dword(uint32_t offset, uint32_t value);

// bytesReturned meaning "the whole output length".
inline constexpr uint32_t kReturnOutLength = 0xFFFFFFFFu;

struct FakeAnswer {
  std::vector<FakePatch> patches;
  uint32_t bytesReturned = kReturnOutLength;  // clamped to the output length
  bool result = true;                         // what the call returns
};

struct FakeRequest {
  uint32_t code = 0;
  std::vector<uint8_t> input;  // the input bytes as the device saw them
  uint32_t outLength = 0;
};

class FakeDriver final : public DeviceEndpoint {
 public:
  // One answer for every request with this code; replaces an earlier script.
  void Script(uint32_t code, std::vector<FakePatch> patches,
              uint32_t bytesReturned = kReturnOutLength, bool result = true);
  // Answers in turn, the last one repeating; replaces an earlier script. Empty = unscripted.
  void ScriptSequence(uint32_t code, std::vector<FakeAnswer> answers);
  void Unscript(uint32_t code);

  std::vector<FakeRequest> Requests() const;
  std::vector<FakeRequest> RequestsWithCode(uint32_t code) const;
  // Empties the log but keeps its storage: the requests logged after it reuse the entries,
  // so a caller that clears between runs of equal size makes the device calls allocate
  // nothing once the first run has grown the log (the benchmarks rely on this).
  void ClearRequests();
  int Closes() const;  // handles closed on this device

  bool IoControl(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                 uint32_t outLength, uint32_t& returned) override;
  void OnClose() override;

 private:
  struct ScriptState {
    std::vector<FakeAnswer> answers;
    size_t next = 0;  // the answer for the next request; the last one repeats
  };

  // The answer for this request, or null when the code is unscripted. Caller holds mutex_.
  const FakeAnswer* TakeAnswer(uint32_t code);
  // Appends a request to the log, in a reused entry when there is one. Caller holds mutex_.
  const FakeRequest& Log(uint32_t code, const uint8_t* in, uint32_t inLength, uint32_t outLength);

  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, ScriptState> scripts_;  // by I/O control code
  std::vector<FakeRequest> requests_;  // in arrival order; entries from logged_ on are spare
  size_t logged_ = 0;
  int closes_ = 0;
};

// A FakeDriver registered in Devices() under a name for the life of a test.
class ScopedFakeDevice {
 public:
  explicit ScopedFakeDevice(std::string name);
  ~ScopedFakeDevice();
  ScopedFakeDevice(const ScopedFakeDevice&) = delete;
  ScopedFakeDevice& operator=(const ScopedFakeDevice&) = delete;

  FakeDriver& operator*() { return *driver_; }
  FakeDriver* operator->() { return driver_.get(); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<FakeDriver> driver_;
};

}  // namespace win32::testing
