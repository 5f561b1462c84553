/*
 * Turns an eventfd into a wake-up flag; when its creation failed, Signal does nothing.
 */
#include "platform/win32/wake_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace win32 {

WakeSignal::WakeSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) (void)close(fd_);
}

void WakeSignal::Signal() {
  if (fd_ < 0) return;
  // An eventfd rejects writes shorter than 8 bytes.
  const uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

}  // namespace win32
