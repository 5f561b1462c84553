#include "pages/BLOB/pagina_visione.h"

#include <algorithm>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/log.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/mfc/controls.h"
#include "vision/grabber/grabber.h"

namespace {

constexpr int kMargine = 4;

// The parameter form of a request's values: a one-dimensional array of doubles, read from
// its lower bound on.
std::vector<double> Valori(const VARIANT* valori) {
  if (valori == nullptr) return {};
  if (valori->Vt() != (com::VT_ARRAY | com::Code(com::VarType::R8))) return {};
  const com::SafeArray* array = valori->ArrayValue();
  if (array == nullptr || array->Doubles() == nullptr) return {};
  const std::vector<double>& d = *array->Doubles();
  return std::vector<double>(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                                        d.size(), visione::kMaxValori)));
}

}  // namespace

CPaginaVisione::CPaginaVisione(CDatiGlobali* datiGlobali, const char* modulo,
                               const visione::LibreriaVisione& libreria)
    : CPagina(datiGlobali, modulo), m_timer([this](int) { OnTimer(); }), lib_(libreria) {}

CPaginaVisione::~CPaginaVisione() {
  m_timer.KillTimer(kTimerLive);
  idTimerLive_ = 0;
  coda_.clear();  // unsent replies are dropped
  if (finestra_) {
    finestra_->Rilascia();
    delete finestra_;
    finestra_ = nullptr;
  }
  lumagra::SetMessageBox({});
}

bool CPaginaVisione::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int id : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 17, 18}) didascalie.push_back(CaricaStringa(id));
  CreaTasti(didascalie, -1);
  idTimerLive_ = 0;
  AggiornamentoIniziale();
  return true;
}

void CPaginaVisione::AggiornamentoIniziale() {
  const std::string utente = m_pDatiGlobali ? m_pDatiGlobali->m_strPathUtente.Str() : "";
  stato_.PathUtente = utente;
  nomeFileVisione_ = utente + "vision.ini";
  static constexpr const char* kTest[4] = {"TEST1.BMP", "TEST2.BMP", "TEST3.BMP", "FOTO.BMP"};
  for (size_t i = 0; i < 4; ++i) stato_.NomeFileTest[i] = utente + kTest[i];
  stato_.TelecameraAttiva = 0;
  stato_.flagLive = 1;
  flagEditRegione_ = 0;
  stato_.modoLive = 0;

  impostazioni_ = visione::LeggiImpostazioni(nomeFileVisione_);
  stato_.NumeroTelecamere = impostazioni_.NumeroTelecamere;
  stato_.Progressiva = impostazioni_.Progressiva;
  stato_.SchedaDoppia = impostazioni_.SchedaDoppia;
  stato_.chiave = impostazioni_.blob.Chiave;
  stato_.TelecameraAttiva = 0;
  stato_.SlotFinestra = 0;

  // The grabber's failures are shown as the station shows its own messages.
  lumagra::SetMessageBox([this](std::string_view caption, std::string_view text) {
    mfc::MessageBox(this, CString(text), CString(caption), mfc::MB_OK | mfc::MB_ICONERROR);
  });
  finestra_ = new visione::CFinestraImmagine(lib_, stato_, this);
  mfc::SetDlgCtrlID(finestra_, visione::CFinestraImmagine::kIdControllo);
  finestra_->setGeometry(kMargine, kMargine, kLarghezzaFinestra, kAltezzaFinestra);
  finestra_->Inizializza(this, impostazioni_.fft);
  finestra_->blob = impostazioni_.blob;
  finestra_->pm = impostazioni_.pm;
  servizi_ = std::make_unique<visione::ServiziVisione>(lib_, stato_, *finestra_);

  if (stato_.NumeroTelecamere >= 1) {
    lib_.SetPhysicalCamera(stato_.TelecameraAttiva + 1);
  } else {
    visione::CaricaImmagineTest(lib_, stato_, stato_.TelecameraAttiva);
  }
  idTimerLive_ = m_timer.SetTimer(kTimerLive, kPeriodoLive);
}

void CPaginaVisione::OnTimer() {
  // The window timer is single-shot and armed again after its handler: the next 40 ms start
  // after the refresh, and ticks never pile up. A hidden page lets it tick and draws nothing.
  if (IsAttiva() && stato_.flagLive && finestra_) finestra_->MostraLive(stato_.modoLive);
}

void CPaginaVisione::Telecamera(int c) {
  stato_.flagLive = 1;
  flagEditRegione_ = 0;
  stato_.TelecameraAttiva = static_cast<short>(c);
  if (stato_.NumeroTelecamere >= c + 1) {
    lib_.SetPhysicalCamera(c + 1);
  } else {
    visione::CaricaImmagineTest(lib_, stato_, c);
  }
}

