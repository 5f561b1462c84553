/*
 * Looks up a user address afresh on each call and makes one 32-bit volatile access to the bytes
 * found. An installed observer is called around that access, through an atomic pointer that is the
 * only state kept between calls.
 */
#include "platform/win32/mapped_registers.h"

#include <atomic>
#include <span>

#include "platform/win32/user_mappings.h"

namespace win32 {

namespace {

std::atomic<const MappedRegisterObserver*> gObserver{nullptr};

volatile uint32_t* Register(uint32_t userAddress) {
  const std::span<uint8_t> bytes = ResolveMappedBytes(userAddress);
  if (bytes.size() < sizeof(uint32_t)) return nullptr;
  if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint32_t) != 0) return nullptr;
  return reinterpret_cast<volatile uint32_t*>(bytes.data());
}

}  // namespace

bool ReadMappedRegister(uint32_t userAddress, uint32_t* value) {
  volatile uint32_t* reg = Register(userAddress);
  if (reg == nullptr) return false;
  if (const MappedRegisterObserver* o = gObserver.load(); o != nullptr && o->beforeRead) {
    o->beforeRead(reg, 4);
  }
  *value = *reg;
  return true;
}

bool WriteMappedRegister(uint32_t userAddress, uint32_t value) {
  volatile uint32_t* reg = Register(userAddress);
  if (reg == nullptr) return false;
  *reg = value;
  if (const MappedRegisterObserver* o = gObserver.load(); o != nullptr && o->afterWrite) {
    o->afterWrite(reg, 4, value);
  }
  return true;
}

// Only the pointer is stored, so the observer must outlive its installation and also any access
// that loaded it just before it was replaced.
void SetMappedRegisterObserver(const MappedRegisterObserver* observer) {
  gObserver.store(observer);
}

}  // namespace win32
