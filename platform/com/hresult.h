#pragma once
// COM result codes as the clients and the server's methods exchange them. Methods return
// S_OK (done) or S_FALSE (refused, reason in piError); the failure codes come from the
// connection point and from the transport, which never throws at a caller.
#include <cstdint>

namespace com {

enum class HResult : int32_t {
  Ok = 0,
  False = 1,
  NoInterface = static_cast<int32_t>(0x80004002u),
  Pointer = static_cast<int32_t>(0x80004003u),
  Fail = static_cast<int32_t>(0x80004005u),
  OutOfMemory = static_cast<int32_t>(0x8007000Eu),
  InvalidArg = static_cast<int32_t>(0x80070057u),
  ConnectNoConnection = static_cast<int32_t>(0x80040200u),
  ConnectAdviseLimit = static_cast<int32_t>(0x80040201u),
  ClassNotRegistered = static_cast<int32_t>(0x80040154u),
  RpcDisconnected = static_cast<int32_t>(0x80010108u),
  RpcServerCallRetryLater = static_cast<int32_t>(0x8001010Au),
};

using HRESULT = HResult;

inline constexpr HRESULT S_OK = HResult::Ok;
inline constexpr HRESULT S_FALSE = HResult::False;
inline constexpr HRESULT E_NOINTERFACE = HResult::NoInterface;
inline constexpr HRESULT E_POINTER = HResult::Pointer;
inline constexpr HRESULT E_FAIL = HResult::Fail;
inline constexpr HRESULT E_OUTOFMEMORY = HResult::OutOfMemory;
inline constexpr HRESULT E_INVALIDARG = HResult::InvalidArg;
inline constexpr HRESULT CONNECT_E_NOCONNECTION = HResult::ConnectNoConnection;
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = HResult::ConnectAdviseLimit;
inline constexpr HRESULT REGDB_E_CLASSNOTREG = HResult::ClassNotRegistered;
inline constexpr HRESULT RPC_E_DISCONNECTED = HResult::RpcDisconnected;
inline constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = HResult::RpcServerCallRetryLater;

constexpr int32_t ToInt(HRESULT hr) { return static_cast<int32_t>(hr); }
constexpr HRESULT FromInt(int32_t value) { return static_cast<HRESULT>(value); }
constexpr bool Succeeded(HRESULT hr) { return ToInt(hr) >= 0; }
constexpr bool Failed(HRESULT hr) { return ToInt(hr) < 0; }

}  // namespace com
