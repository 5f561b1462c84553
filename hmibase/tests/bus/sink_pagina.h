/*
 * Passes the server's callbacks on to the page through InoltroEventi, turning each BSTR into
 * CP1252 text on the way. Only the events with an InoltroEventi call reach the page; the others
 * are accepted and dropped. Every event answers S_OK, with or without a page, so the sender never
 * sees a failure from here. Completed elements are also counted, for a test to check.
 */
#pragma once
// The bus tests' event sink: the server's events handed to one page, on the thread that runs
// the proxy's executor, as the station's sink hands them.
#include <memory>

#include "hmibase/pagina.h"
#include "platform/com/ivelomarch.h"

namespace tavix::testing {

class SinkPagina : public com::_IVelomarchEventi {
 public:
  // Borrowed, not owned: the sink never deletes the page, so whoever sets the pointer must clear
  // it before the page goes.
  CPagina* pagina = nullptr;

  com::HRESULT QueryInterface(const com::IID& iid,
                              std::shared_ptr<com::IUnknown>* object) override {
    // shared_from_this needs a sink already held by a shared_ptr; one on the stack cannot answer
    // this query.
    if (iid == com::IID_IUnknown || iid == com::IID__IVelomarchEventi) {
      *object = shared_from_this();
      return com::S_OK;
    }
    object->reset();
    return com::E_NOINTERFACE;
  }
  com::HRESULT Evento(short codice, const com::BSTR& m, double v) override {
    if (pagina) InoltroEventi::Evento(*pagina, codice, m.ToCp1252(), v);
    return com::S_OK;
  }
  com::HRESULT EventoDoppio(short codice, const com::BSTR& m, double a, double b) override {
    if (pagina) InoltroEventi::EventoDoppio(*pagina, codice, m.ToCp1252(), a, b);
    return com::S_OK;
  }
  com::HRESULT EventoArray(short, com::SAFEARRAY*) override { return com::S_OK; }
  com::HRESULT OnSystemEvent(const com::BSTR&, int, int, int, com::VARIANT*) override {
    return com::S_OK;
  }
  com::HRESULT OnCompleteCommand(const com::BSTR& m, int a, int b, int n,
                                 com::VARIANT* v) override {
    if (pagina) InoltroEventi::OnCompleteCommand(*pagina, m.ToCp1252(), a, b, n, v);
    return com::S_OK;
  }
  com::HRESULT OnCompleteElement(const com::BSTR& m, int a, int b, int n,
                                 com::tagELEMENTS* e) override {
    // Counted before the page check, so elements arriving while no page is set are included.
    ++elementi;
    if (pagina) InoltroEventi::OnCompleteElement(*pagina, m.ToCp1252(), a, b, n, e);
    return com::S_OK;
  }
  com::HRESULT OnRequestServiceEvent(const com::BSTR&, const com::BSTR&, int, int, int,
                                     com::VARIANT*) override {
    return com::S_OK;
  }
  com::HRESULT OnRequestServiceEventElement(const com::BSTR& m, const com::BSTR& f, int a, int b,
                                            int n, com::tagELEMENTS* e) override {
    if (pagina)
      InoltroEventi::OnRequestServiceEventElement(*pagina, m.ToCp1252(), f.ToCp1252(), a, b, n, e);
    return com::S_OK;
  }
  com::HRESULT EventError(short, short, double, double, double, double, double, short,
                          const com::BSTR&, const com::BSTR&, const com::BSTR&, const com::BSTR&,
                          const com::BSTR&) override {
    return com::S_OK;
  }
  int elementi = 0;
};

}  // namespace tavix::testing
