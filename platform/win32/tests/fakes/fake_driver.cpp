/*
 * Answers device control calls from scripts and keeps a log of what was sent. IoControl logs the
 * request, picks the code's next answer and clears the output; for a scripted code it then echoes
 * the logged input and lays the patches over it. One mutex guards the scripts, the log and the
 * close count, and IoControl holds it from logging to answer, so concurrent calls take their
 * answers in log order.
 */
#include "platform/win32/tests/fakes/fake_driver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace win32::testing {

FakePatch Word(uint32_t offset, int32_t value) {
  // Both signed and unsigned readings are accepted, so -4 and 65532 give the same bytes, FC FF.
  if (value < -32768 || value > 65535) {
    throw std::invalid_argument("FakeDriver Word: value does not fit 16 bits");
  }
  const auto bits = static_cast<uint16_t>(value);
  return FakePatch{offset, {static_cast<uint8_t>(bits & 0xFF), static_cast<uint8_t>(bits >> 8)}};
}

FakePatch Dword(uint32_t offset, uint32_t value) {
  return FakePatch{offset,
                   {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
}

void FakeDriver::Script(uint32_t code, std::vector<FakePatch> patches, uint32_t bytesReturned,
                        bool result) {
  ScriptSequence(code, {FakeAnswer{std::move(patches), bytesReturned, result}});
}

void FakeDriver::ScriptSequence(uint32_t code, std::vector<FakeAnswer> answers) {
  std::lock_guard<std::mutex> lk(mutex_);
  // TakeAnswer indexes the list without checking for emptiness, so an empty one must not be
  // stored.
  if (answers.empty()) {
    scripts_.erase(code);
    return;
  }
  // Replacing the whole state also puts next back to 0, so the new sequence starts at its first
  // answer.
  scripts_[code] = ScriptState{std::move(answers), 0};
}

void FakeDriver::Unscript(uint32_t code) {
  std::lock_guard<std::mutex> lk(mutex_);
  scripts_.erase(code);
}

std::vector<FakeRequest> FakeDriver::Requests() const {
  std::lock_guard<std::mutex> lk(mutex_);
  // Entries from logged_ on may hold requests from before a clear, so the copy stops there.
  return std::vector<FakeRequest>(requests_.begin(),
                                  requests_.begin() + static_cast<std::ptrdiff_t>(logged_));
}

std::vector<FakeRequest> FakeDriver::RequestsWithCode(uint32_t code) const {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<FakeRequest> matching;
  for (size_t i = 0; i < logged_; ++i) {
    if (requests_[i].code == code) matching.push_back(requests_[i]);
  }
  return matching;
}

void FakeDriver::ClearRequests() {
  std::lock_guard<std::mutex> lk(mutex_);
  logged_ = 0;
}

// The reference points into requests_, whose growth may move the entries, so it is good only while
// the caller keeps the lock.
const FakeRequest& FakeDriver::Log(uint32_t code, const uint8_t* in, uint32_t inLength,
                                   uint32_t outLength) {
  if (logged_ == requests_.size()) requests_.emplace_back();
  FakeRequest& request = requests_[logged_++];
  request.code = code;
  if (in != nullptr) {
    // assign sets the size as well as the bytes, so nothing of a longer old request stays behind.
    request.input.assign(in, in + inLength);
  } else {
    request.input.clear();
  }
  request.outLength = outLength;
  return request;
}

int FakeDriver::Closes() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return closes_;
}

void FakeDriver::OnClose() {
  std::lock_guard<std::mutex> lk(mutex_);
  ++closes_;
}

const FakeAnswer* FakeDriver::TakeAnswer(uint32_t code) {
  auto it = scripts_.find(code);
  if (it == scripts_.end()) return nullptr;
  ScriptState& script = it->second;
  const FakeAnswer* answer = &script.answers[script.next];
  // With three answers, next goes 0, 1, 2 and then stays at 2.
  if (script.next + 1 < script.answers.size()) ++script.next;
  return answer;
}

bool FakeDriver::IoControl(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                           uint32_t outLength, uint32_t& returned) {
  if (!out) outLength = 0;  // a direct caller without an output buffer
  std::lock_guard<std::mutex> lk(mutex_);
  // Logged before the output is cleared: with one buffer for both, clearing first would wipe the
  // input.
  const FakeRequest& request = Log(code, in, inLength, outLength);

  const FakeAnswer* answer = TakeAnswer(code);
  if (outLength > 0) std::memset(out, 0, outLength);
  if (!answer) {
    returned = outLength;
    return true;
  }

  // From the logged copy: a caller calling directly may pass one buffer as in and out.
  const size_t echoed = std::min<size_t>(request.input.size(), outLength);
  if (echoed > 0) std::memcpy(out, request.input.data(), echoed);
  for (const auto& patch : answer->patches) {
    // The first test keeps the unsigned subtraction from wrapping: offset 100 with length 4 is
    // turned away before 4 - 100 is computed. Two bytes at offset 3 fail the second test, as only
    // one byte is left.
    if (patch.offset <= outLength && patch.bytes.size() <= outLength - patch.offset) {
      if (!patch.bytes.empty()) {
        std::memcpy(out + patch.offset, patch.bytes.data(), patch.bytes.size());
      }
    }
  }
  // kReturnOutLength is the largest uint32_t, so min turns it into outLength without a special
  // case.
  returned = std::min(answer->bytesReturned, outLength);
  return answer->result;
}

ScopedFakeDevice::ScopedFakeDevice(std::string name)
    : name_(std::move(name)), driver_(std::make_shared<FakeDriver>()) {
  Devices().Register(name_, driver_);
}

// Uses the stored name, so the entry removed is the one the constructor registered.
ScopedFakeDevice::~ScopedFakeDevice() { Devices().Unregister(name_); }

}  // namespace win32::testing
