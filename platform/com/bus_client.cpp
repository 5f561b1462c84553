/*
 * Carries a client's calls to an IVelomarch object over the session bus and brings the server's
 * events back to the client's sinks. Create connects, listens for signals, starts the event loop
 * and then has the server's factory make the object; the interface methods hand their arguments to
 * Call. A signal reaches DispatchEvent on the loop's thread, is decoded there and queued in
 * WaitingEvents, and an executor job delivers it later. Sinks are kept under the cookie that
 * Advise received and are guarded by sinksMutex_. The destructor releases the object first, then
 * stops the loop, then drops the signal watch.
 */
#include "platform/com/bus_client.h"

#include <charconv>
#include <chrono>
#include <cstring>

namespace com::bus {

// --- executor -----------------------------------------------------------------------

SerialExecutor::SerialExecutor() {
  // The worker takes one piece of work at a time from the front, so work runs in the order it was
  // posted and no two pieces overlap. Work must not throw: an exception would leave the thread
  // function and end the program.
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The condition is tested before sleeping, so work posted before the thread got here is
      // found without a notification.
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means that stopping_ is set. While work is left the loop goes on, so
      // what was posted before the destructor still runs: with two pieces queued at that moment,
      // both are run and the third pass returns.
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // Work runs unlocked, because it may itself call Post, which takes the same mutex.
      lock.unlock();
      work();
      work = nullptr;  // the last reference to a sink may go here: never under the lock
      lock.lock();
    }
  });
}

// Blocks until the queued work is done. It must not run on the executor's own thread, since a
// thread cannot join itself.
SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that the worker cannot test the old value and then fall asleep after
    // the notification has passed.
    stopping_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

// Returns without waiting for the work. It may be called from different threads, and also from
// work that is running.
void SerialExecutor::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
}

// --- waiting events -------------------------------------------------------------------

namespace {
// True while an event runs on this thread. There is one flag per thread, not per WaitingEvents, so
// an event of one queue also holds back RunAllOnTheirThread of another queue on that thread.
thread_local bool t_inEvent = false;
}

// Only queues the event. DispatchEvent posts one RunOldest job after each push, so no event is
// left without a job to run it.
void WaitingEvents::Push(std::function<void()> event) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(event));
}

// Runs whichever event is oldest, not one tied to the job. With A and B waiting and two jobs
// posted, a RunAllOnTheirThread on the delivering thread runs A and then B, and both jobs later
// find the queue empty.
void WaitingEvents::RunOldest() {
  std::function<void()> event;
  {
    std::lock_guard lock(mutex_);
    // Noted even when nothing is waiting: this is how RunAllOnTheirThread learns on which thread
    // the events are delivered. The latest thread counts.
    thread_ = std::this_thread::get_id();
    if (waiting_.empty()) return;  // a call on this thread ran it already
    // Taken out of the queue before it runs, so that a nested or parallel RunOldest gets the next
    // event and not this one again.
    event = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // RunOldest can be entered again from inside an event, for instance when a sink lets its thread
  // process further jobs. Only the outermost entry clears the flag; if the inner one did, the rest
  // of the outer event would run as though no event were in progress.
  const bool outer = !t_inEvent;
  t_inEvent = true;
  event();
  event = nullptr;  // the last reference to a sink may go here: never under the lock
  if (outer) t_inEvent = false;
}

// Delivers what is waiting at once, oldest first, when the caller is on the thread the events run
// on; on another thread it does nothing. Events pushed meanwhile are delivered too, because the
// queue is looked at again after each one.
void WaitingEvents::RunAllOnTheirThread() {
  // A call made from inside a sink must not start the next event before the current one has
  // returned.
  if (t_inEvent) return;
  for (;;) {
    {
      // Held just for the look at the queue: RunOldest takes the same mutex and would block on it.
      std::lock_guard lock(mutex_);
      if (waiting_.empty() || thread_ != std::this_thread::get_id()) return;
    }
    RunOldest();
  }
}

// --- errors -------------------------------------------------------------------------

HRESULT MapBusError(const sdbus::Error& error) {
  // The error's name alone decides; its message text is not looked at.
  const std::string& name = error.getName();
  // A server that the bus cannot find or start is reported as an unregistered class. The rfind
  // limited to position 0 is a starts-with test, so org.freedesktop.DBus.Error.Spawn.ExecFailed
  // matches along with the other names below Spawn.
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) {
    return REGDB_E_CLASSNOTREG;
  }
  if (name == kInvalidArgs) return E_INVALIDARG;
  if (name == kNoMemory) return E_OUTOFMEMORY;
  if (name == kBusy) return RPC_E_SERVERCALL_RETRYLATER;
  // Names without a case above end here, a time-out (NoReply) as well as a lost connection, so
  // this result does not prove that the server is gone.
  return RPC_E_DISCONNECTED;
}

// --- events -------------------------------------------------------------------------