void CPaginaVisione::OnTasto(int tasto) {
  if (!finestra_) return;
  const auto congela = [this] {
    stato_.flagLive = 0;
    flagEditRegione_ = 0;
  };
  // The parameter dialogs leave the picture frozen in edit mode however they were closed.
  const auto modifica = [this] {
    stato_.flagLive = 0;
    flagEditRegione_ = 1;
  };
  switch (tasto) {
    case 1:
      congela();
      finestra_->MostraFFT();
      break;
    case 2:
      stato_.flagLive = 1;
      flagEditRegione_ = 0;
      break;
    case 3:
      congela();
      finestra_->MostraBlob();
      break;
    case 4:
      congela();
      finestra_->MostraForme();
      break;
    case 5:
    case 6:
    case 8:
      modifica();
      break;
    case 7:
      congela();
      finestra_->MostraPatternMatching();
      break;
    case 9:
    case 10:
    case 11:
    case 12:
      Telecamera(tasto - 9);
      break;
    default:
      break;
  }
}

void CPaginaVisione::Accoda(const std::optional<visione::VisionServiceRequest>& risposta,
                            uint32_t messaggio) {
  if (!risposta) return;
  coda_.push_back(std::make_unique<visione::VisionServiceRequest>(*risposta));
  mfc::PostMessage(this, messaggio, 0, 0);
}

void CPaginaVisione::OnRequestServiceEvent(CString messaggio, CString funzione, int p1, int p2, int,
                                           VARIANT* valori) {
  if (!servizi_) return;
  // A missing values object is answered as a request without values: the task never waits
  // for an answer that cannot come.
  const std::vector<double> v = Valori(valori);
  Accoda(servizi_->Rispondi(messaggio.Str(), funzione.Str(), p1, p2, v.data(),
                            static_cast<int>(v.size())),
         kMsgRisposta);
}

void CPaginaVisione::OnRequestServiceEventElement(CString messaggio, CString funzione, int p1,
                                                  int p2, int numero, tagELEMENTS* elementi) {
  if (!servizi_) return;
  const int n = elementi ? std::clamp(numero, 0, visione::kMaxValori) : 0;
  Accoda(servizi_->Rispondi(messaggio.Str(), funzione.Str(), p1, p2,
                            elementi ? elementi->dElements : nullptr, n),
         kMsgRispostaElementi);
}

bool CPaginaVisione::event(QEvent* e) {
  if (e->type() == mfc::MessageEvent::Kind()) {
    const uint32_t m = static_cast<mfc::MessageEvent*>(e)->Message();
    if (m == kMsgRisposta || m == kMsgRispostaElementi) OnServiceReply(m == kMsgRispostaElementi);
    return true;
  }
  return CPagina::event(e);
}

void CPaginaVisione::SegnalaFallimento(const std::string& perche) {
  tavix::LogOnce("vision reply:" + perche, "vision: " + perche);
  mfc::MessageBox(this, CaricaStringa(kStringaPartProgram), CString(""), mfc::MB_OK);
}

void CPaginaVisione::OnServiceReply(bool elementi) {
  if (coda_.empty()) return;
  // The record leaves the queue before the call: whatever runs while the server is called
  // or a message shows takes the next record, never this one again.
  const std::unique_ptr<visione::VisionServiceRequest> r = std::move(coda_.front());
  coda_.pop_front();
  IVelomarch* server = m_pDatiGlobali ? m_pDatiGlobali->m_pServer : nullptr;
  if (!server) return;
  const com::Bstr nome = com::Bstr::FromCp1252(r->nomeServizio);
  int errore = 0;
  com::HRESULT esito = com::S_OK;
  if (elementi) {
    tagELEMENTS blocco;
    std::copy(r->valori, r->valori + r->numeroValori, blocco.dElements);
    esito = server->WriteServiceElementAndContinue(1, nome, r->id1, r->id2, r->numeroValori,
                                                   &blocco, &errore);
  } else {
    std::unique_ptr<com::SafeArray> array =
        com::SafeArray::Create(com::VarType::R8, static_cast<size_t>(r->numeroValori));
    int conta = r->numeroValori;
    if (!array) {
      // The task would wait for ever: it is answered with no values instead.
      tavix::LogOnce("vision reply array", "vision: the reply array of " +
                                               std::string(r->nomeServizio) +
                                               " cannot be made; an empty reply is sent");
      conta = 0;
      array = com::SafeArray::FromDoubles({});
    } else {
      std::copy(r->valori, r->valori + conta, array->Doubles()->begin());
    }
    VARIANT valori = com::Variant::Array(std::move(array));
    esito =
        server->WriteServiceParameterAndContinue(1, nome, r->id1, r->id2, conta, &valori, &errore);
  }
  if (esito != com::S_OK)
    SegnalaFallimento("the server refused the reply to " + std::string(r->nomeServizio));
}
