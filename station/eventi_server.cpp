/*
 * Server events become closures that own copies of their arguments, so they can run after the
 * server's call has returned. Esegui runs a closure at once or queues it, and Inoltra then offers
 * the event to the plug-in pages one after another. Some events are also acted on here, and a few,
 * such as input requests and "System"/"GetMessage", stop here and reach no page. The event methods
 * return S_OK whatever the work does, so a failure inside it is not reported to the server.
 */
#include "station/eventi_server.h"

#include <QApplication>
#include <QMessageBox>
#include <cmath>

#include "hmibase/dati_globali.h"
#include "hmibase/helpers.h"
#include "hmibase/visualizzatore_msg.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/resources.h"
#include "station/dialoghi_stazione.h"
#include "station/log_giornaliero.h"
#include "station/main_frame.h"
#include "station/messaggi_attivi.h"
#include "station/risorse_stazione.h"
#include "station/stato_stazione.h"

namespace {

// One keyword and the message it posts: wParam selects the command and the event's value travels
// as lParam, multiplied by 1000 first where millesimi is set.
struct Parola {
  const char* testo;
  uint32_t messaggio;
  uintptr_t wParam;
  bool millesimi;  // (int) (value x 1000)
};

// The keyword commands of Evento code 1.
constexpr Parola kParole[] = {
    {"SET_MESSAGE", WM_MESSAGGIO_ALLARME, 1, false},
    {"CLR_MESSAGE", WM_MESSAGGIO_ALLARME, 2, false},
    {"CLR_ALL_MESSAGES", WM_MESSAGGIO_ALLARME, 3, false},
    {"KYB_MESSAGE_SPEED", WM_COMANDO_TASTIERA, 1, false},
    {"KYB_MESSAGE_FEED", WM_COMANDO_TASTIERA, 2, false},
    {"KYB_MESSAGE_TASTO", WM_COMANDO_TASTIERA, 5, false},
    {"KYB_MESSAGE_RAPIDO", WM_COMANDO_TASTIERA, 6, false},
    {"KYB_MESSAGE_ABS_SPEED", WM_COMANDO_TASTIERA, 7, true},
    {"KYB_MESSAGE_ABS_RAPIDO", WM_COMANDO_TASTIERA, 8, true},
    {"KYB_MESSAGE_ABS_FEED", WM_COMANDO_TASTIERA, 9, true},
    {"KYB_MESSAGE_CHANGE_MENU", WM_COMANDO_TASTIERA, 13, false},
    {"KYB_MESSAGE_CHANGE_USER", WM_COMANDO_TASTIERA, 14, false},
    {"KYB_MESSAGE_EXECUTE_APP", WM_COMANDO_TASTIERA, 15, false},
    {"CLOSE_KYB", WM_COMANDO_TASTIERA, 16, true},
};

// (int) of a double, truncated toward zero; out of range gives the nearest bound.
intptr_t Intero(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  // Otherwise -2.7 gives -2 and 3e9 gives 2147483647.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  // Written as a subtraction because 2147483648 does not fit an int literal.
  if (value <= -2147483648.0) return -2147483647 - 1;
  return static_cast<intptr_t>(static_cast<int>(value));
}

CString Testo(const com::BSTR& text) { return text.ToCp1252(); }

}  // namespace

com::HRESULT CEventiServer::QueryInterface(const com::IID& iid,
                                           std::shared_ptr<com::IUnknown>* object) {
  if (iid == com::IID_IUnknown || iid == com::IID__IVelomarchEventi) {
    *object = shared_from_this();
    return com::S_OK;
  }
  // The caller's pointer is emptied on refusal, so it cannot go on using an earlier object.
  object->reset();
  return com::E_NOINTERFACE;
}