namespace {

using EventDecoder =
    std::function<std::function<void()>(sdbus::Message&, std::shared_ptr<_IVelomarchEventi>)>;

// Builds the decoder for one event from a pointer to the sink's member. The argument types are
// deduced from that member, so the interface declaration fixes what is read from the message.
// Decoding has two stages: the decoder reads the values, and the function it returns makes the
// call later.
template <typename... Args>
EventDecoder MakeDecoder(HRESULT (_IVelomarchEventi::*member)(Args...)) {
  return [member](sdbus::Message& message, std::shared_ptr<_IVelomarchEventi> sink) {
    auto values = std::make_shared<StorageTuple<Args...>>();
    // Read now, while the message is being handled, because the sink is called later and on the
    // executor. An sdbus::Error from here is caught in DispatchEvent, before anything has been
    // queued.
    ReadArguments<Args...>(message, *values);
    // The function holds its own references to the sink and the values, so it can still run after
    // the message has gone or the sink has been unadvised. What the sink returns is dropped.
    return std::function<void()>([sink, member, values] { InvokeMember(*sink, member, *values); });
  };
}

const std::map<std::string, EventDecoder>& EventDecoders() {
  // Built once, at the first lookup, even when several threads arrive together, and not changed
  // afterwards. The loop threads of several connections can therefore search it without a lock.
  static const std::map<std::string, EventDecoder> decoders = [] {
    std::map<std::string, EventDecoder> table;
    // The included table calls Bind by this name, so the lambda cannot be renamed on its own. The
    // name given there is the signal's member name that DispatchEvent looks up; emplace would keep
    // the first entry if a name came twice.
    const auto Bind = [&](auto member, const char* name, const char* /*arguments*/) {
      table.emplace(name, MakeDecoder(member));
    };
#include "platform/com/velomarch_event_table.inc"
    return table;
  }();
  return decoders;
}

// The cookie of a sink path, -1 for any other path.
int64_t CookieOfPath(const std::string& path) {
  const size_t prefix = std::strlen(kSinkPathPrefix);
  // The path must be longer than the prefix: a bare prefix carries no cookie.
  if (path.size() <= prefix || path.compare(0, prefix, kSinkPathPrefix) != 0) return -1;
  // Parsed as 32 bits but returned as 64, so that the largest cookie, 4294967295, stays distinct
  // from -1. The next number, 4294967296, does not fit and from_chars reports an error.
  uint32_t cookie = 0;
  const char* begin = path.data() + prefix;
  const char* end = path.data() + path.size();
  const auto [ptr, ec] = std::from_chars(begin, end, cookie);
  // The digits must reach the end of the path. After the prefix, "12" gives 12, while "12x" and
  // "12/3" stop early and "-5" does not start with a digit; these give -1.
  if (ec != std::errc() || ptr != end) return -1;
  return cookie;
}

// --- activation -------------------------------------------------------------------
//
// A server that has begun to end answers CreateInstance with kServerEnding; the connection
// that owns the name then gives it up, and the next CreateInstance reaches whoever owns it
// next, or makes the bus start a fresh server from its service file. A server that left
// the bus with the call unanswered (NoReply, and nobody owns the name) is asked again at
// once; a NoReply from a server still there is a time-out, and is not.

constexpr auto kEndingServerWait = std::chrono::seconds(15);
constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";
// Counts the first try, so the third failure goes to the caller. With a server that keeps ending
// there are at most two waits of kEndingServerWait, 30 seconds together, besides the time the
// calls take.
constexpr int kActivationAttempts = 3;

// The unique name owning name, "" when none does.
std::string NameOwner(sdbus::IConnection& connection, const std::string& name) {
  try {
    // The question goes to the bus itself, not to the service, so asking does not start a server.
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string owner;
    bus->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owner);
    return owner;
  } catch (const sdbus::Error&) {
    // The usual case is that the name has no owner, but other bus errors read the same way.
    // WaitForOwnerToLeave then takes the owner as gone.
    return "";
  }
}

// Waits, at most bound, until owner no longer owns name; the connection's event loop must
// run. false when the bound passed.
bool WaitForOwnerToLeave(sdbus::IConnection& connection, const std::string& name,
                         const std::string& owner, std::chrono::milliseconds bound) {
  // Shared by this function and the signal handler, which runs on the loop's thread. The handler
  // holds its own reference, so the state outlives this function if the handler is still busy when
  // the bound passes.
  struct Left {
    std::mutex mutex;
    std::condition_variable changed;
    bool left = false;
  };
  auto state = std::make_shared<Left>();
  // Watched before the owner is asked for, so that its leaving cannot slip between the two.
  sdbus::Slot watch = connection.addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" +
          name + "'",
      [state, owner](sdbus::Message& message) {
        std::string changedName, oldOwner, newOwner;
        try {
          message >> changedName >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
          // A signal that does not have the three texts is ignored, and the wait goes on.
          return;
        }
        // Only the watched owner's departure counts. With owner ":1.5", a change from ":1.5" to
        // nobody or to ":1.9" ends the wait, while one from nobody to ":1.9" does not.
        if (oldOwner != owner) return;
        {
          // The flag changes under the mutex, so that the waiter cannot miss it between testing
          // the flag and going to sleep.
          std::lock_guard lock(state->mutex);
          state->left = true;
        }
        state->changed.notify_all();
      });
  // Covers an owner that left before the watch was in place: its signal will not come again, and
  // without this check the wait would last the whole bound.
  if (NameOwner(connection, name) != owner) return true;
  std::unique_lock lock(state->mutex);
  // The result is the flag's value at the end, so a departure noticed just as the bound passes
  // still gives true.
  return state->changed.wait_for(lock, bound, [&] { return state->left; });
}

// CreateInstance on the server that owns serviceName, past a server that is ending.
std::string CreateServerObject(sdbus::IConnection& connection, sdbus::IProxy& factory,
                               const std::string& serviceName) {
  // The loop has no condition of its own: it ends by the return or by a throw, on the third
  // attempt at the latest.
  for (int attempt = 1;; ++attempt) {
    try {
      sdbus::ObjectPath path;
      factory.callMethod("CreateInstance").onInterface(kFactoryInterface).storeResultsTo(path);
      return path;
    } catch (const sdbus::Error& error) {
      if (attempt == kActivationAttempts) throw;
      // Needed by both cases below: for an ending server it says whom to wait for, and for a
      // NoReply it says whether a server is still there.
      const std::string owner = NameOwner(connection, serviceName);
      if (error.getName() == kServerEnding) {
        // Asked again either way: past the bound the name may have changed hands unseen.
        if (!owner.empty())
          (void)WaitForOwnerToLeave(connection, serviceName, owner, kEndingServerWait);
      } else if (error.getName() != kNoReply || !owner.empty()) {
        // Reached by an unrelated error, and by a NoReply while the name has an owner, say ":1.7".
        // A NoReply with an empty owner takes neither branch, and the next attempt follows without
        // a wait.
        throw;
      }
    }
  }
}

}  // namespace

bool WaitForEventLoop(sdbus::IConnection& connection, std::chrono::milliseconds bound) {
  // Held through a shared pointer by both the waiting caller and the reply handler on the loop's
  // thread, so neither depends on the other still being there.
  struct Answered {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
  };
  auto state = std::make_shared<Answered>();
  try {
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // GetId takes no arguments and changes nothing; it is called just to have a reply on its way.
    auto ping = bus->createMethodCall("org.freedesktop.DBus", "GetId");
    // An asynchronous reply is only ever handed over by the loop.
    bus->callMethod(ping, [state](sdbus::MethodReply&, const sdbus::Error*) {
      {
        std::lock_guard lock(state->mutex);
        // An error reply counts as well: the loop has handed it over, and that is the question
        // here. The id itself is not read.
        state->answered = true;
      }
      state->changed.notify_all();
    });
    // Declared after the proxy and therefore released before the proxy is destroyed, so a handler
    // that needs the mutex is not held up at that point. The reply may already have come by now;
    // the predicate then ends the wait at once.
    std::unique_lock lock(state->mutex);
    // The proxy goes after the wait: its end cancels a reply still to come.
    return state->changed.wait_for(lock, bound, [&] { return state->answered; });
  } catch (const sdbus::Error&) {
    // false means that the loop is not confirmed, be it for a bus error or for a passed bound.
    // Create goes on in either case.
    return false;
  }
}

