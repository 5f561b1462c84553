/*
 * Serves IVelomarch objects over D-Bus: a factory path creates and releases them, and each object
 * answers at its own path to the connection that created it. A method call is decoded in the bus
 * handler, counted by BeginCall, run on one of two pools and answered from there. mutex_ guards
 * the server's tables and counters, and each object's callsMutex guards its calls in flight and
 * its release. Release, a lost connection and the destructor take entries out under mutex_, then
 * unadvise the sinks and retire the objects without holding it.
 */
#include "platform/com/bus_server.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/bus_marshal.h"
#include "platform/com/bus_methods.h"
#include "platform/com/bus_names.h"
#include "platform/com/remote_sink.h"

namespace com::bus {

// Shared by objects_ and by the calls running on it, so a released object lives until its last
// call is done. The bus handlers hold it only weakly.
struct BusServer::ClientObject {
  std::string path;
  std::string creator;  // unique name of the connection that created it
  std::shared_ptr<IVelomarch> object;
  // The reply to a call is made from what the path registered (its reply signature): the
  // registration stays until the last call on the object has replied, even once released.
  std::mutex callsMutex;
  // Moved out and destroyed by RetireObject or by EndCall, whichever first finds the object
  // released with no call in flight.
  std::unique_ptr<sdbus::IObject> busObject;
  size_t callsInFlight = 0;
  bool released = false;
};

namespace {

[[noreturn]] void ThrowUnknownObject(const std::string& path) {
  throw sdbus::Error(kUnknownObject, "No such object " + path);
}

// Where the argument iCookie stands in a method's arguments (npos: it has none).
size_t CookieIndex(const MethodShape& shape) {
  for (size_t i = 0; i < shape.names.size(); ++i) {
    if (shape.names[i] == "iCookie") return i;
  }
  return std::string::npos;
}

// The cookie a decoded call carries (0 when the method has none).
template <typename... Args>
int32_t CookieOf(size_t index, const StorageTuple<Args...>& values) {
  // The index is known only at run time but std::get needs a constant, so every value is visited
  // and the one at index taken. An index of npos matches none and leaves 0, which counts as not
  // waiting.
  int32_t cookie = 0;
  [&]<size_t... I>(std::index_sequence<I...>) {
    const auto take = [&](size_t at, const auto& value) {
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int32_t>) {
        if (at == index) cookie = value;
      }
    };
    (take(I, std::get<I>(values)), ...);
  }
  (std::index_sequence_for<Args...>{});
  return cookie;
}

// A caller that waits for its command's end (the cookie of a synchronous caller).
constexpr int32_t kWaitingCookie = -2;

}  // namespace

// A call limit of 0 is raised to 1, since BeginCall would otherwise refuse every call.
BusServer::BusServer(sdbus::IConnection& connection, Factory factory, size_t maxCallThreads,
                     size_t maxCallsPerConnection)
    : connection_(connection),
      factory_(std::move(factory)),
      maxCallsPerConnection_(maxCallsPerConnection == 0 ? 1 : maxCallsPerConnection),
      pool_(maxCallThreads),
      waitingPool_(kUnboundedThreads) {
  // Set up before the factory, so that a client creating an object and leaving at once is already
  // watched.
  WatchDeadConnections();
  RegisterFactory();
}

BusServer::~BusServer() {
  // Objects go first so that no new call reaches the pool while it drains.
  std::map<std::string, std::shared_ptr<ClientObject>> objects;
  std::map<std::string, AdvisedSinks> advised;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock and worked on after it, because retiring and unadvising must not
    // run with mutex_ held.
    objects.swap(objects_);
    advised.swap(cookiesByConnection_);
  }
  // An object with a call in flight keeps its registration for now; that call's EndCall drops it.
  for (auto& [path, client] : objects) RetireObject(*client);
  // A sink sends through this server's connection: none may stay in the table after it.
  for (const auto& [connection, sinks] : advised) UnadviseAll(sinks);
  factoryObject_.reset();
}