void CEventiServer::Esegui(std::function<void()> work) {
  if (m_pApp == nullptr || m_pApp->m_bUscita) return;
  // With a frame the work runs inside the caller's call and is finished when Esegui returns.
  if (m_pApp->Frame() != nullptr) {
    work();
    return;
  }
  // Before the frame exists: behind the start-up, checked again when it runs.
  auto self = std::dynamic_pointer_cast<CEventiServer>(shared_from_this());
  // The work captures a raw this, so self keeps the sink alive until the queue reaches it. The
  // application pointer may be cleared or the exit may begin in the meantime, hence the second
  // test.
  QMetaObject::invokeMethod(
      qApp,
      [self, work = std::move(work)] {
        if (self->m_pApp && !self->m_pApp->m_bUscita) work();
      },
      Qt::QueuedConnection);
}

template <class F>
void CEventiServer::Inoltra(F&& call) {
  for (const auto& ambiente : m_pApp->m_arrayAmbienti) {
    for (const auto& voce : ambiente->m_arrayPagine) {
      if (voce->m_nTipo == TipoPagina::Plugin && voce->m_pPagina) call(*voce->m_pPagina);
      // A page's handler may start the exit or clear m_pApp, so both are tested before the loop
      // touches the arrays again.
      if (m_pApp == nullptr || m_pApp->m_bUscita) return;
    }
  }
}

// Posted rather than sent: the frame handles the message later, after the current event has moved
// on.
void CEventiServer::Posta(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  mfc::PostMessage(m_pApp->Frame(), message, wParam, lParam);
}

com::HRESULT CEventiServer::Evento(short iEvento, const com::BSTR& sMsg, double dValore) {
  Esegui([this, iEvento, text = Testo(sMsg), dValore] { EventoOra(iEvento, text, dValore); });
  return com::S_OK;
}

// A case that breaks goes on to the pages below, while one that returns keeps the event here, as
// codes 6 and 7 do. An unknown code is simply forwarded.
void CEventiServer::EventoOra(short codice, const CString& testo, double valore) {
  switch (codice) {
    case 0: {
      // Non-modal: the event goes on while the box is open.
      auto* box = new QMessageBox(QMessageBox::NoIcon, "VelomarchStation",
                                  mfc::ToQString(testo.Str()), QMessageBox::Ok, m_pApp->Frame());
      // open() returns at once and no pointer to the box is kept, so it must delete itself when
      // closed.
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
      break;
    }
    case 1:
      for (const Parola& parola : kParole) {
        if (testo == parola.testo) {
          // KYB_MESSAGE_ABS_SPEED with 1.25 posts wParam 7 and lParam 1250. A keyword not in the
          // table posts nothing, but the pages still get it.
          Posta(parola.messaggio, parola.wParam,
                parola.millesimi ? Intero(valore * 1000.0) : Intero(valore));
          break;
        }
      }
      break;
    case 5:
      ErroreDiSistema(testo);
      break;
    case 6:
      RichiestaInput(testo, valore);
      return;
    case 7:
      if (m_pDatiGlobali && m_pDatiGlobali->m_pVisualizzatoreMsg)
        m_pDatiGlobali->m_pVisualizzatoreMsg->VisualizzaMessaggio(testo);
      return;
    default:
      break;
  }
  Inoltra([&](CPagina& page) { InoltroEventi::Evento(page, codice, testo, valore); });
}

void CEventiServer::ErroreDiSistema(const CString& testo) {
  if (!m_pDatiGlobali) return;
  // While a dialog is open, a further error opens no window and leaves a trace only in the log, if
  // that is enabled.
  if (!m_pApp->m_pDlgErroreSistema && !m_pDatiGlobali->m_bDialogoAperto) {
    // The scope has to last through construction and Crea, so the dialog finds its resources; a
    // null m_hRisorse falls back to the station's own.
    mfc::ResourceScope scope(m_pApp->m_hRisorse ? m_pApp->m_hRisorse : RisorseStazione());
    auto* dialog = new CDlgErroreSistema(m_pApp->Frame(), m_pDatiGlobali, testo);
    m_pApp->m_pDlgErroreSistema = dialog;
    dialog->Crea();
  }
  if (m_pApp->m_bLogSystemErrors) ScriviLogGiornaliero(m_pDatiGlobali->m_strPathLogErrori, testo);
}