void BusVelomarchProxy::ListenForEvents() {
  // The rule selects by interface alone; DispatchEvent sorts the signals by path and member name.
  // The handler captures this, so it must not run once the proxy is being taken apart, which the
  // destructor sees to.
  eventWatch_ =
      connection_->addMatch(std::string("type='signal',interface='") + kEventInterface + "'",
                            [this](sdbus::Message& message) { DispatchEvent(message); });
}

// Runs on the connection's event loop, so it must stay short: it finds the sink, decodes the
// arguments and queues the call, but does not call the sink itself. Signals with a foreign path,
// an unknown cookie or an unknown name are dropped silently.
void BusVelomarchProxy::DispatchEvent(sdbus::Message& message) {
  const int64_t cookie = CookieOfPath(message.getPath());
  if (cookie < 0) return;
  std::shared_ptr<_IVelomarchEventi> sink;
  {
    std::lock_guard lock(sinksMutex_);
    auto it = sinks_.find(static_cast<uint32_t>(cookie));
    if (it == sinks_.end()) return;
    // The copy keeps the sink alive once the lock is gone, even if Unadvise or Release removes the
    // entry meanwhile. An event that got this far is therefore still delivered after Unadvise.
    sink = it->second;
  }
  auto decoder = EventDecoders().find(message.getMemberName());
  if (decoder == EventDecoders().end()) return;
  try {
    // Pushed before the job is posted, so that the job finds the event. If decoding throws,
    // neither happens, and events and jobs stay matched.
    events_->Push(decoder->second(message, sink));
    // The job holds events_ itself and not the proxy, so it can still run after the proxy has been
    // destroyed.
    executor_([events = events_] { events->RunOldest(); });
  } catch (const sdbus::Error&) {
    // A malformed event is dropped; the ones after it still arrive.
  }
}

// --- object -------------------------------------------------------------------------

HRESULT BusVelomarchProxy::Create(std::shared_ptr<BusVelomarchProxy>* out, Executor executor,
                                  const std::string& serviceName) {
  // The order of the steps below matters: signals are watched before the loop starts, and the loop
  // serves before the first call to the server. out must not be null; it is emptied first and
  // filled at the very end, so a failure leaves it empty.
  out->reset();
  std::shared_ptr<BusVelomarchProxy> proxy(new BusVelomarchProxy());
  try {
    proxy->connection_ = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error&) {
    return REGDB_E_CLASSNOTREG;
  }
  // The executor decides on which thread sinks are called. A caller that needs them on its own
  // thread supplies one; otherwise the proxy gets a SerialExecutor with a thread of its own.
  if (executor) {
    proxy->executor_ = std::move(executor);
  } else {
    proxy->ownExecutor_ = std::make_unique<SerialExecutor>();
    proxy->executor_ = proxy->ownExecutor_->AsExecutor();
  }
  // Watched before any object exists, so that its earliest events already have a handler.
  proxy->ListenForEvents();
  proxy->connection_->enterEventLoopAsync();
  // A call made before the loop runs is made on the caller's thread, and the events that
  // came ahead of its reply would reach the sinks behind it: no call until the loop serves.
  (void)WaitForEventLoop(*proxy->connection_, kEventLoopStartBound);
  try {
    // Both proxies use the one connection, so replies and events come through the same loop.
    proxy->factoryProxy_ = sdbus::createProxy(*proxy->connection_, serviceName, kFactoryPath);
    proxy->objectPath_ =
        CreateServerObject(*proxy->connection_, *proxy->factoryProxy_, serviceName);
    proxy->objectProxy_ = sdbus::createProxy(*proxy->connection_, serviceName, proxy->objectPath_);
  } catch (const sdbus::Error& error) {
    // Creation failed, so the destructor's Release is to return at once instead of making a bus
    // call with proxies that may not have been set.
    proxy->released_ = true;
    return MapBusError(error);
  }
  *out = std::move(proxy);
  return S_OK;
}

// Release comes first, while the loop still runs. Ending the loop then ensures that DispatchEvent
// is no longer running when the watch and the members it uses go away.
BusVelomarchProxy::~BusVelomarchProxy() {
  Release();
  connection_->leaveEventLoop();
  eventWatch_.reset();
}

// A repeated call does nothing and returns S_OK, whatever the first one returned. The destructor
// relies on this after an explicit Release.
HRESULT BusVelomarchProxy::Release() {
  if (released_) return S_OK;
  // Set before the bus call, so a failed release is not tried again, not even by the destructor.
  released_ = true;
  // The sinks are moved out under the lock and dropped after it. A sink's destructor is the
  // client's code and may call back into this proxy, for instance Unadvise, which takes
  // sinksMutex_.
  std::map<uint32_t, std::shared_ptr<_IVelomarchEventi>> sinks;
  {
    std::lock_guard lock(sinksMutex_);
    sinks.swap(sinks_);  // the server unadvises them with the object
  }
  // Drops the proxy's references. Events already decoded hold their own and can still arrive.
  sinks.clear();
  try {
    int32_t hr = 0;
    factoryProxy_->callMethod("Release")
        .onInterface(kFactoryInterface)
        .withArguments(sdbus::ObjectPath(objectPath_))
        .storeResultsTo(hr);
    // The server's own result; an HRESULT from MapBusError means that the call itself failed.
    return FromInt(hr);
  } catch (const sdbus::Error& error) {
    return MapBusError(error);
  }
}

// Keeps the sink on this side, under the number the server assigns; the sink itself does not go
// over the bus. The server addresses an event to a path that ends in that number, and CookieOfPath
// reads it back.
HRESULT BusVelomarchProxy::Advise(const std::shared_ptr<IUnknown>& sink, uint32_t* cookie) {
  // cookie may be null. Otherwise it is 0 after the early returns below and after a bus error.
  if (cookie) *cookie = 0;
  // The sink is asked here, before the call: the server never calls a client to advise.
  auto events = sink ? QueryAs<_IVelomarchEventi>(*sink, IID__IVelomarchEventi) : nullptr;
  // A null sink gives E_POINTER, and one without the event interface gives E_NOINTERFACE; neither
  // causes a bus call.
  if (!events) return sink ? E_NOINTERFACE : E_POINTER;
  try {
    int32_t hr = 0;
    uint32_t slot = 0;
    objectProxy_->callMethod("Advise")
        .onInterface(kConnectionPointInterface)
        .storeResultsTo(hr, slot);
    if (cookie) *cookie = slot;
    // Exactly S_OK is required: with another result, even a success code, the sink is not stored
    // and gets no events.
    if (FromInt(hr) == S_OK) {
      std::lock_guard lock(sinksMutex_);
      // A number the server has given out again replaces the older entry.
      sinks_[slot] = std::move(events);
    }
    return FromInt(hr);
  } catch (const sdbus::Error& error) {
    return MapBusError(error);
  }
}

