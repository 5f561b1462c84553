/*
 * Creates, maps and frees memory descriptors, recording each live one by address in a
 * mutex-guarded registry. A descriptor is allocated, marked as built, mapped for user mode,
 * unmapped and then freed; mapping is refused before the build step. The registry lets IoFreeMdl
 * recognise a pointer it does not hold, and lets FreeAllMdls release the descriptors that were
 * left behind.
 */
#include "platform/wdm/mdl.h"

#include <mutex>
#include <set>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/trace.h"
#include "platform/win32/user_mappings.h"

namespace wdm {

namespace {

struct MdlRegistry {
  std::mutex mutex;
  std::set<Mdl*> live;
};

MdlRegistry& Registry() {
  static MdlRegistry registry;
  return registry;
}

// Compares the pointer and never reads through it, so it can be asked about a descriptor already
// deleted.
bool IsLive(Mdl* mdl) {
  MdlRegistry& registry = Registry();
  std::lock_guard<std::mutex> lk(registry.mutex);
  return registry.live.count(mdl) != 0;
}

}  // namespace

Mdl* IoAllocateMdl(void* virtualAddress, uint32_t length) {
  if (virtualAddress == nullptr || length == 0) return nullptr;
  if (detail::K().ShouldFail(KernelCall::AllocateMdl)) return nullptr;
  auto* mdl = new Mdl{virtualAddress, length, false, 0};
  MdlRegistry& registry = Registry();
  std::lock_guard<std::mutex> lk(registry.mutex);
  registry.live.insert(mdl);
  return mdl;
}

void MmBuildMdlForNonPagedPool(Mdl* mdl) {
  if (mdl != nullptr) mdl->builtForNonPaged = true;
}

void* MmGetSystemAddressForMdlSafe(Mdl* mdl) { return mdl ? mdl->virtualAddress : nullptr; }

// userAddress is the only record of a mapping, so a second one is refused until the first is
// unmapped; overwriting it would lose the address to unmap.
uint32_t MmMapLockedPagesUser(Mdl* mdl, KProcessorMode mode) {
  if (mdl == nullptr || mode != KProcessorMode::UserMode || !mdl->builtForNonPaged ||
      mdl->userAddress != 0) {
    return 0;
  }
  if (detail::K().ShouldFail(KernelCall::MapUserMemory)) return 0;
  mdl->userAddress =
      win32::MapIntoProcess(static_cast<uint8_t*>(mdl->virtualAddress), mdl->byteCount);
  return mdl->userAddress;
}

void MmUnmapLockedPages(uint32_t userAddress, Mdl* mdl) {
  if (mdl == nullptr || userAddress == 0 || mdl->userAddress != userAddress) {
    HostTrace().Printf("MmUnmapLockedPages of 0x%08X, which this descriptor has not mapped",
                       userAddress);
    return;
  }
  win32::UnmapFromProcess(userAddress);
  // Zero lets the descriptor be mapped again and keeps IoFreeMdl from unmapping the address a
  // second time.
  mdl->userAddress = 0;
}

void IoFreeMdl(Mdl* mdl) {
  if (mdl == nullptr) return;
  if (!IsLive(mdl)) {
    HostTrace().Printf("IoFreeMdl of %p, which is no live descriptor", static_cast<void*>(mdl));
    return;
  }
  if (mdl->userAddress != 0) {
    HostTrace().Printf("IoFreeMdl of a descriptor still mapped at 0x%08X: unmapped",
                       mdl->userAddress);
    win32::UnmapFromProcess(mdl->userAddress);
  }
  {
    MdlRegistry& registry = Registry();
    std::lock_guard<std::mutex> lk(registry.mutex);
    registry.live.erase(mdl);
  }
  delete mdl;
}

size_t LiveMdlCount() {
  MdlRegistry& registry = Registry();
  std::lock_guard<std::mutex> lk(registry.mutex);
  return registry.live.size();
}

void MdlHolder::FreeOwnedMdl() {
  if (mdl != nullptr && owned) IoFreeMdl(mdl);
  mdl = nullptr;
  owned = false;
}

namespace detail {
size_t FreeAllMdls() {
  std::set<Mdl*> left;
  {
    MdlRegistry& registry = Registry();
    std::lock_guard<std::mutex> lk(registry.mutex);
    // The swap empties the registry under the lock, and the unmapping and deletion run outside it.
    // The set taken out keeps its size for the return value.
    left.swap(registry.live);
  }
  for (Mdl* mdl : left) {
    if (mdl->userAddress != 0) win32::UnmapFromProcess(mdl->userAddress);
    delete mdl;
  }
  return left.size();
}
}  // namespace detail

}  // namespace wdm