void CEventiServer::RichiestaInput(const CString& testo, double valore) {
  if (!m_pDatiGlobali || !m_pDatiGlobali->m_pServer) return;
  if (m_pApp->m_pDlgInputTastiera || m_pDatiGlobali->m_bDialogoAperto) {
    // One window at a time: the program goes on with its default.
    com::tagELEMENTS elements{};
    elements.dElements[0] = valore;
    int error = 0;
    // Answers with the value the request brought, under the same two keys the dialog would have
    // been given.
    m_pDatiGlobali->m_pServer->WriteServiceElementAndContinue(
        1, com::Bstr::FromCp1252(testo.Str()), kChiaveInput, kChiaveInput, 1, &elements, &error);
    return;
  }
  mfc::ResourceScope scope(m_pApp->m_hRisorse ? m_pApp->m_hRisorse : RisorseStazione());
  auto* dialog = new CDlgInputTastiera(m_pApp->Frame(), m_pDatiGlobali, testo, valore, kChiaveInput,
                                       kChiaveInput);
  m_pApp->m_pDlgInputTastiera = dialog;
  dialog->Crea();
}

com::HRESULT CEventiServer::EventoDoppio(short iEvento, const com::BSTR& sMsg, double dValore1,
                                         double dValore2) {
  Esegui([this, iEvento, text = Testo(sMsg), dValore1, dValore2] {
    EventoDoppioOra(iEvento, text, dValore1, dValore2);
  });
  return com::S_OK;
}

// Only "CLR_MESSAGE" works on the spot: a = 10 and b = 12 remove messages 10, 11 and 12, and b
// below a removes none. The other keywords post to the frame.
void CEventiServer::EventoDoppioOra(short codice, const CString& testo, double a, double b) {
  if (codice == 1) {
    if (testo == "SET_MESSAGE") {
      Posta(WM_MESSAGGIO_ALLARME, 1, Intero(a));
    } else if (testo == "CLR_MESSAGE") {
      // Bounded: a range wider than the numbers an int holds clears nothing more.
      for (double x = a; x <= b && x - a <= 65536.0; x += 1.0) RimuoviMessaggioAttivo(*m_pApp, x);
    } else if (testo == "CLR_ALL_MESSAGES") {
      Posta(WM_MESSAGGIO_ALLARME, 3, Intero(a));
    } else if (testo == "CHANGE_PAGE") {
      // Numbers from 1 become indexes from 0: a = 3 and b = 5 post 12 with 2, then 11 with 4.
      // Posted messages keep their order, so 12 is handled first.
      Posta(WM_COMANDO_TASTIERA, 12, Intero(a - 1));
      Posta(WM_COMANDO_TASTIERA, 11, Intero(b - 1));
    }
  }
  Inoltra([&](CPagina& page) { InoltroEventi::EventoDoppio(page, codice, testo, a, b); });
}

com::HRESULT CEventiServer::EventoArray(short iEvento, com::SAFEARRAY* psa) {
  // A null array, or one that does not hold bytes, is accepted and ignored.
  if (psa == nullptr || psa->Bytes() == nullptr) return com::S_OK;
  // Every element and a 0 byte after it, so a page may read it as a text.
  std::vector<uint8_t> bytes = *psa->Bytes();
  // Cut before the final 0 is added, so the terminator survives even at the full limit.
  if (bytes.size() > kMaxByteArray) bytes.resize(kMaxByteArray);
  bytes.push_back(0);
  Esegui([this, iEvento, bytes = std::move(bytes)]() mutable {
    Inoltra([&](CPagina& page) {
      // The page gets a writable pointer; a fresh copy keeps its changes from the next page.
      std::vector<uint8_t> copy = bytes;  // each page its own buffer
      InoltroEventi::EventoArray(page, iEvento, copy.data());
    });
  });
  return com::S_OK;
}

namespace {
// Null stays null. Shared ownership is used because std::function needs a closure that can be
// copied; the pages of one event all receive the same copy.
std::shared_ptr<com::VARIANT> Copia(com::VARIANT* value) {
  return value ? std::make_shared<com::VARIANT>(*value) : nullptr;
}
std::shared_ptr<com::tagELEMENTS> Copia(com::tagELEMENTS* value) {
  return value ? std::make_shared<com::tagELEMENTS>(*value) : nullptr;
}
}  // namespace

