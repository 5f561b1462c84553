#include "platform/com/remote_sink.h"

namespace com::bus {

void RemoteSink::BindCookie(uint32_t cookie) {
  std::lock_guard lock(mutex_);
  emitter_ = sdbus::createObject(connection_, kSinkPathPrefix + std::to_string(cookie));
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
