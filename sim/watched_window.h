#pragma once
// A board's memory window that sees the driver's register accesses (wdm::WatchRegisters):
// the writes go to a log shared by the board's windows, in the order they were made, and the
// board's hooks may answer a read or act on a write. Accesses through READ_REGISTER_* and
// WRITE_REGISTER_* are seen; plain pointer accesses reach the bytes unseen.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wdm/io_memory.h"
#include "platform/wdm/sim_board.h"

namespace sim {

struct RegisterWrite {
  int bar = -1;         // the window's base address register
  uint32_t offset = 0;  // from the window's start
  unsigned width = 1;   // bytes
  uint32_t value = 0;
  bool operator==(const RegisterWrite&) const = default;
};

// Writes in order; past kMostEntries they are only counted, so a long run cannot grow it.
class RegisterWriteLog {
 public:
  static constexpr size_t kMostEntries = 4096;

  void Add(const RegisterWrite& write);
  std::vector<RegisterWrite> Writes() const;
  size_t Dropped() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RegisterWrite> writes_;
  size_t dropped_ = 0;
};

class WatchedWindow final : public wdm::RegisterWatcher {
 public:
  using ReadHook = std::function<void(uint32_t offset, unsigned width)>;
  using WriteHook = std::function<void(uint32_t offset, unsigned width, uint32_t value)>;

  // Zero-filled; watched from construction to destruction. log may be null.
  WatchedWindow(int bar, uint32_t length, RegisterWriteLog* log);
  ~WatchedWindow() override;
  WatchedWindow(const WatchedWindow&) = delete;
  WatchedWindow& operator=(const WatchedWindow&) = delete;

  // Set before the driver sees the window; they run on the accessing thread.
  void OnRead(ReadHook hook) { beforeRead_ = std::move(hook); }
  void OnWrite(WriteHook hook) { afterWrite_ = std::move(hook); }

  uint8_t* Bytes() { return bytes_.get(); }
  uint32_t Length() const { return length_; }
  wdm::SimBoard::MemoryWindow Describe() { return {bar_, bytes_.get(), length_}; }

  // The board's side, little endian; reads past the end give 0, writes there do nothing.
  uint8_t Byte(uint32_t offset) const;
  uint16_t Word16(uint32_t offset) const;
  uint32_t Word32(uint32_t offset) const;
  void SetByte(uint32_t offset, uint8_t value);
  void SetWord16(uint32_t offset, uint16_t value);
  void SetWord32(uint32_t offset, uint32_t value);

 private:
  void BeforeRead(uint32_t offset, unsigned width) override;
  void AfterWrite(uint32_t offset, unsigned width, uint32_t value) override;
  bool Fits(uint32_t offset, unsigned width) const {
    return offset <= length_ && width <= length_ - offset;
  }

  int bar_;
  uint32_t length_;
  std::unique_ptr<uint8_t[]> bytes_;
  RegisterWriteLog* log_;
  ReadHook beforeRead_;
  WriteHook afterWrite_;
};

}  // namespace sim