// The server is asked first. If it refuses or the bus call fails, the sink stays registered here
// and goes on receiving events.
HRESULT BusVelomarchProxy::Unadvise(uint32_t cookie) {
  try {
    int32_t hr = 0;
    objectProxy_->callMethod("Unadvise")
        .onInterface(kConnectionPointInterface)
        .withArguments(cookie)
        .storeResultsTo(hr);
    if (FromInt(hr) == S_OK) {
      std::lock_guard lock(sinksMutex_);
      // A cookie that is not in the map is no error here; the server's result is returned all the
      // same.
      sinks_.erase(cookie);
    }
    return FromInt(hr);
  } catch (const sdbus::Error& error) {
    return MapBusError(error);
  }
}

// --- the 69 methods -----------------------------------------------------------------

HRESULT BusVelomarchProxy::Test(short iTestNumber) {
  // The interface methods share one form: the member pointer, the same name as text, a flag, then
  // the arguments in declared order. The compiler checks neither that the text matches the member
  // nor that two neighbouring arguments of one type are in the right order, so compare both by eye
  // when adding or changing a method. The flag is false in methods without iCookie; in those with
  // it, the flag is true exactly when iCookie equals kCookieWait.
  return Call(&IVelomarch::Test, "Test", false, iTestNumber);
}

// There is no piError here, nor in Test, GetSystemStatus, SystemCommand and the reference frame
// methods. For these the HRESULT is the error report.
HRESULT BusVelomarchProxy::GetInformations(int* piStatus, int* piNumberSampleError,
                                           double* pdTimeSample, double* pdTimeUsed) {
  return Call(&IVelomarch::GetInformations, "GetInformations", false, piStatus, piNumberSampleError,
              pdTimeSample, pdTimeUsed);
}

HRESULT BusVelomarchProxy::GetSystemStatus(int* piStatus) {
  return Call(&IVelomarch::GetSystemStatus, "GetSystemStatus", false, piStatus);
}

HRESULT BusVelomarchProxy::SystemCommand(int iCommand) {
  return Call(&IVelomarch::SystemCommand, "SystemCommand", false, iCommand);
}

// iKindName, the name and the number are passed on together. Nothing here chooses between name and
// number or checks that they agree; the same holds for the other axis and IO methods.
HRESULT BusVelomarchProxy::ReadAxisRegister(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                            int iKindRegister, double* pdValue, int* piError) {
  return Call(&IVelomarch::ReadAxisRegister, "ReadAxisRegister", false, iKindName, sAxisName,
              iNumberAxis, iKindRegister, pdValue, piError);
}

HRESULT BusVelomarchProxy::WriteAxisRegister(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                             int iKindRegister, int iMode, double dValue,
                                             int* piError) {
  return Call(&IVelomarch::WriteAxisRegister, "WriteAxisRegister", false, iKindName, sAxisName,
              iNumberAxis, iKindRegister, iMode, dValue, piError);
}

// The four register kinds are passed on whatever iNumberRegister says: with iNumberRegister 2,
// iKindRegister3 and iKindRegister4 still go along.
HRESULT BusVelomarchProxy::StartAxisBuffer(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                           int iNumberRegister, int iKindRegister1,
                                           int iKindRegister2, int iKindRegister3,
                                           int iKindRegister4, int* piError) {
  return Call(&IVelomarch::StartAxisBuffer, "StartAxisBuffer", false, iKindName, sAxisName,
              iNumberAxis, iNumberRegister, iKindRegister1, iKindRegister2, iKindRegister3,
              iKindRegister4, piError);
}

HRESULT BusVelomarchProxy::ReadAxesBuffer(VARIANT* pVar, int* piNumberElements, int* piError) {
  return Call(&IVelomarch::ReadAxesBuffer, "ReadAxesBuffer", false, pVar, piNumberElements,
              piError);
}

HRESULT BusVelomarchProxy::StopAxisBuffer(int* piError) {
  return Call(&IVelomarch::StopAxisBuffer, "StopAxisBuffer", false, piError);
}

// iMode stands between dPosition and the three dynamic values, so the doubles are not one
// uninterrupted run.
HRESULT BusVelomarchProxy::SendCommandAxis(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                           int iKindCommand, double dPosition, int iMode,
                                           double dVelocity, double dAcceleration,
                                           double dDecelleration, int* piError) {
  return Call(&IVelomarch::SendCommandAxis, "SendCommandAxis", false, iKindName, sAxisName,
              iNumberAxis, iKindCommand, dPosition, iMode, dVelocity, dAcceleration, dDecelleration,
              piError);
}

// The spelling Dinamic belongs to the interface. Correcting it here would break the match with
// IVelomarch's member, and correcting just the text would make it differ from the member's name.
HRESULT BusVelomarchProxy::ChangeOnFlyDinamicParameterAxis(int iKindName, const BSTR& sAxisName,
                                                           int iNumberAxis, int iMode,
                                                           double dVelocity, double dAcceleration,
                                                           double dDecelleration, int* piError) {
  return Call(&IVelomarch::ChangeOnFlyDinamicParameterAxis, "ChangeOnFlyDinamicParameterAxis",
              false, iKindName, sAxisName, iNumberAxis, iMode, dVelocity, dAcceleration,
              dDecelleration, piError);
}

HRESULT BusVelomarchProxy::OpenHandleAxes(int* piHandle, int* piError) {
  return Call(&IVelomarch::OpenHandleAxes, "OpenHandleAxes", false, piHandle, piError);
}

// iCookie is used twice: compared for the flag, and passed on unchanged as the last argument,
// after piError. With kCookieWait the flag is true and the value still goes along.
HRESULT BusVelomarchProxy::CommandMotionAxes(int iHandle, const BSTR& sCommand,
                                             const BSTR& sParameters, int iNotifyRequest,
                                             int* piError, int iCookie) {
  return Call(&IVelomarch::CommandMotionAxes, "CommandMotionAxes", iCookie == kCookieWait, iHandle,
              sCommand, sParameters, iNotifyRequest, piError, iCookie);
}

HRESULT BusVelomarchProxy::CloseHandleAxes(int iHandle, int* piError) {
  return Call(&IVelomarch::CloseHandleAxes, "CloseHandleAxes", false, iHandle, piError);
}

// Six doubles in a row: the three plain values, then the three Perc values in the same order. An
// exchange between the groups would compile.
HRESULT BusVelomarchProxy::ChangeDinamicParameterSystem(double dVelocity, double dAcceleration,
                                                        double dDecelleration, double dVelocityPerc,
                                                        double dAccelerationPerc,
                                                        double dDecellerationPerc, int* piError) {
  return Call(&IVelomarch::ChangeDinamicParameterSystem, "ChangeDinamicParameterSystem", false,
              dVelocity, dAcceleration, dDecelleration, dVelocityPerc, dAccelerationPerc,
              dDecellerationPerc, piError);
}

