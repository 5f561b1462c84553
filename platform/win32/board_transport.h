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

}  // namespace win32
