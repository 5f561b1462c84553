/*
 * Runs slow requests one at a time on a single background thread, started on demand, and brings
 * each answer back to a parked command. PostNodeRequest queues a Job, RunRequests takes it off and
 * runs it, and Deliver finds the waiter again by its token and completes it. The State mutex
 * guards the queue, the stop flag and the pending count. A poster takes it while holding
 * ExecutiveLock, so the thread never takes ExecutiveLock while holding the mutex.
 */
#include "server/executive/node_requests.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/win32/lock.h"
#include "platform/win32/thread.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int32_t kNodeWaitCode = 1;  // the ETEL wait list's code

struct Job {
  int token = 0;  // the parked task's; 0: nobody waits
  NodeRequest request;
  NodeAnswer answer;
};

// Never destroyed: the thread may still wait on it while the process ends.
struct State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stop = false;
  int pending = 0;  // queued and running
  std::unique_ptr<win32::Thread> thread;
};
State& TheState() {
  static State* state = new State;
  return *state;
}

CommandRecord* WaitingWith(int token) {
  for (int32_t p = 1; CommandRecord* c = CommandPool.ListGetAt(EtelWaitList, p); ++p) {
    if (c->moduleToken == token) return c;
  }
  return nullptr;
}

// The waiter is looked up by token, not kept as a pointer, since its record may have been recycled
// while the request ran.
void Deliver(Job& job, int64_t answer) {
  win32::Guard guard(ExecutiveLock());
  if (job.token == 0) {
    if (job.answer) job.answer(nullptr, answer);
    return;
  }
  CommandRecord* waiter = WaitingWith(job.token);
  if (waiter == nullptr) return;  // ended meanwhile
  waiter->moduleToken = 0;
  if (job.answer) job.answer(waiter, answer);
  CompleteCommand(waiter);
}

void RunRequests() {
  State& s = TheState();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.wake.wait(lock, [&] { return s.stop || !s.jobs.empty(); });
      // Stop wins over queued jobs: they stay in the deque for StopNodeRequests to discard and
      // count off.
      if (s.stop) return;
      job = std::move(s.jobs.front());
      s.jobs.pop_front();
    }
    const int64_t answer = job.request ? job.request() : 0;
    Deliver(job, answer);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted down only after Deliver, so a count of 0 means the answers have run too.
    --s.pending;
  }
}

// Caller holds s.mutex.
bool EnsureThread(State& s) {
  if (s.thread != nullptr && s.thread->IsRunning()) return !s.stop;
  s.thread = std::make_unique<win32::Thread>();
  s.stop = false;
  return s.thread->Start(RunRequests, "node requests");
}

}  // namespace

bool PostNodeRequest(CommandRecord* waiter, NodeRequest request, NodeAnswer answer) {
  State& s = TheState();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Tested before a token is issued, so a failed post leaves the waiter unchanged.
    if (!EnsureThread(s)) {
      LogEvent("Richiesta ai nodi non inviata: il thread delle richieste non parte", 0);
      return false;
    }
    Job job;
    job.token = waiter != nullptr ? IssueModuleToken(waiter) : 0;
    job.request = std::move(request);
    job.answer = std::move(answer);
    s.jobs.push_back(std::move(job));
    ++s.pending;
  }
  s.wake.notify_one();
  // The thread may already be running the job here, but Deliver needs ExecutiveLock, which the
  // caller holds, so it cannot search the list before the waiter is parked.
  if (waiter != nullptr) {
    ArgumentPool.RecycleArgument(ArgumentList, waiter->requestArgument);
    waiter->requestArgument = nullptr;
    waiter->commandCode = kNodeWaitCode;
    // Saved before the move, which changes the owner.
    waiter->returnList = waiter->owner;
    CommandPool.MoveCommand(waiter->owner, EtelWaitList, waiter);
  }
  return true;
}

bool StopNodeRequests(uint32_t limitMs) {
  State& s = TheState();
  win32::Thread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.thread == nullptr) return true;
    s.stop = true;
    thread = s.thread.get();
  }
  s.wake.notify_all();
  // Joined without the mutex, which the thread needs to see the stop and to finish its job.
  if (!thread->Join(limitMs)) return false;
  std::lock_guard<std::mutex> lock(s.mutex);
  // With three posted and one finished, pending is 2 and two jobs remain queued, which gives 0.
  s.pending -= static_cast<int>(s.jobs.size());
  s.jobs.clear();
  s.thread.reset();
  s.stop = false;
  return true;
}

int PendingNodeRequests() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.pending;
}