HRESULT BusVelomarchProxy::ReadIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                                  int iKindValue, double* pdValue, int* piError) {
  return Call(&IVelomarch::ReadIO, "ReadIO", false, iKindName, sIOName, iNumberIO, iKindIO,
              iKindValue, pdValue, piError);
}

HRESULT BusVelomarchProxy::WriteIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                                   int iKindValue, double dValue, int* piError) {
  return Call(&IVelomarch::WriteIO, "WriteIO", false, iKindName, sIOName, iNumberIO, iKindIO,
              iKindValue, dValue, piError);
}

// Although it takes a time, dTimeSec, this method has no iCookie, so its flag is false like that
// of ReadIO and WriteIO.
HRESULT BusVelomarchProxy::WaitIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                                  int iKindValue, double dValueLow, double dValueHigth,
                                  double dTimeSec, int iNotifyRequest, int* piError) {
  return Call(&IVelomarch::WaitIO, "WaitIO", false, iKindName, sIOName, iNumberIO, iKindIO,
              iKindValue, dValueLow, dValueHigth, dTimeSec, iNotifyRequest, piError);
}

HRESULT BusVelomarchProxy::GetEventsLogFile(int iKindCommand, int iNumberMsg,
                                            int* piNumberMsgRetrieve, VARIANT* pMsg,
                                            int* piNumberElementMsg, int* piError) {
  return Call(&IVelomarch::GetEventsLogFile, "GetEventsLogFile", false, iKindCommand, iNumberMsg,
              piNumberMsgRetrieve, pMsg, piNumberElementMsg, piError);
}

HRESULT BusVelomarchProxy::DeleteEventsLOGFILE(int iNumberMsg, int* piError) {
  return Call(&IVelomarch::DeleteEventsLOGFILE, "DeleteEventsLOGFILE", false, iNumberMsg, piError);
}

HRESULT BusVelomarchProxy::ReadSystemConfiguration(int iKindObject, const BSTR& sNameSession,
                                                   int* piNumberBSTR, VARIANT* pVarBSTR,
                                                   int* piError) {
  return Call(&IVelomarch::ReadSystemConfiguration, "ReadSystemConfiguration", false, iKindObject,
              sNameSession, piNumberBSTR, pVarBSTR, piError);
}

HRESULT BusVelomarchProxy::EditSystemConfiguration(const BSTR& sNameSession, const BSTR& sEntry,
                                                   const BSTR& sParameter, int* piError) {
  return Call(&IVelomarch::EditSystemConfiguration, "EditSystemConfiguration", false, sNameSession,
              sEntry, sParameter, piError);
}

HRESULT BusVelomarchProxy::GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                                       VARIANT* pVarBSTR, int* piError) {
  return Call(&IVelomarch::GetNumberAndNameKindElement, "GetNumberAndNameKindElement", false,
              iKindOfElement, piNumberBSTR, pVarBSTR, piError);
}

// iNumber and sName are both passed on, along with iModeNumberOrName; the choice between them is
// not made here.
HRESULT BusVelomarchProxy::ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName,
                                                    int iNumber, const BSTR& sName,
                                                    int* piNumberBSTR, VARIANT* pVarBSTR,
                                                    int* piError) {
  return Call(&IVelomarch::ReadElementConfiguration, "ReadElementConfiguration", false,
              iKindOfElement, iModeNumberOrName, iNumber, sName, piNumberBSTR, pVarBSTR, piError);
}

HRESULT BusVelomarchProxy::EditElementConfiguration(int iKindOfElement, int iModeNumberOrName,
                                                    int iNumber, const BSTR& sName, int iMode,
                                                    const BSTR& sEntry, const BSTR& sParameter,
                                                    int* piError) {
  return Call(&IVelomarch::EditElementConfiguration, "EditElementConfiguration", false,
              iKindOfElement, iModeNumberOrName, iNumber, sName, iMode, sEntry, sParameter,
              piError);
}

HRESULT BusVelomarchProxy::GetSubSystemStatus(int iNumberSubSystem, int* piStatus, int* piError) {
  return Call(&IVelomarch::GetSubSystemStatus, "GetSubSystemStatus", false, iNumberSubSystem,
              piStatus, piError);
}

HRESULT BusVelomarchProxy::SubSystemCommand(int iNumberSubSystem, const BSTR& sCommandStr,
                                            const BSTR& sParameterStr, int iNumberParameterDouble,
                                            VARIANT* pdVarParameter, int* piError) {
  return Call(&IVelomarch::SubSystemCommand, "SubSystemCommand", false, iNumberSubSystem,
              sCommandStr, sParameterStr, iNumberParameterDouble, pdVarParameter, piError);
}

HRESULT BusVelomarchProxy::GetSubSystemRegistry(int iNumberSubSystem, const BSTR& sNameRegistry,
                                                int iFirstElementRegistry, int iLastElementRegistry,
                                                int* piNumberValue, VARIANT* pVar, int* piError) {
  return Call(&IVelomarch::GetSubSystemRegistry, "GetSubSystemRegistry", false, iNumberSubSystem,
              sNameRegistry, iFirstElementRegistry, iLastElementRegistry, piNumberValue, pVar,
              piError);
}

// The count goes in by value here but comes through a pointer in GetSubSystemRegistry. pVar is a
// VARIANT* in both, so its type does not tell in which direction the data goes.
HRESULT BusVelomarchProxy::SetSubSystemRegistry(int iNumberSubSystem, const BSTR& sNameRegistry,
                                                int iFirstElementRegistry, int iLastElementRegistry,
                                                int iNumberValue, VARIANT* pVar, int* piError) {
  return Call(&IVelomarch::SetSubSystemRegistry, "SetSubSystemRegistry", false, iNumberSubSystem,
              sNameRegistry, iFirstElementRegistry, iLastElementRegistry, iNumberValue, pVar,
              piError);
}

HRESULT BusVelomarchProxy::GetSubSystemArray(int iNumberSubSystem, const BSTR& sNameArray,
                                             int iFirstElementArrayI, int iLastElementArrayI,
                                             int iFirstElementArrayJ, int iLastElementArrayJ,
                                             int* piNumberValue, VARIANT* pVar, int* piError) {
  return Call(&IVelomarch::GetSubSystemArray, "GetSubSystemArray", false, iNumberSubSystem,
              sNameArray, iFirstElementArrayI, iLastElementArrayI, iFirstElementArrayJ,
              iLastElementArrayJ, piNumberValue, pVar, piError);
}

