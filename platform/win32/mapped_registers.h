#pragma once
// 32-bit access to a board register that the driver mapped into the server (a mapping token
// from user_mappings.h plus the register's offset). On hardware this is a volatile access to
// the mapped page; on the driver host the host installs an observer that hands each access
// to the register watcher of the board behind it, as the driver's own register calls are.
// An address in no mapped area, one whose four bytes pass its area's end, or one not
// 4-aligned reaches nothing: the read gives false, the write does nothing and gives false.
#include <cstdint>

namespace win32 {

bool ReadMappedRegister(uint32_t userAddress, uint32_t* value);
bool WriteMappedRegister(uint32_t userAddress, uint32_t value);

// Called before each read and after each write with the register's bytes and the access.
struct MappedRegisterObserver {
  void (*beforeRead)(const volatile void* reg, unsigned width);
  void (*afterWrite)(const volatile void* reg, unsigned width, uint32_t value);
};
// Installs the observer (null removes it); calls that run meanwhile see the old or the new.
void SetMappedRegisterObserver(const MappedRegisterObserver* observer);

}  // namespace win32
