/*
 * Backs a register window with plain memory and reports the driver's accesses to it: the read hook
 * runs before the bytes are fetched and may refresh them, while a write goes first to the shared
 * log and then to the write hook. The board's own accessors work on the bytes directly, so they
 * pass neither log nor hooks. Only the log has a lock; the window leaves locking to its board.
 */
#include "sim/watched_window.h"

#include <cstring>

namespace sim {

void RegisterWriteLog::Add(const RegisterWrite& write) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (writes_.size() < kMostEntries) {
    writes_.push_back(write);
  } else {
    ++dropped_;
  }
}

std::vector<RegisterWrite> RegisterWriteLog::Writes() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return writes_;
}

size_t RegisterWriteLog::Dropped() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return dropped_;
}

void RegisterWriteLog::Clear() {
  std::lock_guard<std::mutex> lk(mutex_);
  writes_.clear();
  dropped_ = 0;
}

WatchedWindow::WatchedWindow(int bar, uint32_t length, RegisterWriteLog* log)
    : bar_(bar), length_(length), bytes_(new uint8_t[length]()), log_(log) {
  // Done last, once bytes and log are in place, because accesses may be reported from here on.
  wdm::WatchRegisters(bytes_.get(), length_, this);
}

WatchedWindow::~WatchedWindow() { wdm::UnwatchRegisters(bytes_.get()); }

uint8_t WatchedWindow::Byte(uint32_t offset) const { return Fits(offset, 1) ? bytes_[offset] : 0; }

uint16_t WatchedWindow::Word16(uint32_t offset) const {
  uint16_t value = 0;
  // In a 32-byte window offset 31 fails Fits for two bytes, so value stays 0; memcpy also permits
  // odd offsets.
  if (Fits(offset, 2)) std::memcpy(&value, bytes_.get() + offset, 2);
  return value;
}

uint32_t WatchedWindow::Word32(uint32_t offset) const {
  uint32_t value = 0;
  if (Fits(offset, 4)) std::memcpy(&value, bytes_.get() + offset, 4);
  return value;
}

void WatchedWindow::SetByte(uint32_t offset, uint8_t value) {
  if (Fits(offset, 1)) bytes_[offset] = value;
}

void WatchedWindow::SetWord16(uint32_t offset, uint16_t value) {
  if (Fits(offset, 2)) std::memcpy(bytes_.get() + offset, &value, 2);
}

void WatchedWindow::SetWord32(uint32_t offset, uint32_t value) {
  if (Fits(offset, 4)) std::memcpy(bytes_.get() + offset, &value, 4);
}

void WatchedWindow::BeforeRead(uint32_t offset, unsigned width) {
  if (beforeRead_) beforeRead_(offset, width);
}

void WatchedWindow::AfterWrite(uint32_t offset, unsigned width, uint32_t value) {
  if (log_ != nullptr) log_->Add({bar_, offset, width, value});
  if (afterWrite_) afterWrite_(offset, width, value);
}

}  // namespace sim