com::HRESULT CEventiServer::OnSystemEvent(const com::BSTR& sMsg, int p1, int p2, int n,
                                          com::VARIANT* v) {
  Esegui([this, text = Testo(sMsg), p1, p2, n, value = Copia(v)] {
    Inoltra(
        [&](CPagina& page) { InoltroEventi::OnSystemEvent(page, text, p1, p2, n, value.get()); });
  });
  return com::S_OK;
}

com::HRESULT CEventiServer::OnCompleteCommand(const com::BSTR& sMsg, int p1, int p2, int n,
                                              com::VARIANT* v) {
  Esegui([this, text = Testo(sMsg), p1, p2, n, value = Copia(v)] {
    Inoltra([&](CPagina& page) {
      InoltroEventi::OnCompleteCommand(page, text, p1, p2, n, value.get());
    });
  });
  return com::S_OK;
}

com::HRESULT CEventiServer::OnCompleteElement(const com::BSTR& sMsg, int p1, int p2, int n,
                                              com::tagELEMENTS* e) {
  Esegui([this, text = Testo(sMsg), p1, p2, n, value = Copia(e)] {
    Inoltra([&](CPagina& page) {
      InoltroEventi::OnCompleteElement(page, text, p1, p2, n, value.get());
    });
  });
  return com::S_OK;
}

com::HRESULT CEventiServer::OnRequestServiceEvent(const com::BSTR& sMsg, const com::BSTR& sFunz,
                                                  int p1, int p2, int n, com::VARIANT* v) {
  Esegui([this, text = Testo(sMsg), funz = Testo(sFunz), p1, p2, n, value = Copia(v)] {
    Inoltra([&](CPagina& page) {
      InoltroEventi::OnRequestServiceEvent(page, text, funz, p1, p2, n, value.get());
    });
  });
  return com::S_OK;
}

com::HRESULT CEventiServer::OnRequestServiceEventElement(const com::BSTR& sMsg,
                                                         const com::BSTR& sFunz, int p1, int p2,
                                                         int n, com::tagELEMENTS* e) {
  Esegui([this, text = Testo(sMsg), funz = Testo(sFunz), p1, p2, n, value = Copia(e)] {
    // Both texts must match exactly; the request is then answered here and no page sees it.
    if (text == "System" && funz == "GetMessage") {
      RichiestaGetMessage(p1, p2, value.get());
      return;
    }
    Inoltra([&](CPagina& page) {
      InoltroEventi::OnRequestServiceEventElement(page, text, funz, p1, p2, n, value.get());
    });
  });
  return com::S_OK;
}

void CEventiServer::RichiestaGetMessage(int p1, int p2, const com::tagELEMENTS* elementi) {
  // A request without elements looks for message number 0; the first catalogue entry with the
  // wanted number wins.
  const double wanted = elementi ? elementi->dElements[0] : 0.0;
  std::string answer;
  for (const auto& voce : m_pApp->m_arrayErrori) {
    if (static_cast<double>(voce->m_nNumero) == wanted) {
      answer = voce->m_strMessaggio.Str();
      break;
    }
  }
  std::vector<double> values;
  // The length comes first, then one value per character: "Hi" is sent as 2, 72, 105. An unknown
  // number leaves the text empty, so the reply is a single 0.
  values.push_back(static_cast<double>(answer.size()));
  // Through signed char, bytes above 127 go out negative: 0xE8 becomes -24.
  for (char c : answer) values.push_back(static_cast<double>(static_cast<signed char>(c)));
  auto array = com::SafeArray::FromDoubles(std::move(values));
  if (!array || !m_pDatiGlobali || !m_pDatiGlobali->m_pServer) return;
  // Counted before the array is moved into the variant, since the pointer is empty afterwards.
  const int count = static_cast<int>(array->Count());
  com::VARIANT variant = com::Variant::Array(std::move(array));
  int error = 0;
  // p1 and p2 go back as they came with the request.
  m_pDatiGlobali->m_pServer->WriteServiceParameterAndContinue(1, com::BSTR("System"), p1, p2, count,
                                                              &variant, &error);
}