void BusServer::SetObjectCountListener(ObjectCountListener listener) {
  std::lock_guard lock(mutex_);
  objectCountListener_ = std::move(listener);
}

size_t BusServer::LiveObjects() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

void BusServer::ReportObjectCount() {
  ObjectCountListener listener;
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    listener = objectCountListener_;
    count = objects_.size();
  }
  // Called on a copy and without the lock, so the listener may itself call LiveObjects or
  // SetObjectCountListener without a deadlock.
  if (listener) listener(count);
}

void BusServer::RegisterFactory() {
  factoryObject_ = sdbus::createObject(connection_, kFactoryPath);
  factoryObject_->registerMethod(kFactoryInterface, "CreateInstance", "", {}, "o", {"object"},
                                 [this](sdbus::MethodCall call) {
                                   const std::string path = CreateInstance(call.getSender());
                                   auto reply = call.createReply();
                                   reply << sdbus::ObjectPath(path);
                                   reply.send();
                                 });
  factoryObject_->registerMethod(kFactoryInterface, "Release", "o", {"object"}, "i", {kResultName},
                                 [this](sdbus::MethodCall call) {
                                   sdbus::ObjectPath path;
                                   call >> path;
                                   const int32_t hr = Release(call.getSender(), path);
                                   auto reply = call.createReply();
                                   reply << hr;
                                   reply.send();
                                 });
  factoryObject_->finishRegistration();
}

void BusServer::WatchDeadConnections() {
  nameOwnerWatch_ = connection_.addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged'",
      [this](sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        try {
          message >> name >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
          return;
        }
        // Unique connection names begin with a colon, as in ":1.42"; an empty new owner means that
        // the connection has gone. Changes of well-known names are ignored.
        if (!name.empty() && name[0] == ':' && newOwner.empty()) ForgetConnection(name);
      });
}

// The caller must hold mutex_, since this walks objects_.
size_t BusServer::ObjectsOf(const std::string& creator) const {
  size_t count = 0;
  for (const auto& [path, client] : objects_) count += client->creator == creator ? 1 : 0;
  return count;
}

// The limit is tested twice because mutex_ is free while the object is built. With 63 objects
// held, two creations at once both pass the first test; the slower one then finds 64 and is
// refused, and its unlisted object is unregistered as client goes out of scope.
std::string BusServer::CreateInstance(const std::string& creator) {
  const auto refuseBeyondLimit = [&] {
    if (ObjectsOf(creator) >= kMaxObjectsPerConnection) {
      throw sdbus::Error(kNoMemory, "at most " + std::to_string(kMaxObjectsPerConnection) +
                                        " objects per connection");
    }
  };
  {
    std::lock_guard lock(mutex_);
    refuseBeyondLimit();
  }
  // Runs without mutex_, so a slow factory does not hold up other calls. Null means that the
  // server is ending.
  std::shared_ptr<IVelomarch> object = factory_ ? factory_() : nullptr;
  if (!object) throw sdbus::Error(kServerEnding, "server ending");
  auto client = std::make_shared<ClientObject>();
  client->creator = creator;
  client->object = std::move(object);
  {
    std::lock_guard lock(mutex_);
    // Numbers only go up, so this server does not give a released object's path to a later one.
    client->path = kObjectPathPrefix + std::to_string(nextObjectNumber_++);
  }
  client->busObject = sdbus::createObject(connection_, client->path);
  RegisterMethods(*client->busObject, client);
  RegisterEventSignals(*client->busObject);
  // The object is on the bus from here, before it is listed in objects_. The client learns the
  // path only from the reply, which follows the listing.
  client->busObject->finishRegistration();
  {
    std::lock_guard lock(mutex_);
    refuseBeyondLimit();
    objects_[client->path] = client;
  }
  ReportObjectCount();
  return client->path;
}

void BusServer::UnadviseAll(const AdvisedSinks& sinks) {
  // Through the point each was advised on; the table is the process's, shared by all.
  for (const auto& [cookie, advised] : sinks) advised.point->Unadvise(cookie);
}

