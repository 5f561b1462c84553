#include "server/executive/motion_signal_thread.h"

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/motion_signal_rows.h"
#include "server/records/server_globals.h"

namespace {

void EnterFailureState(MotionSignalControl& control) {
  control.runFlag = 0;
  control.threadHandle = false;
  control.state = kMotionThreadFailedState;
}

// Step 1: the event and, with the main handle, its registration. 0 when none.
win32::HANDLE AttachMotionEvent(bool mainHandle) {
  // Modify access too, so that a stop can wake the thread through the same handle.
  if (!mainHandle) {
    return win32::OpenEvent(win32::SYNCHRONIZE | win32::EVENT_MODIFY_STATE, kDriverMotionEventName);
  }
  const win32::HANDLE event = win32::CreateEvent(false, false, kMotionEventName);
  if (event == 0) return 0;
  VosDrvEventRegistration registration{};
  registration.kind = static_cast<int16_t>(EventKind::Motion);
  registration.event = event;
  (void)CurrentDriverLink().SendEventRegistration(&registration);
  return event;
}

}  // namespace

int MotionSignalThread(MotionSignalControl& control) {
  const bool mainHandle = CurrentDriverLink().HasMainDevice();
  const win32::HANDLE event = AttachMotionEvent(mainHandle);
  if (event == 0) {
    EnterFailureState(control);
    return 1;
  }
  control.event = event;
  while (control.runFlag.load() != 0) {
    // A handle that cannot be waited on would spin: the thread ends as on a stop.
    if (win32::WaitForSingleObject(event, win32::kInfinite) != win32::WaitResult::Object0) break;
    win32::Guard guard(ExecutiveLock());
    if (control.state.load() == kSignalThreadStopState) continue;
    WalkMotionWaitList(MotionWalk::WithQueuedSends);
    ++control.passes;
  }
  if (mainHandle) {
    VosDrvEventRegistration release{};
    release.kind = static_cast<int16_t>(EventKind::Release);
    release.event = 0;
    (void)CurrentDriverLink().SendEventRegistration(&release);
  }
  control.event = 0;
  win32::CloseHandle(event);
  return 1;
}
