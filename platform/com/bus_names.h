#pragma once
// The names under which the automation interface lives on the bus.
#include <cstddef>

namespace com::bus {

inline constexpr const char* kServiceName = "VelomarchSRV.Velomarch";  // both ProgIDs
inline constexpr const char* kFactoryPath = "/VelomarchSRV";
inline constexpr const char* kFactoryInterface = "VelomarchSRV.Factory";  // CreateInstance, Release
inline constexpr const char* kObjectPathPrefix = "/VelomarchSRV/Velomarch";  // + object number
inline constexpr const char* kSinkPathPrefix = "/VelomarchSRV/Sink";         // + cookie
inline constexpr const char* kInterface = "VelomarchSRV.IVelomarch";
inline constexpr const char* kConnectionPointInterface = "VelomarchSRV.IConnectionPoint";
inline constexpr const char* kEventInterface = "VelomarchSRV._IVelomarchEventi";
inline constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
// CreateInstance's answer to a connection that holds kMaxObjectsPerConnection objects
// (E_OUTOFMEMORY for the client).
inline constexpr const char* kNoMemory = "org.freedesktop.DBus.Error.NoMemory";
inline constexpr size_t kMaxObjectsPerConnection = 64;
// A method call beyond the calls one connection may have in flight (RPC_E_SERVERCALL_RETRYLATER
// for the client: the server is busy with that caller's calls; ask again once some have
// answered).
inline constexpr const char* kBusy = "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr size_t kDefaultCallsPerConnection = 64;
inline constexpr size_t kDefaultCallThreads = 64;  // the pool of the calls that do not wait
// CreateInstance's answer once the server has begun to end: the client waits for the name
// to go and asks again, which starts a fresh server.
inline constexpr const char* kServerEnding = "VelomarchSRV.Error.ServerEnding";

}  // namespace com::bus
