#pragma once
// The station's sink of the server's events. Each event runs on the user-interface thread in
// arrival order (the connection's executor queues it there); the sink acts on a few kinds
// itself (keyword commands posted to the frame, system errors logged, input requests
// answered, message-line texts, "System"/"GetMessage" answered from the catalogue) and hands
// every event to every plug-in page of every environment, hidden ones included, in
// environment and page order.
//
// Nothing here runs a nested event loop: the box of Evento 0 opens non-modal and the event
// goes on at once. An event that arrives before the frame exists is queued behind the
// start-up; from the exiting flag on every event is dropped.
#include <functional>
#include <memory>

#include "hmibase/tavix.h"
#include "platform/com/ivelomarch.h"

class CStatoStazione;
class CDatiGlobali;

// The first argument and key of the station's answer to an input request.
inline constexpr int kChiaveInput = -9696;
// Bytes copied from an EventoArray at most.
inline constexpr size_t kMaxByteArray = 1 << 20;

class CEventiServer : public com::_IVelomarchEventi {
 public:
  explicit CEventiServer(CStatoStazione* app) : m_pApp(app) {}

  com::HRESULT QueryInterface(const com::IID& iid, std::shared_ptr<com::IUnknown>* object) override;
  com::HRESULT Evento(short iEvento, const com::BSTR& sMsg, double dValore) override;
  com::HRESULT EventoArray(short iEvento, com::SAFEARRAY* psa) override;
  com::HRESULT OnSystemEvent(const com::BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                             com::VARIANT* pParam3) override;
  com::HRESULT OnCompleteCommand(const com::BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                 com::VARIANT* pParam3) override;
  com::HRESULT OnCompleteElement(const com::BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                 com::tagELEMENTS* pElements) override;
  com::HRESULT OnRequestServiceEvent(const com::BSTR& sMsg, const com::BSTR& sMsgFunz, int iParam1,
                                     int iParam2, int iNumElem, com::VARIANT* pParam3) override;
  com::HRESULT OnRequestServiceEventElement(const com::BSTR& sMsg, const com::BSTR& sMsgFunz,
                                            int iParam1, int iParam2, int iNumElem,
                                            com::tagELEMENTS* pElements) override;
  com::HRESULT EventError(short, short, double, double, double, double, double, short,
                          const com::BSTR&, const com::BSTR&, const com::BSTR&, const com::BSTR&,
                          const com::BSTR&) override {
    return com::S_OK;
  }
  com::HRESULT EventoDoppio(short iEvento, const com::BSTR& sMsg, double dValore1,
                            double dValore2) override;

  // Set by ConnettiServer after the advise; cleared at disconnection (later events drop).
  CDatiGlobali* m_pDatiGlobali = nullptr;
  CStatoStazione* m_pApp;

 private:
  // Runs work now, or behind the start-up when the frame does not exist yet; never while
  // the station exits.
  void Esegui(std::function<void()> work);
  void EventoOra(short codice, const CString& testo, double valore);
  void EventoDoppioOra(short codice, const CString& testo, double a, double b);
  void RichiestaGetMessage(int p1, int p2, const com::tagELEMENTS* elementi);
  void ErroreDiSistema(const CString& testo);
  void RichiestaInput(const CString& testo, double valore);
  template <class F>
  void Inoltra(F&& call);
  void Posta(uint32_t message, uintptr_t wParam, intptr_t lParam);
};
