/*
 * Runs the executive's background work as a fixed set of threads plus two timers on the main loop,
 * and brings them up and down as a group. A static table gives each worker its name, lock and
 * priority; starting a worker arms its control record, points it at its wake event and launches a
 * thread that dispatches on the worker id. Stopping reverses this: flags first, then a wake, then
 * a bounded join, and only a joined worker's lock is freed. The timed-wait lock and the channels
 * outlast any worker that failed to end. The real-time items are read before the first thread
 * exists.
 */
#include "server/executive/worker_threads.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/win32_api.h"
#include "server/config/element_definitions.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_declarations.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/boot_trace.h"
#include "server/executive/comm_services.h"
#include "server/executive/executive_services.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/motion_signal_thread.h"
#include "server/executive/plc_threads.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/program_limits.h"
#include "server/executive/real_time_items.h"
#include "server/executive/real_time_timer.h"
#include "server/executive/service_signal_thread.h"
#include "server/executive/timed_wait_timer.h"
#include "server/executive/transmit_threads.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"

std::array<RealTimeItem, kRealTimeItemCount> RealTimeItems;

namespace {

// One row of the worker table. Rows are looked up by casting the id to an index, so they must
// stand in the enum's order: PlcSignal is 6 and must be the seventh row. Moving a row to change
// the start order would hand workers each other's name and priority.
struct WorkerInfo {
  WorkerId id;
  const char* name;
  bool ownLock;
  win32::ThreadPriority priority;
};

// The table's order is the start order.
constexpr WorkerInfo kWorkers[kWorkerCount] = {
    {WorkerId::Transmit, "transmit", true, win32::ThreadPriority::Normal},
    {WorkerId::Sound, "sound", false, win32::ThreadPriority::Normal},
    {WorkerId::ProcessStep, "process-step", false, win32::ThreadPriority::Normal},
    {WorkerId::CncMachine, "cnc", true, win32::ThreadPriority::Normal},
    {WorkerId::LatheMachine, "lathe", true, win32::ThreadPriority::Normal},
    {WorkerId::DrillMachine, "drilling", true, win32::ThreadPriority::Normal},
    {WorkerId::PlcSignal, "plc-signal", true, win32::ThreadPriority::Normal},
    {WorkerId::PlcCycle, "plc-cycle", true, win32::ThreadPriority::Normal},
    {WorkerId::PlcInterrupt, "plc-interrupt", true, win32::ThreadPriority::Normal},
    {WorkerId::MotionSignal, "motion-signal", true, win32::ThreadPriority::Highest},
    {WorkerId::ServiceSignal, "service-signal", true, win32::ThreadPriority::Highest},
    {WorkerId::IoWait, "io-wait", true, win32::ThreadPriority::Normal},
    {WorkerId::IoWait2, "io-wait-2", true, win32::ThreadPriority::Normal},
    {WorkerId::LookAhead, "look-ahead", true, win32::ThreadPriority::Normal},
};

// The stop order, after the PLC signal thread and the timers.
constexpr WorkerId kStopOrder[] = {
    WorkerId::Transmit,     WorkerId::Sound,         WorkerId::ProcessStep, WorkerId::CncMachine,
    WorkerId::LatheMachine, WorkerId::DrillMachine,  WorkerId::PlcCycle,    WorkerId::PlcInterrupt,
    WorkerId::MotionSignal, WorkerId::ServiceSignal, WorkerId::IoWait,      WorkerId::IoWait2,
    WorkerId::LookAhead,
};

// The records outlive each run of the threads. A non-null thread member means started and not yet
// joined, which StopWorker and WorkersRunning rely on.
WorkerControl g_workers[kWorkerCount];

WorkerBodies g_defaultBodies;
// Loaded afresh for each pass, so a replacement takes effect at the next pass without a restart.
std::atomic<WorkerBodies*> g_bodies{&g_defaultBodies};
TimerProcedures g_defaultProcedures;
std::atomic<TimerProcedures*> g_procedures{&g_defaultProcedures};
// Made by SetTimers and released only after a stop in which every worker ended.
std::unique_ptr<win32::CriticalSection> g_timedWaitLock;

// The motion- and service-signal workers run their own thread bodies, which make, register
// and release the driver's events themselves.
MotionSignalControl g_motionSignal;
ServiceSignalControl g_serviceSignal;
bool g_timersSet = false;

const WorkerInfo& Info(WorkerId id) { return kWorkers[static_cast<int>(id)]; }

// A thread's own lock is taken before ExecutiveLock; the PLC locks have their own ranks.
constexpr auto kOwnLockRank = static_cast<win32::LockRank>(19);
win32::LockRank OwnLockRank(WorkerId id) {
  switch (id) {
    case WorkerId::PlcSignal:
      return win32::LockRank::PlcSignal;
    case WorkerId::PlcCycle:
      return win32::LockRank::PlcCycle;
    case WorkerId::PlcInterrupt:
      return win32::LockRank::PlcInterrupt;
    default:
      return kOwnLockRank;
  }
}

// The event is auto-reset, so signals that arrive during a pass merge into one further pass. A
// body must therefore handle all the work it finds, not one item per signal.
void WorkerLoop(WorkerId id) {
  WorkerControl& w = Worker(id);
  while (w.runFlag.load() != 0) {
    (void)w.event->Wait(win32::kInfinite);
    // Checked again after the wait because a stop request wakes the thread through the same event;
    // without this a stop would run one more pass.
    if (w.runFlag.load() == 0 || w.state.load() == -1) break;
    g_bodies.load()->RunPass(id);
    ++w.passes;
  }
}

// Runs on the new thread; returning from here ends it and lets the join in StopWorker finish. The
// default branch serves the process-step, machining and look-ahead workers.
void RunWorker(WorkerId id) {
  WorkerControl& w = Worker(id);
  switch (id) {
    case WorkerId::Transmit:
      (void)TransmitThread(w);
      return;
    case WorkerId::Sound:
      (void)PlaySoundThread(w);
      return;
    case WorkerId::PlcSignal:
      (void)PlcSignalThread(w);
      return;
    case WorkerId::PlcCycle:
      (void)PlcCycleThread(w);
      return;
    case WorkerId::PlcInterrupt:
      (void)PlcInterruptThread(w);
      return;
    case WorkerId::MotionSignal:
      (void)MotionSignalThread(g_motionSignal);
      return;
    case WorkerId::ServiceSignal:
      (void)ServiceSignalThread(g_serviceSignal);
      return;
    case WorkerId::IoWait:
      (void)IoWaitThread(w);
      return;
    case WorkerId::IoWait2:
      (void)IoWaitThread2(w);
      return;
    default:
      WorkerLoop(id);
      return;
  }
}

// Asks a worker to leave its loop and wakes it.
void RequestWorkerStop(WorkerId id) {
  WorkerControl& w = Worker(id);
  // Both flags are written before the wake. The other way round, the loop could wake, find itself
  // still running and go back to an endless wait, and the join would time out.
  w.state = -1;
  w.runFlag = 0;
  switch (id) {
    case WorkerId::MotionSignal:
      RequestSignalThreadStop(g_motionSignal);
      return;
    case WorkerId::ServiceSignal:
      RequestSignalThreadStop(g_serviceSignal);
      return;
    // The signal and interrupt threads wait on the driver's events.
    case WorkerId::PlcSignal:
    case WorkerId::PlcCycle:
    case WorkerId::PlcInterrupt:
      RequestPlcThreadStop(id, w);
      return;
    default:
      w.event->Set();
      return;
  }
}

void StartWorker(const WorkerInfo& info) {
  WorkerControl& w = Worker(info.id);
  // A previous stop left the state at -1 and the run flag at 0, so both are re-armed before the
  // thread exists; otherwise the loop would leave at once.
  w.state = 0;
  w.runFlag = 1;
  w.passes = 0;
  if (info.ownLock)
    w.lock = std::make_unique<win32::CriticalSection>(info.name, OwnLockRank(info.id));
  // Only a pointer: the event belongs to WorkerEvent's storage or to another module and is not
  // freed at a stop.
  w.event = &WorkerEvent(info.id);
  if (info.id == WorkerId::ProcessStep) ProcessStepThreadStarting();
  // This body is handed its own record instead of w, so that record has to be armed as well,
  // before the thread starts.
  if (info.id == WorkerId::MotionSignal) {
    g_motionSignal.state = 0;
    g_motionSignal.runFlag = 1;
    g_motionSignal.threadHandle = true;
    g_motionSignal.passes = 0;
  }
  if (info.id == WorkerId::ServiceSignal) {
    g_serviceSignal.state = 0;
    g_serviceSignal.runFlag = 1;
    g_serviceSignal.threadHandle = true;
    g_serviceSignal.passes = 0;
  }
  // Replacing a thread object that is still held would destroy it, so a start must follow a stop
  // that joined the worker.
  w.thread = std::make_unique<win32::Thread>();
  w.thread->SetPriority(info.priority);  // applied as the thread starts
  (void)w.thread->Start([id = info.id] { RunWorker(id); }, info.name);
  BootTrace(std::string("start ") + info.name);
  if (info.priority == win32::ThreadPriority::Highest) {
    BootTrace(std::string("priority ") + info.name + " highest");
  }
}

// Asks the worker to stop and joins it; false when it did not end in time (logged; its
// lock and event stay).
bool StopWorker(WorkerId id) {
  WorkerControl& w = Worker(id);
  // A worker never started or already joined counts as ended, so StopWorkerThreads can follow
  // StopChannelThreads.
  if (!w.thread) return true;
  RequestWorkerStop(id);
  // On a timeout the thread object is kept, so WorkersRunning stays true and a later call asks and
  // joins again.
  if (!w.thread->Join(kWorkerJoinLimitMs)) {
    // The longest name, service-signal, gives 56 characters, well within the buffer.
    char text[96];
    std::snprintf(text, sizeof text, "Il thread %s non e' terminato entro %u ms", Info(id).name,
                  kWorkerJoinLimitMs);
    LogEvent(text, 0);
    return false;
  }
  // The lock goes only after the join, since the thread might still hold it.
  w.thread.reset();
  w.lock.reset();
  BootTrace(std::string("stop ") + Info(id).name);
  return true;
}

void SetTimers() {
  const uint32_t scanMs = static_cast<uint32_t>(Settings().TempoScansioneMs);
  win32::MainLoop* loop = ServerMainLoop();
  // Made even when there is no main loop, so that TimedWaitLock is valid for the workers, which
  // start afterwards in either case.
  g_timedWaitLock = std::make_unique<win32::CriticalSection>("TimedWaitLock", kOwnLockRank);
  if (loop == nullptr) {
    ShowDeviceLinkBox("Timer disponibili esauriti");
    return;
  }
  loop->SetTimer(kTimedWaitTimerId, scanMs, [](uint32_t) {
    if (g_timedWaitLock == nullptr) return;
    // Held for the whole procedure, which keeps out other threads that take the same lock through
    // TimedWaitLock. The real-time tick below runs without it.
    win32::Guard guard(*g_timedWaitLock);
    g_procedures.load()->TimedWaitTimerProc();
  });
  loop->SetTimer(kRealTimeTimerId, kRealTimeTimerPeriodMs,
                 [](uint32_t) { g_procedures.load()->RealTimeTimerProc(); });
  g_timersSet = true;
  BootTrace("timer 9 " + std::to_string(scanMs) + " ms");
  BootTrace("timer 11 " + std::to_string(kRealTimeTimerPeriodMs) + " ms");
}

void KillTimers() {
  win32::MainLoop* loop = ServerMainLoop();
  if (g_timersSet && loop != nullptr) {
    loop->KillTimer(kTimedWaitTimerId);
    loop->KillTimer(kRealTimeTimerId);
  }
  g_timersSet = false;
  BootTrace("timers killed");
}

// Exact, case-sensitive match against real axes and both names of each virtual pair. Table slots
// may be null, and an empty name is refused first so that it cannot match an axis with an empty
// name.
bool NamesAxis(const char* name) {
  if (name[0] == '\0') return false;
  for (const AxisDefinition* axis : AxisTable) {
    if (axis != nullptr && std::strcmp(axis->name, name) == 0) return true;
  }
  for (const VirtualAxisDefinition* pair : VirtualAxesTable) {
    if (pair == nullptr) continue;
    if (std::strcmp(pair->abscissaName, name) == 0 || std::strcmp(pair->ordinateName, name) == 0) {
      return true;
    }
  }
  return false;
}

// Keeps at most 31 bytes and always terminates: a 40-character text loses its last 9.
void CopyBounded(char (&out)[32], const std::string& text) {
  const size_t n = text.size() < sizeof out - 1 ? text.size() : sizeof out - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

void WorkerBodies::RunPass(WorkerId id) {
  if (id == WorkerId::ProcessStep) RunProcessStepPass();
}

// The leading :: selects the free function; without it the method would call itself for ever.
void TimerProcedures::TimedWaitTimerProc() { ::TimedWaitTimerProc(); }
void TimerProcedures::RealTimeTimerProc() { ::RealTimeTimerProc(); }

const char* WorkerName(WorkerId id) { return Info(id).name; }
WorkerControl& Worker(WorkerId id) { return g_workers[static_cast<int>(id)]; }

// The own events are function statics, so pointers to them stay valid across restarts. The named
// cases return events shared with other modules, which can then wake the worker without knowing
// its record.
win32::Event& WorkerEvent(WorkerId id) {
  static win32::Event own[kWorkerCount] = {
      {false, false}, {false, false}, {false, false}, {false, false}, {false, false},
      {false, false}, {false, false}, {false, false}, {false, false}, {false, false},
      {false, false}, {false, false}, {false, false}, {false, false}};
  WorkerEvents& shared = WorkerThreadEvents();
  switch (id) {
    case WorkerId::Transmit:
      return TransmitEvent();
    case WorkerId::ProcessStep:
      return shared.processStep;
    case WorkerId::CncMachine:
      return shared.cncHead;
    case WorkerId::LatheMachine:
      return shared.latheHead;
    case WorkerId::DrillMachine:
      return shared.drillHead;
    case WorkerId::LookAhead:
      return shared.lookAhead;
    default:
      return own[static_cast<int>(id)];
  }
}

// Only the pointer is stored, so the object must outlive any pass that may still be using it.
void SetWorkerBodies(WorkerBodies* bodies) {
  g_bodies.store(bodies != nullptr ? bodies : &g_defaultBodies);
}
void SetTimerProcedures(TimerProcedures* procedures) {
  g_procedures.store(procedures != nullptr ? procedures : &g_defaultProcedures);
}

win32::CriticalSection* TimedWaitLock() { return g_timedWaitLock.get(); }

void ReadRealTimeItems() {
  const std::string& vosbl = Paths().FileVosbl;
  // The file's keys count from 1 and the array from 0: iTipoCosa1 fills RealTimeItems[0].
  for (int n = 1; n <= kRealTimeItemCount; ++n) {
    RealTimeItem& item = RealTimeItems[n - 1];
    item = RealTimeItem{};
    const std::string suffix = std::to_string(n);
    item.kind = ReadSettingInt16(vosbl, "DatiRealTime", "iTipoCosa" + suffix, "0");
    item.index = ReadSettingInt16(vosbl, "DatiRealTime", "iValoreCosa" + suffix, "0");
    item.lastValue = ReadSettingDouble(vosbl, "DatiRealTime", "dValorePrecedente" + suffix, "0");
    CopyBounded(item.name, ReadSetting(vosbl, "DatiRealTime", "sNomeCosa" + suffix, "", 64));
    CopyBounded(item.lastText,
                ReadSetting(vosbl, "DatiRealTime", "sValorePrecedente" + suffix, "", 64));
    CopyBounded(item.label, ReadSetting(vosbl, "DatiRealTime", "sFincatura" + suffix, "", 64));
    // Kinds 3 to 5 refer to an axis by name. With kind 4 and name X, a known axis X replaces the
    // label with "X:"; an unknown one sets the kind to 0. Other kinds keep the label from the
    // file.
    if (item.kind >= 3 && item.kind <= 5) {
      if (NamesAxis(item.name)) {
        CopyBounded(item.label, std::string(item.name) + ":");
      } else {
        item.kind = 0;  // off; the texts stay
      }
    }
  }
}

void StartWorkerThreads(void* parameter) {
  (void)parameter;  // the server passes null; no body uses it
  ResetRealTimeDisplays();
  ReadRealTimeItems();
  ReadProgramLimits();
  {
    win32::Guard guard(ExecutiveLock());
    DeleteAllChannels();
  }
  // Comes before the workers so that the timed-wait lock exists when the first of them runs.
  SetTimers();
  for (const WorkerInfo& info : kWorkers) StartWorker(info);
  StartCommServices();
}

bool StopChannelThreads() {
  bool allEnded = true;
  for (WorkerId id : {WorkerId::ProcessStep, WorkerId::CncMachine, WorkerId::LatheMachine,
                      WorkerId::DrillMachine, WorkerId::MotionSignal, WorkerId::LookAhead}) {
    // StopWorker stands on the left of && so that it runs even after an earlier failure; swapped,
    // one stuck worker would leave the rest unasked.
    allEnded = StopWorker(id) && allEnded;
  }
  return allEnded;
}

// Joins run one after another, so with 60000 ms each the fourteen workers can take up to 14
// minutes in the worst case.
bool StopWorkerThreads() {
  StopCommServices();
  bool allEnded = StopWorker(WorkerId::PlcSignal);
  KillTimers();
  for (WorkerId id : kStopOrder) allEnded = StopWorker(id) && allEnded;
  // A worker that is still running may use the lock or a channel, so after any failure both are
  // left in place.
  if (allEnded) {
    g_timedWaitLock.reset();
    win32::Guard guard(ExecutiveLock());
    DeleteAllChannels();
  }
  return allEnded;
}

const SignalThreadControl& MotionSignalState() { return g_motionSignal; }

bool SignalMotionEvent() {
  // Loaded once, so the handle tested is the handle set even if the motion-signal thread changes
  // the record in between.
  const win32::HANDLE event = g_motionSignal.event.load();
  return event != 0 && win32::SetEvent(event);
}

bool WorkersRunning() {
  for (const WorkerControl& w : g_workers) {
    if (w.thread != nullptr) return true;
  }
  return false;
}