HRESULT BusVelomarchProxy::SetSubSystemArray(int iNumberSubSystem, const BSTR& sNameArray,
                                             int iFirstElementArrayI, int iLastElementArrayI,
                                             int iFirstElementArrayJ, int iLastElementArrayJ,
                                             int iNumberValue, VARIANT* pVar, int* piError) {
  return Call(&IVelomarch::SetSubSystemArray, "SetSubSystemArray", false, iNumberSubSystem,
              sNameArray, iFirstElementArrayI, iLastElementArrayI, iFirstElementArrayJ,
              iLastElementArrayJ, iNumberValue, pVar, piError);
}

// Three texts of the same type follow one another: path, name, parameter. Keep this order, since
// an exchange would go unnoticed by the compiler.
HRESULT BusVelomarchProxy::ExecSubSystemProcess(int iNumberSubSystem, const BSTR& sPathProcess,
                                                const BSTR& sNameProcess,
                                                const BSTR& sParameterProcess, int iMaskMode,
                                                int iNumberParameter, VARIANT* pVarParameter,
                                                int iKeyNotifyEndProcess, int* piError,
                                                int iCookie) {
  return Call(&IVelomarch::ExecSubSystemProcess, "ExecSubSystemProcess", iCookie == kCookieWait,
              iNumberSubSystem, sPathProcess, sNameProcess, sParameterProcess, iMaskMode,
              iNumberParameter, pVarParameter, iKeyNotifyEndProcess, piError, iCookie);
}

HRESULT BusVelomarchProxy::KillSubSystemProcess(int iNumberSubSystem, const BSTR& sPathProcess,
                                                const BSTR& sNameProcess, int* piError) {
  return Call(&IVelomarch::KillSubSystemProcess, "KillSubSystemProcess", false, iNumberSubSystem,
              sPathProcess, sNameProcess, piError);
}

HRESULT BusVelomarchProxy::GetSubSystemRunningProcesses(int iNumberSubSystem, int* piNumberProcess,
                                                        VARIANT* pVarPathAndNameProcess,
                                                        int* piError) {
  return Call(&IVelomarch::GetSubSystemRunningProcesses, "GetSubSystemRunningProcesses", false,
              iNumberSubSystem, piNumberProcess, pVarPathAndNameProcess, piError);
}

// Unlike GetSubSystemRegistry, the process path and name come before the registry name, and
// iKindRegistry follows the two bounds.
HRESULT BusVelomarchProxy::GetSubSystemProcessRegistry(
    int iNumberSubSystem, const BSTR& sPathProcess, const BSTR& sNameProcess,
    const BSTR& sNameRegistry, int iFirstElementRegistry, int iLastElementRegistry,
    int iKindRegistry, int* pNumberValue, VARIANT* pVar, int* piError) {
  return Call(&IVelomarch::GetSubSystemProcessRegistry, "GetSubSystemProcessRegistry", false,
              iNumberSubSystem, sPathProcess, sNameProcess, sNameRegistry, iFirstElementRegistry,
              iLastElementRegistry, iKindRegistry, pNumberValue, pVar, piError);
}

HRESULT BusVelomarchProxy::SetSubSystemProcessRegistry(
    int iNumberSubSystem, const BSTR& sPathProcess, const BSTR& sNameProcess,
    const BSTR& sNameRegistry, int iFirstElementRegistry, int iLastElementRegistry,
    int iKindRegistry, int iNumberValue, VARIANT* pVar, int* piError) {
  return Call(&IVelomarch::SetSubSystemProcessRegistry, "SetSubSystemProcessRegistry", false,
              iNumberSubSystem, sPathProcess, sNameProcess, sNameRegistry, iFirstElementRegistry,
              iLastElementRegistry, iKindRegistry, iNumberValue, pVar, piError);
}

HRESULT BusVelomarchProxy::GetSubSystemProcessParameters(
    int iNumberSubSystem, const BSTR& sPathProcess, const BSTR& sNameProcess,
    const BSTR& sNameParameter, int iFirstParameter, int iLastParameter, int iKindParameter,
    int* piNumberValue, VARIANT* pdVar, int* piError) {
  return Call(&IVelomarch::GetSubSystemProcessParameters, "GetSubSystemProcessParameters", false,
              iNumberSubSystem, sPathProcess, sNameProcess, sNameParameter, iFirstParameter,
              iLastParameter, iKindParameter, piNumberValue, pdVar, piError);
}

HRESULT BusVelomarchProxy::SetSubSystemProcessParameters(
    int iNumberSubSystem, const BSTR& sPathProcess, const BSTR& sNameProcess,
    const BSTR& sNameParameter, int iFirstParameter, int iLastParameter, int iKindParameter,
    int iNumberValueDouble, VARIANT* pdVar, int* piError) {
  return Call(&IVelomarch::SetSubSystemProcessParameters, "SetSubSystemProcessParameters", false,
              iNumberSubSystem, sPathProcess, sNameProcess, sNameParameter, iFirstParameter,
              iLastParameter, iKindParameter, iNumberValueDouble, pdVar, piError);
}

// Two int keys stand side by side. The first, iKeyInstructionIdentify, is the one that
// KillSubSystemInstruction takes as well; the second, iKeyNotifyEndInstruction, appears only here.
HRESULT BusVelomarchProxy::ExecSubSystemInstruction(
    int iNumberSubSystem, const BSTR& sNameInstruction, const BSTR& sParameterInstruction,
    int iMaskMode, int iNumberParameter, VARIANT* pdVarParameter, int iKeyInstructionIdentify,
    int iKeyNotifyEndInstruction, int* piError, int iCookie) {
  return Call(&IVelomarch::ExecSubSystemInstruction, "ExecSubSystemInstruction",
              iCookie == kCookieWait, iNumberSubSystem, sNameInstruction, sParameterInstruction,
              iMaskMode, iNumberParameter, pdVarParameter, iKeyInstructionIdentify,
              iKeyNotifyEndInstruction, piError, iCookie);
}

HRESULT BusVelomarchProxy::KillSubSystemInstruction(int iNumberSubSystem,
                                                    int iKeyInstructionIdentify, int* piError) {
  return Call(&IVelomarch::KillSubSystemInstruction, "KillSubSystemInstruction", false,
              iNumberSubSystem, iKeyInstructionIdentify, piError);
}

HRESULT BusVelomarchProxy::SendOrClearSubSystemEventSignal(int iNumberSubSystem,
                                                           const BSTR& sNameClassEvent,
                                                           int iSetOrClear, int iNumberEvent,
                                                           VARIANT* piVarEvent, int* piError) {
  return Call(&IVelomarch::SendOrClearSubSystemEventSignal, "SendOrClearSubSystemEventSignal",
              false, iNumberSubSystem, sNameClassEvent, iSetOrClear, iNumberEvent, piVarEvent,
              piError);
}

