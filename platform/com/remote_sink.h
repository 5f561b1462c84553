/*
 * Turns the nine events of the interface into bus signals through one template, Emit. A sink is
 * built with a connection and a destination, and BindCookie later creates the object its signals
 * leave from. Until then an event returns S_OK and goes nowhere. BindCookie and Emit both use
 * emitter_ under mutex_, so binding and firing may happen on different threads.
 */
#pragma once
// A client's sink as the server sees it: each event becomes a signal from the sink's path
// to the client's connection alone, sent without waiting for anything.
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/com/bus_marshal.h"
#include "platform/com/bus_names.h"
#include "platform/com/ivelomarch.h"

namespace com::bus {

class RemoteSink : public _IVelomarchEventi {
 public:
  // Keeps a reference to the connection, which must therefore outlive the sink.
  RemoteSink(sdbus::IConnection& connection, std::string destination)
      : connection_(connection), destination_(std::move(destination)) {}

  // Needs no lock, because the string is const from construction on.
  const std::string& Destination() const { return destination_; }
  // Gives the sink its path once its cookie is known; events before it are not sent.
  void BindCookie(uint32_t cookie);

  // Hands out shared_from_this(), so the sink must already be owned by a shared_ptr. On refusal
  // *object is set to null.
  HRESULT QueryInterface(const IID& iid, std::shared_ptr<IUnknown>* object) override;

  HRESULT Evento(short iEvento, const BSTR& sMsg, double dValore) override {
    return Emit(&_IVelomarchEventi::Evento, "Evento", iEvento, sMsg, dValore);
  }
  HRESULT EventoArray(short iEvento, SAFEARRAY* psa) override {
    return Emit(&_IVelomarchEventi::EventoArray, "EventoArray", iEvento, psa);
  }
  HRESULT OnSystemEvent(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                        VARIANT* pParam3) override {
    return Emit(&_IVelomarchEventi::OnSystemEvent, "OnSystemEvent", sMsg, iParam1, iParam2,
                iNumElem, pParam3);
  }
  HRESULT OnCompleteCommand(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                            VARIANT* pParam3) override {
    return Emit(&_IVelomarchEventi::OnCompleteCommand, "OnCompleteCommand", sMsg, iParam1, iParam2,
                iNumElem, pParam3);
  }
  HRESULT OnCompleteElement(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                            tagELEMENTS* pElements) override {
    return Emit(&_IVelomarchEventi::OnCompleteElement, "OnCompleteElement", sMsg, iParam1, iParam2,
                iNumElem, pElements);
  }
  HRESULT OnRequestServiceEvent(const BSTR& sMsg, const BSTR& sMsgFunz, int iParam1, int iParam2,
                                int iNumElem, VARIANT* pParam3) override {
    return Emit(&_IVelomarchEventi::OnRequestServiceEvent, "OnRequestServiceEvent", sMsg, sMsgFunz,
                iParam1, iParam2, iNumElem, pParam3);
  }
  HRESULT OnRequestServiceEventElement(const BSTR& sMsg, const BSTR& sMsgFunz, int iParam1,
                                       int iParam2, int iNumElem, tagELEMENTS* pElements) override {
    return Emit(&_IVelomarchEventi::OnRequestServiceEventElement, "OnRequestServiceEventElement",
                sMsg, sMsgFunz, iParam1, iParam2, iNumElem, pElements);
  }
  HRESULT EventError(short iErrorCode, short iNumVal, double dVal1, double dVal2, double dVal3,
                     double dVal4, double dVal5, short iNumStr, const BSTR& sStr1,
                     const BSTR& sStr2, const BSTR& sStr3, const BSTR& sStr4,
                     const BSTR& sStr5) override {
    return Emit(&_IVelomarchEventi::EventError, "EventError", iErrorCode, iNumVal, dVal1, dVal2,
                dVal3, dVal4, dVal5, iNumStr, sStr1, sStr2, sStr3, sStr4, sStr5);
  }
  HRESULT EventoDoppio(short iEvento, const BSTR& sMsg, double dValore1, double dValore2) override {
    return Emit(&_IVelomarchEventi::EventoDoppio, "EventoDoppio", iEvento, sMsg, dValore1,
                dValore2);
  }

 private:
  // The unnamed method pointer is never called. It only supplies Args, so the values are written
  // with the types the interface declares and not those deduced from the call.
  template <typename... Args, typename... Actual>
  HRESULT Emit(HRESULT (_IVelomarchEventi::*)(Args...), const char* name, Actual&&... actual) {
    // Held until the signal is sent, so events of one sink go out one at a time.
    std::lock_guard lock(mutex_);
    if (!emitter_) return S_OK;
    try {
      auto signal = emitter_->createSignal(kEventInterface, name);
      // Without a destination the signal would be a broadcast to every matching listener.
      signal.setDestination(destination_);
      WriteArguments<Args...>(signal, actual...);
      signal.send();
    } catch (const sdbus::Error&) {
      // A sink that has gone is not the server's concern: its connection's end frees it.
    }
    // Also reached after a bus error, so S_OK does not mean that the client received the event.
    return S_OK;
  }

  sdbus::IConnection& connection_;
  const std::string destination_;  // the client's unique connection name
  std::mutex mutex_;
  std::unique_ptr<sdbus::IObject> emitter_;  // object at /VelomarchSRV/Sink<cookie>
};

}  // namespace com::bus
