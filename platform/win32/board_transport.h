#pragma once
// One lock over a board's message rings, shared by the board's driver and the server: both
// post requests on the same command ring and take answers from the same answer ring, each
// dropping answers that are not its own, so a transaction (stale answers dropped, the request
// posted, its answer taken) runs only while its side holds the lock. The interrupt side only
// tries it; the request sides wait for it, bounded. On hardware a word both map.
#include <atomic>
#include <cstdint>

namespace win32 {

class BoardTransportLock {
 public:
  enum Holder : uint32_t { kNone = 0, kDriverRequest = 1, kDriverInterrupt = 2, kServer = 3 };

  bool TryTake(Holder who) {
    uint32_t none = kNone;
    return holder_.compare_exchange_strong(none, who);
  }
  // Only its holder gives it back.
  void Give(Holder who) {
    uint32_t held = who;
    holder_.compare_exchange_strong(held, kNone);
  }
  Holder HeldBy() const { return static_cast<Holder>(holder_.load()); }

 private:
  std::atomic<uint32_t> holder_{kNone};
};

// The lock travels with the board window's user mapping: the driver publishes it when it maps
// the window into the server and withdraws it before the mapping goes; the server finds it by
// the mapping's user address (null: no lock was published there).
void PublishBoardTransportLock(uint32_t userAddress, BoardTransportLock* lock);
void WithdrawBoardTransportLock(uint32_t userAddress);
BoardTransportLock* BoardTransportLockOf(uint32_t userAddress);

// The parameter kinds the rings' node messages carry, as both sides check them: those a node
// takes in a write (and answers as 32-bit values), and those it answers as 64-bit values.
inline bool NodeWritableKind(int kind) {
  switch (kind) {
    case 1:
    case 2:
    case 6:
    case 7:
    case 8:
    case 11:
    case 13:
      return true;
    default:
      return false;
  }
}
inline bool NodeReadable64Kind(int kind) {
  switch (kind) {
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x46:
    case 0x49:
    case 0x4D:
      return true;
    default:
      return false;
  }
}

}  // namespace win32
