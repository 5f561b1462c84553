#pragma once
// The server side of the bus transport.
//
//   /VelomarchSRV                 factory: CreateInstance() -> o object, Release(o object)
//                                 -> i hr
//   /VelomarchSRV/Velomarch<n>    one per client object (n never reused); interfaces
//                                 VelomarchSRV.IVelomarch (the 69 methods, arguments named
//                                 and directed as the method table says),
//                                 VelomarchSRV.IConnectionPoint (Advise() -> (i hr,
//                                 u cookie), Unadvise(u cookie) -> i hr) and, declared for
//                                 introspection, VelomarchSRV._IVelomarchEventi
//   /VelomarchSRV/Sink<cookie>    the path the events of one sink are sent from
//
// An object path answers only the connection that created it; any other caller, and a
// released path, gets UnknownObject. A connection holds at most kMaxObjectsPerConnection
// objects: CreateInstance beyond them is refused with NoMemory. Methods of IVelomarch are
// decoded on the bus thread (bad arguments are refused there) and run on the call pool,
// which replies; factory and connection-point calls run on the bus thread. An event is a
// signal sent to its sink's connection only, never awaited. Releasing an object unadvises
// the sinks advised through it; a connection that leaves the bus has its objects released
// and its sinks unadvised. A released object's registration, from which its replies are
// made, stays until its last call has replied; a reply to a caller that has gone is dropped.
// A caller waiting for its command's end (cookie -2) is served on a pool of its own, so the
// status, stop and emergency calls of others always find a thread.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/com/bus_names.h"
#include "platform/com/call_pool.h"
#include "platform/com/ivelomarch.h"

namespace com::bus {

class BusServer {
 public:
  // Makes the object behind one client activation (a CVelomarch); null refuses it with
  // kServerEnding.
  using Factory = std::function<std::shared_ptr<IVelomarch>()>;
  // Told the number of live objects after every creation and release.
  using ObjectCountListener = std::function<void(size_t liveObjects)>;

  // maxCallsPerConnection: the calls of IVelomarch one connection may have in flight; one
  // more is refused with kBusy.
  BusServer(sdbus::IConnection& connection, Factory factory,
            size_t maxCallThreads = kDefaultCallThreads,
            size_t maxCallsPerConnection = kDefaultCallsPerConnection);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  void SetObjectCountListener(ObjectCountListener listener);
  // The server has begun to end: every later call of IVelomarch is refused with
  // kServerEnding; waits, at most bound, for the calls that do not wait for a command to end.
  // False when some still run after it.
  bool RefuseCalls(std::chrono::milliseconds bound);
  size_t LiveObjects() const;

 private:
  struct ClientObject;
  // A sink as advised: the point it was advised on (kept until the sink goes) and the path
  // of the object it was advised through.
  struct Advised {
    std::shared_ptr<IConnectionPoint> point;
    std::string objectPath;
  };
  using AdvisedSinks = std::map<uint32_t, Advised>;  // by cookie

  void RegisterFactory();
  void WatchDeadConnections();
  std::string CreateInstance(const std::string& creator);
  int32_t Release(const std::string& caller, const std::string& path);
  void RegisterMethods(sdbus::IObject& object, const std::shared_ptr<ClientObject>& client);
  template <typename... Args>
  void BindMethod(sdbus::IObject& object, const std::shared_ptr<ClientObject>& client,
                  HRESULT (IVelomarch::*member)(Args...), const char* name);
  std::pair<int32_t, uint32_t> Advise(ClientObject& client);
  int32_t Unadvise(ClientObject& client, uint32_t cookie);
  void ForgetConnection(const std::string& uniqueName);
  static void UnadviseAll(const AdvisedSinks& sinks);
  size_t ObjectsOf(const std::string& creator) const;  // caller holds mutex_
  void ReportObjectCount();
  // The object's path no longer answers; its registration goes once no call is in flight.
  void RetireObject(ClientObject& client);
  // A call counted against its connection's bound and its object (kBusy past the bound,
  // UnknownObject once the object is released), and its end.
  void BeginCall(ClientObject& client, const std::string& path, bool waits);
  // The connection's count ends before the reply is sent, the rest after it.
  void EndCall(ClientObject& client, bool waits);
  void EndCallOfConnection(const std::string& creator);
  void EndUnwaitedCall(bool waits);

  sdbus::IConnection& connection_;
  Factory factory_;
  const size_t maxCallsPerConnection_;
  std::unique_ptr<sdbus::IObject> factoryObject_;
  sdbus::Slot nameOwnerWatch_;

  mutable std::mutex mutex_;
  uint64_t nextObjectNumber_ = 1;
  std::map<std::string, std::shared_ptr<ClientObject>> objects_;  // by path
  // Who advised what: by connection and cookie.
  std::map<std::string, AdvisedSinks> cookiesByConnection_;
  std::map<std::string, size_t> callsByConnection_;  // calls in flight, by connection
  bool refusing_ = false;
  size_t unwaitedCalls_ = 0;  // calls in flight on pool_
  std::condition_variable unwaitedCallsEnded_;
  ObjectCountListener objectCountListener_;

  // Last, so that they drain before what their calls' ends use is destroyed.
  CallPool pool_;
  // Calls whose caller waits for its command's end (cookie -2): as many threads as they need,
  // bounded by the connections' bound on calls in flight.
  CallPool waitingPool_;
};

}  // namespace com::bus
