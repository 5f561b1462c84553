#pragma once
// The server side of the bus transport.
//
//   /VelomarchSRV                 factory: CreateInstance() -> o, Release(o) -> i
//   /VelomarchSRV/Velomarch<n>    one per client object (n never reused); interfaces
//                                 VelomarchSRV.IVelomarch (the 69 methods) and
//                                 VelomarchSRV.IConnectionPoint (Advise() -> (i hr,
//                                 u cookie), Unadvise(u) -> i)
//   /VelomarchSRV/Sink<cookie>    the path the events of one sink are sent from
//
// An object path answers only the connection that created it; any other caller, and a
// released path, gets UnknownObject. Methods of IVelomarch are decoded on the bus thread
// (bad arguments are refused there) and run on the call pool, which replies; factory and
// connection-point calls run on the bus thread. An event is a signal sent to its sink's
// connection only, never awaited. A connection that leaves the bus has its objects
// released and its sinks unadvised.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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

  BusServer(sdbus::IConnection& connection, Factory factory, size_t maxCallThreads = 64);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  void SetObjectCountListener(ObjectCountListener listener);
  size_t LiveObjects() const;

 private:
  struct ClientObject;
  struct AdvisedSink;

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
  void ReportObjectCount();

  sdbus::IConnection& connection_;
  Factory factory_;
  CallPool pool_;
  std::unique_ptr<sdbus::IObject> factoryObject_;
  sdbus::Slot nameOwnerWatch_;

  mutable std::mutex mutex_;
  uint64_t nextObjectNumber_ = 1;
  std::map<std::string, std::shared_ptr<ClientObject>> objects_;  // by path
  // Who advised what, and through which point (the point stays until the sink goes).
  std::map<std::string, std::map<uint32_t, std::shared_ptr<IConnectionPoint>>> cookiesByConnection_;
  ObjectCountListener objectCountListener_;
};

}  // namespace com::bus