int32_t BusServer::Release(const std::string& caller, const std::string& path) {
  std::shared_ptr<ClientObject> released;
  AdvisedSinks sinks;  // those advised through the object go with it
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(path);
    // Another connection's object gets the same answer as a missing one, so the caller does not
    // learn that it exists.
    if (it == objects_.end() || it->second->creator != caller) ThrowUnknownObject(path);
    released = std::move(it->second);
    objects_.erase(it);
    auto advised = cookiesByConnection_.find(caller);
    if (advised != cookiesByConnection_.end()) {
      for (auto sink = advised->second.begin(); sink != advised->second.end();) {
        // Sinks advised through the connection's other objects stay.
        if (sink->second.objectPath == path) {
          // The iterator steps on before its node is taken out, which keeps it valid; the node
          // moves over without a copy.
          sinks.insert(advised->second.extract(sink++));
        } else {
          ++sink;
        }
      }
    }
  }
  UnadviseAll(sinks);
  RetireObject(*released);
  ReportObjectCount();
  return ToInt(S_OK);
}

// Runs for every unique name that leaves the bus, including those that never created an object.
// Calls still running are not touched: they take themselves out of callsByConnection_ as they end.
void BusServer::ForgetConnection(const std::string& uniqueName) {
  std::vector<std::shared_ptr<ClientObject>> released;
  AdvisedSinks cookies;
  {
    std::lock_guard lock(mutex_);
    for (auto it = objects_.begin(); it != objects_.end();) {
      if (it->second->creator == uniqueName) {
        released.push_back(std::move(it->second));
        it = objects_.erase(it);
      } else {
        ++it;
      }
    }
    auto advised = cookiesByConnection_.find(uniqueName);
    if (advised != cookiesByConnection_.end()) {
      cookies = std::move(advised->second);
      cookiesByConnection_.erase(advised);
    }
  }
  UnadviseAll(cookies);
  for (auto& client : released) RetireObject(*client);
  // Skipped when nothing was released, as the count has not changed.
  if (!released.empty()) ReportObjectCount();
}

// Marks the object so that BeginCall refuses new calls. With two calls in flight the registration
// stays; EndCall brings the count to 1, then to 0, and drops it there.
void BusServer::RetireObject(ClientObject& client) {
  std::unique_ptr<sdbus::IObject> registration;
  {
    std::lock_guard lock(client.callsMutex);
    client.released = true;
    if (client.callsInFlight == 0) registration = std::move(client.busObject);
  }
  // Outside the object's lock: the unregistration takes the connection's lock.
  registration.reset();
}

// Turns new method calls away, then waits at most bound for the running ones. Calls of waiting
// callers are left out of the count, since they may last as long as their command. False means
// that some were still running; refusal stays on either way.
bool BusServer::RefuseCalls(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  refusing_ = true;
  // The wait frees mutex_ while it sleeps, which lets EndUnwaitedCall count down.
  return unwaitedCallsEnded_.wait_for(lock, bound, [&] { return unwaitedCalls_ == 0; });
}

// Counts the call for its connection, for RefuseCalls and for its object. When it throws, no count
// is left behind; when it returns, the caller owes one EndCallOfConnection and one EndCall.
void BusServer::BeginCall(ClientObject& client, const std::string& path, bool waits) {
  {
    std::lock_guard lock(mutex_);
    if (refusing_) throw sdbus::Error(kServerEnding, "server ending");
    size_t& calls = callsByConnection_[client.creator];
    // With a limit of 64, the 64th call finds 63 and passes, and the 65th is refused.
    if (calls >= maxCallsPerConnection_) {
      throw sdbus::Error(kBusy, "at most " + std::to_string(maxCallsPerConnection_) +
                                    " calls in flight per connection");
    }
    ++calls;
    if (!waits) ++unwaitedCalls_;
  }
  // The object may have been released since the handler found it, so that is settled here under
  // its own lock.
  std::lock_guard lock(client.callsMutex);
  if (client.released) {
    // Undoes both counts, as EndCall will not run for this call. These take mutex_ while
    // callsMutex is held, so no code may lock callsMutex while holding mutex_.
    EndCallOfConnection(client.creator);
    EndUnwaitedCall(waits);
    ThrowUnknownObject(path);
  }
  ++client.callsInFlight;
}

