#pragma once
// The executive's fourteen worker threads and the main thread's two thread timers.
//
// The transmit, sound, PLC, motion-signal, service-signal and I/O-wait workers run their
// own thread bodies (their headers say how each waits and stops). The others are one loop:
// wait for the event; leave when the run flag is clear or the state word is -1; else run one
// pass of the body (WorkerBodies: the process-step thread's runs the automation tasks; the
// machining and look-ahead workers do nothing yet). Timers 9 (TempoScansione) and 11
// (100 ms) run the timer procedures of TimerProcedures on the main loop.
//
// Start: the table's order. Stop: PLC signal; timers; transmit ... PLC cycle; PLC
// interrupt; motion and service signal; I/O waits and look-ahead. Every worker is joined
// (each within 60000 ms of the Clock) before anything it may use is released.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "platform/win32/thread.h"

enum class WorkerId : int {
  Transmit = 0,
  Sound,
  ProcessStep,
  CncMachine,
  LatheMachine,
  DrillMachine,
  PlcSignal,
  PlcCycle,
  PlcInterrupt,
  MotionSignal,
  ServiceSignal,
  IoWait,
  IoWait2,
  LookAhead,
};
constexpr int kWorkerCount = 14;

const char* WorkerName(WorkerId id);

// One set of thread controls.
struct WorkerControl {
  std::atomic<uint8_t> runFlag{0};               // the thread loops while non-zero
  std::atomic<int16_t> state{0};                 // 0 running; -1 asks the thread to stop
  win32::Event* event = nullptr;                 // wakes the thread (auto-reset)
  std::unique_ptr<win32::CriticalSection> lock;  // the thread's own lock, when it has one
  std::unique_ptr<win32::Thread> thread;         // made anew at each start
  std::atomic<int> passes{0};                    // passes of the body run (tests)
};

WorkerControl& Worker(WorkerId id);
// The event that wakes a worker (not the motion-signal thread's: it holds the driver's
// motion event, see SignalMotionEvent).
win32::Event& WorkerEvent(WorkerId id);

struct SignalThreadControl;
// The motion-signal thread's record (its passes are the walks it ran).
const SignalThreadControl& MotionSignalState();
// Sets the motion event the motion-signal thread waits on; false when it holds none.
bool SignalMotionEvent();

// One pass of a worker's body, run when its event woke it and it was not asked to stop.
class WorkerBodies {
 public:
  virtual ~WorkerBodies() = default;
  virtual void RunPass(WorkerId id);
};
void SetWorkerBodies(WorkerBodies* bodies);  // nullptr restores the default

// The procedures of the two thread timers (on the main loop).
class TimerProcedures {
 public:
  virtual ~TimerProcedures() = default;
  virtual void TimedWaitTimerProc();  // default: the timed-wait timer (timed_wait_timer.h)
  virtual void RealTimeTimerProc();   // default: the real-time tick (real_time_timer.h)
};
void SetTimerProcedures(TimerProcedures* procedures);  // nullptr restores the defaults

constexpr uint32_t kTimedWaitTimerId = 9;
constexpr uint32_t kRealTimeTimerId = 11;
constexpr uint32_t kRealTimeTimerPeriodMs = 100;
constexpr uint32_t kWorkerJoinLimitMs = 60000;

// The watched real-time items of vosbl.ini, section DatiRealTime.
constexpr int kRealTimeItemCount = 6;
struct RealTimeItem {
  int16_t kind = 0;        // item kind; 0 off
  int16_t index = 0;       // item index
  double lastValue = 0.0;  // last value
  char name[32] = {};      // item name
  char lastText[32] = {};  // last value as text
  char label[32] = {};     // label
};
extern std::array<RealTimeItem, kRealTimeItemCount> RealTimeItems;
void ReadRealTimeItems();

// The timed-wait timer's own lock (exists from the start to the stop of the workers).
win32::CriticalSection* TimedWaitLock();

void StartWorkerThreads(void* parameter);
// True when every worker ended within its bound; false: a worker still runs (logged) and
// nothing it may use may be released.
bool StopWorkerThreads();
// The threads that read the heads' channels and the motion-wait list (process step, the
// head block threads, the motion signal, the look-ahead), stopped and joined: the shutdown's
// first step, before the stop of the machine frees any channel. The same answer as
// StopWorkerThreads; StopWorkerThreads later passes over the ones already joined.
bool StopChannelThreads();
bool WorkersRunning();  // any worker started and not joined