HRESULT BusVelomarchProxy::WriteServiceParameterAndContinue(int iNumberSubSystem, const BSTR& sMsg,
                                                            int lParam1, int lKey,
                                                            int iNumberParameter,
                                                            VARIANT* pVarParameter, int* piError) {
  return Call(&IVelomarch::WriteServiceParameterAndContinue, "WriteServiceParameterAndContinue",
              false, iNumberSubSystem, sMsg, lParam1, lKey, iNumberParameter, pVarParameter,
              piError);
}

// Has the parameter list of ExecSubSystemProcess except for tagLOCALI* in place of VARIANT*. Code
// copied from one to the other needs the member, the text and this argument changed.
HRESULT BusVelomarchProxy::ExecSubSystemSequence(int iNumberSubSystem, const BSTR& sPathProcess,
                                                 const BSTR& sNameProcess,
                                                 const BSTR& sParameterProcess, int iMaskMode,
                                                 int iNumberParameter, tagLOCALI* pParameter,
                                                 int iKeyNotifyEndProcess, int* piError,
                                                 int iCookie) {
  return Call(&IVelomarch::ExecSubSystemSequence, "ExecSubSystemSequence", iCookie == kCookieWait,
              iNumberSubSystem, sPathProcess, sNameProcess, sParameterProcess, iMaskMode,
              iNumberParameter, pParameter, iKeyNotifyEndProcess, piError, iCookie);
}

// The handle pointer comes first, unlike the usual place of output pointers at the end. The two
// VARIANT pointers, names and then numbers, have one type and are easily exchanged.
HRESULT BusVelomarchProxy::DefineReferenceFrame(int* piHandle, int iKind, int iNumberAxes,
                                                int iKindName, VARIANT* pVarAxesName,
                                                VARIANT* pVarAxesNumber) {
  return Call(&IVelomarch::DefineReferenceFrame, "DefineReferenceFrame", false, piHandle, iKind,
              iNumberAxes, iKindName, pVarAxesName, pVarAxesNumber);
}

HRESULT BusVelomarchProxy::LoadReferenceFrame(int iHandle, int iNumberReferenceFrame,
                                              int iKindParameter, int iNumberParameter,
                                              VARIANT* pVar) {
  return Call(&IVelomarch::LoadReferenceFrame, "LoadReferenceFrame", false, iHandle,
              iNumberReferenceFrame, iKindParameter, iNumberParameter, pVar);
}

HRESULT BusVelomarchProxy::ActiveReferenceFrame(int iHandle, int iNumberReferenceFrame) {
  return Call(&IVelomarch::ActiveReferenceFrame, "ActiveReferenceFrame", false, iHandle,
              iNumberReferenceFrame);
}

HRESULT BusVelomarchProxy::CloseReferenceFrame(int iHandle) {
  return Call(&IVelomarch::CloseReferenceFrame, "CloseReferenceFrame", false, iHandle);
}

HRESULT BusVelomarchProxy::SetParamReferenceFrame(int iHandle, int iNumParam, double dVal) {
  return Call(&IVelomarch::SetParamReferenceFrame, "SetParamReferenceFrame", false, iHandle,
              iNumParam, dVal);
}

HRESULT BusVelomarchProxy::GetParamReferenceFrame(int iHandle, int iNumParam, double* pdVal) {
  return Call(&IVelomarch::GetParamReferenceFrame, "GetParamReferenceFrame", false, iHandle,
              iNumParam, pdVal);
}

// Differs from WriteServiceParameterAndContinue in taking tagELEMENTS* instead of VARIANT*; the
// other parameters and their order are the same.
HRESULT BusVelomarchProxy::WriteServiceElementAndContinue(int iNumberSubSystem, const BSTR& sMsg,
                                                          int lParam1, int lKey,
                                                          int iNumberParameter,
                                                          tagELEMENTS* pElements, int* piError) {
  return Call(&IVelomarch::WriteServiceElementAndContinue, "WriteServiceElementAndContinue", false,
              iNumberSubSystem, sMsg, lParam1, lKey, iNumberParameter, pElements, piError);
}

// sValue is a pointer here, while WriteFieldDescription, with an otherwise equal list, takes it by
// const reference.
HRESULT BusVelomarchProxy::ReadFieldIO(int iKindName, const BSTR& sIOName, int iNumberIO,
                                       int iKindIO, int iKindValue, BSTR* sValue, int* piError) {
  return Call(&IVelomarch::ReadFieldIO, "ReadFieldIO", false, iKindName, sIOName, iNumberIO,
              iKindIO, iKindValue, sValue, piError);
}

HRESULT BusVelomarchProxy::SetBreakPoint(int iNumberSubSystem, int iMode, const BSTR& sPathProcess,
                                         const BSTR& sFileName, int iLineNumber, int* piError) {
  return Call(&IVelomarch::SetBreakPoint, "SetBreakPoint", false, iNumberSubSystem, iMode,
              sPathProcess, sFileName, iLineNumber, piError);
}

HRESULT BusVelomarchProxy::GetSubSystemBreakPointsProcesses(int iNumberSubSystem,
                                                            int* piNumberBreakPoint,
                                                            VARIANT* pVarPathAndNameProcess,
                                                            VARIANT* pVarRecordNumber,
                                                            int* piError) {
  return Call(&IVelomarch::GetSubSystemBreakPointsProcesses, "GetSubSystemBreakPointsProcesses",
              false, iNumberSubSystem, piNumberBreakPoint, pVarPathAndNameProcess, pVarRecordNumber,
              piError);
}

HRESULT BusVelomarchProxy::ChangeDinamicParameterSpeedSystem(double dVelocityPerc, int* piError) {
  return Call(&IVelomarch::ChangeDinamicParameterSpeedSystem, "ChangeDinamicParameterSpeedSystem",
              false, dVelocityPerc, piError);
}

// The handle of the Iso methods is an unsigned int, whereas OpenHandleAxes, DefineReferenceFrame
// and CreateDrillRoutList use int. The override must keep the type exactly as the interface
// declares it.
HRESULT BusVelomarchProxy::ExecIsoProgram(unsigned int* piHandle, int iNumTesta, int iMaskMode,
                                          int iNumberParameter, VARIANT* pVarParameter,
                                          const BSTR& sParNamesSequences, int iKeyNotifyEndProcess,
                                          int* piError, int iCookie) {
  return Call(&IVelomarch::ExecIsoProgram, "ExecIsoProgram", iCookie == kCookieWait, piHandle,
              iNumTesta, iMaskMode, iNumberParameter, pVarParameter, sParNamesSequences,
              iKeyNotifyEndProcess, piError, iCookie);
}