void BusServer::EndCallOfConnection(const std::string& creator) {
  std::lock_guard lock(mutex_);
  auto calls = callsByConnection_.find(creator);
  // The entry goes with its last call, so the map does not grow with connections that have left.
  if (calls != callsByConnection_.end() && --calls->second == 0) callsByConnection_.erase(calls);
}

void BusServer::EndUnwaitedCall(bool waits) {
  std::lock_guard lock(mutex_);
  // Wakes RefuseCalls only when the last counted call ends.
  if (!waits && --unwaitedCalls_ == 0) unwaitedCallsEnded_.notify_all();
}

// Leaves the connection's count alone: the pool task has already lowered it, before sending the
// reply.
void BusServer::EndCall(ClientObject& client, bool waits) {
  EndUnwaitedCall(waits);
  std::unique_ptr<sdbus::IObject> registration;
  {
    std::lock_guard lock(client.callsMutex);
    // Counterpart of the test in RetireObject. Both run under callsMutex, so only one of them
    // takes the registration.
    if (--client.callsInFlight == 0 && client.released) {
      registration = std::move(client.busObject);
    }
  }
  // Done after the lock is released, for the same reason as in RetireObject.
  registration.reset();
}

// Connects a sink that forwards events to the object's creator. Without a connection point the
// answer is CONNECT_E_NOCONNECTION and cookie 0.
std::pair<int32_t, uint32_t> BusServer::Advise(ClientObject& client) {
  auto container =
      QueryAs<IConnectionPointContainer>(*client.object, IID_IConnectionPointContainer);
  std::shared_ptr<IConnectionPoint> point;
  if (!container || container->FindConnectionPoint(IID__IVelomarchEventi, &point) != S_OK ||
      !point) {
    return {ToInt(CONNECT_E_NOCONNECTION), 0};
  }
  auto sink = std::make_shared<RemoteSink>(connection_, client.creator);
  uint32_t cookie = 0;
  const HRESULT hr = point->Advise(sink, &cookie);
  if (hr == S_OK) {
    // The cookie is known only once the point has accepted the sink, so the sink is told
    // afterwards.
    sink->BindCookie(cookie);
    std::lock_guard lock(mutex_);
    // Keeps the point, so that UnadviseAll needs no object, and the path, by which Release finds
    // the sinks of one object.
    cookiesByConnection_[client.creator][cookie] = Advised{point, client.path};
  }
  return {ToInt(hr), cookie};
}

int32_t BusServer::Unadvise(ClientObject& client, uint32_t cookie) {
  {
    // A connection unadvises only the sinks it advised.
    std::lock_guard lock(mutex_);
    auto advised = cookiesByConnection_.find(client.creator);
    // A cookie of another connection is answered like an unknown one.
    if (advised == cookiesByConnection_.end() || advised->second.count(cookie) == 0) {
      return ToInt(CONNECT_E_NOCONNECTION);
    }
  }
  auto container =
      QueryAs<IConnectionPointContainer>(*client.object, IID_IConnectionPointContainer);
  std::shared_ptr<IConnectionPoint> point;
  if (!container || container->FindConnectionPoint(IID__IVelomarchEventi, &point) != S_OK ||
      !point) {
    return ToInt(CONNECT_E_NOCONNECTION);
  }
  const HRESULT hr = point->Unadvise(cookie);
  // The entry is kept when the point refuses, so a later cleanup still tries that cookie.
  if (hr == S_OK) {
    std::lock_guard lock(mutex_);
    cookiesByConnection_[client.creator].erase(cookie);
  }
  return ToInt(hr);
}

