#pragma once
// The signal that ends a channel thread's waits: an eventfd that its polls watch.

namespace win32 {

// An eventfd that a thread's waits watch; once signalled it stays signalled.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Signal();
  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace win32