HRESULT BusVelomarchProxy::SendIsoInstruction(unsigned int iHandle, int iMode, int iNumberParameter,
                                              tagELEMENTS* pElements, int iKeyNotifyEndProcess,
                                              int* piError, int iCookie) {
  return Call(&IVelomarch::SendIsoInstruction, "SendIsoInstruction", iCookie == kCookieWait,
              iHandle, iMode, iNumberParameter, pElements, iKeyNotifyEndProcess, piError, iCookie);
}

HRESULT BusVelomarchProxy::CloseIsoInstruction(unsigned int iHandle, int iKeyNotifyEndProcess,
                                               int* piError, int iCookie) {
  return Call(&IVelomarch::CloseIsoInstruction, "CloseIsoInstruction", iCookie == kCookieWait,
              iHandle, iKeyNotifyEndProcess, piError, iCookie);
}

// Has the same parameter types as CloseIsoInstruction, so a mix-up of the two members would
// compile. Unlike KillSubSystemProcess and KillSubSystemInstruction it takes iCookie, and its flag
// follows from it.
HRESULT BusVelomarchProxy::KillIsoProgram(unsigned int iHandle, int iKeyNotifyEndProcess,
                                          int* piError, int iCookie) {
  return Call(&IVelomarch::KillIsoProgram, "KillIsoProgram", iCookie == kCookieWait, iHandle,
              iKeyNotifyEndProcess, piError, iCookie);
}

HRESULT BusVelomarchProxy::GetIsoRegister(unsigned int iHandle, int iKindRegister,
                                          int* piNumberParameter, tagELEMENTS* pElements,
                                          int* piError) {
  return Call(&IVelomarch::GetIsoRegister, "GetIsoRegister", false, iHandle, iKindRegister,
              piNumberParameter, pElements, piError);
}

// Two result pointers of different types, sValue and pElements, are passed on side by side;
// nothing here chooses between them.
HRESULT BusVelomarchProxy::GetSubSystemProcessRecord(int iNumberSubSystem, const BSTR& sPathProcess,
                                                     const BSTR& sNameProcess,
                                                     const BSTR& sNameParameter, BSTR* sValue,
                                                     tagELEMENTS* pElements, int* piError) {
  return Call(&IVelomarch::GetSubSystemProcessRecord, "GetSubSystemProcessRecord", false,
              iNumberSubSystem, sPathProcess, sNameProcess, sNameParameter, sValue, pElements,
              piError);
}

HRESULT BusVelomarchProxy::WriteFieldDescription(int iKindName, const BSTR& sIOName, int iNumberIO,
                                                 int iKindIO, int iKindValue, const BSTR& sValue,
                                                 int* piError) {
  return Call(&IVelomarch::WriteFieldDescription, "WriteFieldDescription", false, iKindName,
              sIOName, iNumberIO, iKindIO, iKindValue, sValue, piError);
}

HRESULT BusVelomarchProxy::GetSystemParameters(int iKindParameter, tagELEMENTS* pElements,
                                               int* piError) {
  return Call(&IVelomarch::GetSystemParameters, "GetSystemParameters", false, iKindParameter,
              pElements, piError);
}

// Four texts in a row, then the line number. Their order is path, process name, sLinea,
// sStringaSelezionata.
HRESULT BusVelomarchProxy::GetValueDebug(int iNumberSubSystem, const BSTR& sPathProcess,
                                         const BSTR& sNameProcess, const BSTR& sLinea,
                                         const BSTR& sStringaSelezionata, int iNumLinea,
                                         double* dRetValue, int* piError) {
  return Call(&IVelomarch::GetValueDebug, "GetValueDebug", false, iNumberSubSystem, sPathProcess,
              sNameProcess, sLinea, sStringaSelezionata, iNumLinea, dRetValue, piError);
}

// Matches ExecSubSystemSequence apart from the first parameter, which is a pointer to a handle
// instead of a subsystem number.
HRESULT BusVelomarchProxy::CreateDrillRoutList(int* piHandler, const BSTR& sPathProcess,
                                               const BSTR& sNameProcess,
                                               const BSTR& sParameterProcess, int iMaskMode,
                                               int iNumberParameter, tagLOCALI* pParameter,
                                               int iKeyNotifyEndFuntcion, int* piError,
                                               int iCookie) {
  return Call(&IVelomarch::CreateDrillRoutList, "CreateDrillRoutList", iCookie == kCookieWait,
              piHandler, sPathProcess, sNameProcess, sParameterProcess, iMaskMode, iNumberParameter,
              pParameter, iKeyNotifyEndFuntcion, piError, iCookie);
}

HRESULT BusVelomarchProxy::CloseDrillRoutList(int iHandler, int iKeyNotifyEndFuntcion, int* piError,
                                              int iCookie) {
  return Call(&IVelomarch::CloseDrillRoutList, "CloseDrillRoutList", iCookie == kCookieWait,
              iHandler, iKeyNotifyEndFuntcion, piError, iCookie);
}

HRESULT BusVelomarchProxy::GetInformationsDrillRoutList(int iHandler, int iMode,
                                                        int iIdentificationPart,
                                                        tagELEMENTS* pElement, int* piError) {
  return Call(&IVelomarch::GetInformationsDrillRoutList, "GetInformationsDrillRoutList", false,
              iHandler, iMode, iIdentificationPart, pElement, piError);
}

// Has the same parameter types as GetInformationsDrillRoutList, pElement included, so just the
// member and the text tell the two apart.
HRESULT BusVelomarchProxy::SetInformationsDrillRoutList(int iHandler, int iMode,
                                                        int iIdentificationPart,
                                                        tagELEMENTS* pElement, int* piError) {
  return Call(&IVelomarch::SetInformationsDrillRoutList, "SetInformationsDrillRoutList", false,
              iHandler, iMode, iIdentificationPart, pElement, piError);
}

HRESULT BusVelomarchProxy::GetElementDrillRoutList(int iHandler, int iMode, tagELEMENTS* pElements,
                                                   int* piError) {
  return Call(&IVelomarch::GetElementDrillRoutList, "GetElementDrillRoutList", false, iHandler,
              iMode, pElements, piError);
}

// The axes are given by text alone: unlike ReadAxisRegister, there is no iKindName or axis number
// beside them.
HRESULT BusVelomarchProxy::GetVirtualAxesPositions(const BSTR& sAxisX, const BSTR& sAxisY,
                                                   double dToolDimension, int iAbsolute,
                                                   int iKindRead, tagELEMENTS* pElements,
                                                   int* piError) {
  return Call(&IVelomarch::GetVirtualAxesPositions, "GetVirtualAxesPositions", false, sAxisX,
              sAxisY, dToolDimension, iAbsolute, iKindRead, pElements, piError);
}
}  // namespace com::bus