// Registers one method and the handler that serves it. The handler checks the caller, decodes the
// arguments and counts the call, then returns; the member itself runs on a pool thread, which also
// sends the reply, so a long call does not hold up the bus.
template <typename... Args>
void BusServer::BindMethod(sdbus::IObject& object, const std::shared_ptr<ClientObject>& client,
                           HRESULT (IVelomarch::*member)(Args...), const char* name) {
  // The handler is owned by the registration, which the client object owns; a strong pointer here
  // would keep all of them alive for good.
  std::weak_ptr<ClientObject> weak = client;
  // Refers to the table in MethodShapes, which outlives this function, so the handlers can capture
  // it by reference.
  const MethodShape& shape = MethodShapeOf(name);
  const size_t cookieIndex = CookieIndex(shape);
  object.registerMethod(
      kInterface, name, SentSignature<Args...>(shape), SentNames(shape),
      ReturnedSignature<Args...>(shape), ReturnedNames(shape),
      [this, weak, member, &shape, cookieIndex](sdbus::MethodCall call) {
        auto target = weak.lock();
        if (!target || call.getSender() != target->creator) ThrowUnknownObject(call.getPath());
        // Shared because the pool task uses the values after this handler has returned. They must
        // also outlive the member, which gets pointers into them.
        auto values = std::make_shared<StorageTuple<Args...>>();
        // Decoding comes before BeginCall, so a bad message is refused with no count to undo.
        ReadCall<Args...>(call, shape, *values);  // InvalidArgs: refused here
        // A caller that waits for its command holds a thread of its own pool,
        // never one that another client's status or stop needs.
        const bool waits = CookieOf<Args...>(cookieIndex, *values) == kWaitingCookie;
        BeginCall(*target, call.getPath(), waits);  // busy: refused here
        CallPool& pool = waits ? waitingPool_ : pool_;
        // The task holds target strongly, so the object survives a Release that arrives while the
        // member runs.
        pool.Submit([this, target, member, values, call, &shape, waits]() mutable {
          const HRESULT hr = InvokeMember(*target->object, member, *values);
          // Out of the connection's count before the reply leaves: a client that has its
          // reply may call again at once without being told busy.
          EndCallOfConnection(target->creator);
          try {
            auto reply = call.createReply();
            WriteReply<Args...>(reply, hr, shape, *values);
            reply.send();
          } catch (const sdbus::Error&) {
            // The caller has gone; nothing waits for this reply.
          }
          // The message and the decoded values go before the registration may.
          call = sdbus::MethodCall();
          values.reset();
          // Last, because it may drop the registration from which the reply was made.
          EndCall(*target, waits);
        });
      });
}

void BusServer::RegisterMethods(sdbus::IObject& object,
                                const std::shared_ptr<ClientObject>& client) {
  // The argument text is not needed here: BindMethod looks up the shape already parsed from it.
  const auto Bind = [&](auto member, const char* name, const char* /*arguments*/) {
    BindMethod(object, client, member, name);
  };
#include "platform/com/velomarch_method_table.inc"

  std::weak_ptr<ClientObject> weak = client;
  // Returns a strong pointer, which keeps the object alive until the handler is done.
  const auto owned = [weak](sdbus::MethodCall& call) {
    auto target = weak.lock();
    if (!target || call.getSender() != target->creator) ThrowUnknownObject(call.getPath());
    return target;
  };
  // Advise and Unadvise are answered inside the handler, without a pool or BeginCall, so they do
  // not count against the limit on calls in flight.
  object.registerMethod(kConnectionPointInterface, "Advise", "", {}, "iu", {kResultName, "cookie"},
                        [this, owned](sdbus::MethodCall call) {
                          auto target = owned(call);
                          const auto [hr, cookie] = Advise(*target);
                          auto reply = call.createReply();
                          reply << hr << cookie;
                          reply.send();
                        });
  object.registerMethod(kConnectionPointInterface, "Unadvise", "u", {"cookie"}, "i", {kResultName},
                        [this, owned](sdbus::MethodCall call) {
                          auto target = owned(call);
                          uint32_t cookie = 0;
                          call >> cookie;
                          const int32_t hr = Unadvise(*target, cookie);
                          auto reply = call.createReply();
                          reply << hr;
                          reply.send();
                        });
}

}  // namespace com::bus
