#include "platform/win32/lock.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace win32 {

namespace {
#ifndef NDEBUG
// Locks the current thread holds, in the order taken (re-entries not repeated).
thread_local std::vector<const CriticalSection*> t_held;

void CheckOrder(const CriticalSection& taking) {
  for (const CriticalSection* held : t_held) {
    if (held == &taking) return;  // re-entry
  }
  for (const CriticalSection* held : t_held) {
    if (static_cast<int>(held->Rank()) >= static_cast<int>(taking.Rank())) {
      std::fprintf(stderr, "lock order violated: %s (rank %d) taken while holding %s (rank %d)\n",
                   taking.Name(), static_cast<int>(taking.Rank()), held->Name(),
                   static_cast<int>(held->Rank()));
      std::abort();
    }
  }
}

void NoteTaken(const CriticalSection& cs) { t_held.push_back(&cs); }
void NoteReleased(const CriticalSection& cs) {
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (*it == &cs) {
      t_held.erase(std::next(it).base());
      return;
    }
  }
}
#endif
}  // namespace

CriticalSection::CriticalSection(const char* name, LockRank rank) : name_(name), rank_(rank) {}
CriticalSection::~CriticalSection() = default;

void CriticalSection::Enter() {
  const bool reentry = HeldByCurrentThread();
#ifndef NDEBUG
  if (!reentry) CheckOrder(*this);
#endif
  mutex_.lock();
  if (!reentry) {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#ifndef NDEBUG
    NoteTaken(*this);
#endif
  }
  ++depth_;
}

bool CriticalSection::TryEnter() {
  const bool reentry = HeldByCurrentThread();
  if (!mutex_.try_lock()) return false;
  if (!reentry) {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#ifndef NDEBUG
    NoteTaken(*this);
#endif
  }
  ++depth_;
  return true;
}

void CriticalSection::Leave() {
#ifndef NDEBUG
  if (!HeldByCurrentThread()) {
    std::fprintf(stderr, "lock %s left by a thread that does not hold it\n", name_);
    std::abort();
  }
#endif
  if (--depth_ != 0) {
    mutex_.unlock();
    return;
  }
  owner_.store(std::thread::id{}, std::memory_order_relaxed);
#ifndef NDEBUG
  NoteReleased(*this);
#endif
  mutex_.unlock();
  if (ReleaseHook hook = releaseHook_.load(std::memory_order_acquire)) hook();
}

// Relaxed is enough: only the owning thread stores its own id, and a thread reads its own
// stores in order; another thread can never read its own id from a stale value.
bool CriticalSection::HeldByCurrentThread() const {
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace win32
