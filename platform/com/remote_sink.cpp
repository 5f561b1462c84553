#include "platform/com/remote_sink.h"

#include "platform/com/bus_methods.h"

namespace com::bus {

void RemoteSink::BindCookie(uint32_t cookie) {
  std::lock_guard lock(mutex_);
  emitter_ = sdbus::createObject(connection_, kSinkPathPrefix + std::to_string(cookie));
  try {
    RegisterEventSignals(*emitter_);  // for introspection only
    emitter_->finishRegistration();
  } catch (const sdbus::Error&) {
    // The cookie's previous sink still declares them while a firing holds it; signals go
    // out from the path all the same.
  }
}

HRESULT RemoteSink::QueryInterface(const IID& iid, std::shared_ptr<IUnknown>* object) {
  if (iid == IID_IUnknown || iid == IID__IVelomarchEventi) {
    *object = shared_from_this();
    return S_OK;
  }
  object->reset();
  return E_NOINTERFACE;
}

}  // namespace com::bus
