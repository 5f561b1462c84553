#pragma once
// Memory descriptors and the mapping of driver memory into the server. A descriptor names a
// buffer of the driver (non-paged pool); mapped for user mode it gives a 32-bit user address
// (win32/user_mappings.h) that the server resolves to the same bytes. Unmapping ends that:
// the address then resolves to nothing.
#include <cstddef>
#include <cstdint>

#include "platform/wdm/timer.h"

namespace wdm {

struct Mdl {
  void* virtualAddress = nullptr;  // the buffer's first byte
  uint32_t byteCount = 0;
  bool builtForNonPaged = false;  // MmBuildMdlForNonPagedPool ran
  uint32_t userAddress = 0;       // the live user mapping, 0 when none
};

// Null for a null address, a length of 0 or an injected failure (Kernel::FailNext).
Mdl* IoAllocateMdl(void* virtualAddress, uint32_t length);
void MmBuildMdlForNonPagedPool(Mdl* mdl);
// The kernel address of the buffer (it is non-paged already).
void* MmGetSystemAddressForMdlSafe(Mdl* mdl);
// Maps the buffer into the server: its user address, or 0 when the descriptor was not
// built, is mapped already, or for an injected failure. mode must be UserMode.
uint32_t MmMapLockedPagesUser(Mdl* mdl, KProcessorMode mode);
void MmUnmapLockedPages(uint32_t userAddress, Mdl* mdl);
// Frees the descriptor (not its buffer). A descriptor still mapped is unmapped first and the
// fault traced. Null does nothing.
void IoFreeMdl(Mdl* mdl);
size_t LiveMdlCount();

// A member that may own a descriptor: empty, borrowed, or owned (freed with IoFreeMdl).
struct MdlHolder {
  Mdl* mdl = nullptr;
  bool owned = false;

  // Frees an owned descriptor once and clears the holder; an empty or borrowed one is only
  // cleared.
  void FreeOwnedMdl();
};

}  // namespace wdm
