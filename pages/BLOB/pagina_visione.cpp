/*
 * Runs the vision page from start-up to the last reply. Start-up fills the state, builds the
 * picture window and the service object on it, and arms the live timer last. Soft keys switch
 * between the live picture, frozen analysis views and an edit mode in which the mouse draws a
 * rectangle; the live and edit flags decide what a timer tick or a mouse message does. Service
 * requests are worked out at once, but their replies wait in a queue and go to the server from
 * posted messages, one record for each message.
 */
#include "pages/BLOB/pagina_visione.h"

#include <QMouseEvent>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/log.h"
#include "pages/BLOB/dlg_parametri_pm.h"
#include "pages/BLOB/dlg_proprieta_blob.h"
#include "pages/BLOB/dlg_proprieta_fft.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/message_beep.h"
#include "vision/grabber/grabber.h"

namespace {

// The image window at the page's top-left: page and picture pixels are the same.
constexpr int kMargine = 0;

// Right and bottom are outside the rectangle: with left 0 and right 784, x = 783 is in and x = 784
// is out.
bool Dentro(const mfc::CRect& r, QPoint p) {
  return p.x() >= r.left && p.x() < r.right && p.y() >= r.top && p.y() < r.bottom;
}

// Left not right of right, top not below bottom.
void Normalizza(int& left, int& top, int& right, int& bottom) {
  if (bottom < top) std::swap(top, bottom);
  if (right < left) std::swap(left, right);
}

// On a release Qt has already taken the released button out of buttons(), so a lone left release
// gives no MK_LBUTTON. The handlers for down and up therefore rely on button() in the event
// functions and not on these bits.
unsigned Flags(const QMouseEvent* e) {
  unsigned f = 0;
  if (e->buttons() & Qt::LeftButton) f |= CPaginaVisione::MK_LBUTTON;
  if (e->buttons() & Qt::RightButton) f |= CPaginaVisione::MK_RBUTTON;
  if (e->buttons() & Qt::MiddleButton) f |= CPaginaVisione::MK_MBUTTON;
  if (e->modifiers() & Qt::ShiftModifier) f |= CPaginaVisione::MK_SHIFT;
  if (e->modifiers() & Qt::ControlModifier) f |= CPaginaVisione::MK_CONTROL;
  return f;
}

// The parameter form of a request's values: a one-dimensional array of doubles, read from
// its lower bound on.
std::vector<double> Valori(const VARIANT* valori) {
  // Each mismatch (no variant, another element type, no array) gives an empty list, which Rispondi
  // then handles as a request with zero values. Longer arrays are cut at kMaxValori.
  if (valori == nullptr) return {};
  if (valori->Vt() != (com::VT_ARRAY | com::Code(com::VarType::R8))) return {};
  const com::SafeArray* array = valori->ArrayValue();
  if (array == nullptr || array->Doubles() == nullptr) return {};
  const std::vector<double>& d = *array->Doubles();
  return std::vector<double>(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                                        d.size(), visione::kMaxValori)));
}

}  // namespace

// The library table is copied into lib_, so the temporary of the default argument may end after
// the call. The timer's callback holds this page, which is why the destructor kills the timer
// before anything else goes.
CPaginaVisione::CPaginaVisione(CDatiGlobali* datiGlobali, const char* modulo,
                               const visione::LibreriaVisione& libreria)
    : CPagina(datiGlobali, modulo), m_timer([this](int) { OnTimer(); }), lib_(libreria) {}

CPaginaVisione::~CPaginaVisione() {
  m_timer.KillTimer(kTimerLive);
  idTimerLive_ = 0;
  coda_.clear();  // unsent replies are dropped
  if (finestra_) {
    // The window was given lib_ and stato_, which end right after this body. Qt would delete a
    // child only later, in the base destructor, so the page deletes it here while both still
    // exist.
    finestra_->Rilascia();
    delete finestra_;
    finestra_ = nullptr;
  }
  // The handler set at start-up captures this page; an empty one takes its place so that a later
  // grabber message does not call into a deleted object.
  lumagra::SetMessageBox({});
}

bool CPaginaVisione::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  // Twelve captions, as many as OnTasto has keys. The string numbers are not the key numbers: the
  // list skips 9 and 12 to 16, so its ninth caption is string 10.
  for (int id : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 17, 18}) didascalie.push_back(CaricaStringa(id));
  CreaTasti(didascalie, -1);
  idTimerLive_ = 0;
  // The cursor follows the mouse over the picture without a button held.
  setMouseTracking(true);
  AggiornamentoIniziale();
  return true;
}

// Fills the state and the settings first, because the window and the services are built from them.
// Without global data the user path is empty and the file names are left relative.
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
  // The picture lets the mouse through: the page takes every mouse message over it.
  finestra_->setAttribute(Qt::WA_TransparentForMouseEvents);
  finestra_->setGeometry(kMargine, kMargine, kLarghezzaFinestra, kAltezzaFinestra);
  finestra_->Inizializza(this, impostazioni_.fft);
  finestra_->blob = impostazioni_.blob;
  finestra_->pm = impostazioni_.pm;
  // The services are given the window by reference, so this comes after its creation and set-up.
  // Until then OnRequestServiceEvent finds no servizi_ and drops the request without a reply.
  servizi_ = std::make_unique<visione::ServiziVisione>(lib_, stato_, *finestra_);

  // With no camera configured the first test picture goes into the active slot, so the live view
  // has something to show.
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

// The index c counts from 0 and SetPhysicalCamera from 1: key 10 gives c = 1 and camera 2. With
// one camera configured, 1 >= 2 fails and the second test picture is loaded into slot 1 instead.
// Live comes back on and edit mode ends in both cases.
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

// Views freeze the picture before they draw, since a live refresh would paint over them at the
// next tick. Keys outside 1 to 12 change nothing.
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
      // Edit mode is set after the dialog closes, so that the next left drag draws the blob
      // region, or the pattern rectangle if the dialog asked to learn one.
      Dialogo(tasto);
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

// Each record is queued together with one message, and the message number tells how to send it.
// OnServiceReply takes the front record, so records and messages must stay in the same order and
// number; pushing one without the other would send a later reply in the wrong form. An empty
// risposta sends nothing.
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
  // Without a block the count is 0 whatever the caller claims, and a negative or too large count
  // is clamped before the values are read.
  const int n = elementi ? std::clamp(numero, 0, visione::kMaxValori) : 0;
  Accoda(servizi_->Rispondi(messaggio.Str(), funzione.Str(), p1, p2,
                            elementi ? elementi->dElements : nullptr, n),
         kMsgRispostaElementi);
}

bool CPaginaVisione::event(QEvent* e) {
  // Messages of this kind stop here even if their number is unknown; other events go to the base
  // class.
  if (e->type() == mfc::MessageEvent::Kind()) {
    const uint32_t m = static_cast<mfc::MessageEvent*>(e)->Message();
    if (m == kMsgRisposta || m == kMsgRispostaElementi) OnServiceReply(m == kMsgRispostaElementi);
    return true;
  }
  return CPagina::event(e);
}

void CPaginaVisione::SegnalaFallimento(const std::string& perche) {
  // The log key holds the reason, so a repeated failure is logged once, while the message box is
  // shown each time.
  tavix::LogOnce("vision reply:" + perche, "vision: " + perche);
  mfc::MessageBox(this, CaricaStringa(kStringaPartProgram), CString(""), mfc::MB_OK);
}

// Sends the oldest queued reply in the form its request came in: an element block or an array of
// doubles. With no server the record is dropped, having already left the queue.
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
      // The count is not negative and not above kMaxValori, as Rispondi clamps it, and the array
      // was created with just this many elements.
      std::copy(r->valori, r->valori + conta, array->Doubles()->begin());
    }
    VARIANT valori = com::Variant::Array(std::move(array));
    esito =
        server->WriteServiceParameterAndContinue(1, nome, r->id1, r->id2, conta, &valori, &errore);
  }
  if (esito != com::S_OK)
    SegnalaFallimento("the server refused the reply to " + std::string(r->nomeServizio));
}

void CPaginaVisione::Dialogo(int tasto) {
  AttivaRisorse();
  stato_.flagLive = 0;
  if (tasto == 5) {
    visione::CDlgProprietaBlob dialogo(*finestra_, nomeFileVisione_);
    dialogo.DoModal();
  } else if (tasto == 6) {
    visione::CDlgProprietaFFT dialogo(*finestra_, nomeFileVisione_);
    dialogo.DoModal();
  } else {
    visione::CDlgParametriPM dialogo(*this);
    dialogo.DoModal();
    // The flag is only ever raised here. It stays up until a drag in edit mode ends, so closing
    // the dialog again without learning does not cancel a pending learn.
    if (dialogo.flagApprendi) flagApprendiPM_ = true;
  }
  DisattivaRisorse();
}

mfc::CRect CPaginaVisione::Regione() const {
  const visione::ParametriBlob& b = finestra_->blob;
  return {b.Xiniziale, b.Yiniziale, b.Xfinale, b.Yfinale};
}

mfc::CRect CPaginaVisione::RettangoloFinestra() const {
  const QRect g = finestra_->geometry();
  return mfc::CRect::FromQRect(g);
}

// Applies only while cattura_ is set, so callers set it first. On a page 1024 wide, x = 1100
// becomes 1023 and x = -5 becomes 0. The inner max keeps the upper limit from falling below the
// lower one on a page of no size, which clamp does not allow.
QPoint CPaginaVisione::Confina(QPoint p) const {
  // The cursor cannot leave the page while the page holds the mouse.
  if (!cattura_) return p;
  return {std::clamp(p.x(), 0, std::max(0, width() - 1)),
          std::clamp(p.y(), 0, std::max(0, height() - 1))};
}

// Draws by inverting the pixels already there, so the same drawing made twice restores the
// picture. Banda and Croce use this to erase: the second call must have the very coordinates of
// the first, with no repaint between them. Both the drawing and the touched area are moved from
// page to window coordinates.
void CPaginaVisione::Inverti(const std::function<void(mfc::DeviceContext&, int, int)>& disegno,
                             const mfc::CRect& toccato) {
  std::unique_ptr<mfc::DeviceContext> dc = finestra_->GetDC();
  if (!dc) return;
  // Page pixels to the window's: the pen's colour does not matter, each pixel is inverted.
  const int ox = finestra_->x(), oy = finestra_->y();
  dc->SelectPen(mfc::LogPen{mfc::PS_SOLID, 1, RGB(0, 0, 0)});
  const int rop = dc->SetROP2(mfc::R2_NOT);
  disegno(*dc, ox, oy);
  dc->SetROP2(rop);
  mfc::CRect r = toccato;
  r.OffsetRect(-ox, -oy);
  finestra_->ReleaseDC(r);
}

// During a drag the second corner may lie left of or above the first. The lines take r as it is,
// but the touched area must be ordered: corners (50,40) and (20,10) give 20,10 to 51,41, the extra
// pixel taking in the far edges.
void CPaginaVisione::Banda(const mfc::CRect& r) {
  const mfc::CRect toccato{std::min(r.left, r.right), std::min(r.top, r.bottom),
                           std::max(r.left, r.right) + 1, std::max(r.top, r.bottom) + 1};
  Inverti(
      [&r](mfc::DeviceContext& dc, int ox, int oy) {
        dc.MoveTo(r.left - ox, r.top - oy);
        dc.LineTo(r.right - ox, r.top - oy);
        dc.LineTo(r.right - ox, r.bottom - oy);
        dc.LineTo(r.left - ox, r.bottom - oy);
        dc.LineTo(r.left - ox, r.top - oy);
      },
      toccato);
}

// The arms reach 10 pixels each way; the touched area ends at +11 because its right and bottom are
// exclusive.
void CPaginaVisione::Croce(QPoint p) {
  Inverti(
      [p](mfc::DeviceContext& dc, int ox, int oy) {
        const int x = p.x() - ox, y = p.y() - oy;
        dc.MoveTo(x - 10, y);
        dc.LineTo(x + 10, y);
        dc.MoveTo(x, y - 10);
        dc.LineTo(x, y + 10);
      },
      {p.x() - 10, p.y() - 10, p.x() + 11, p.y() + 11});
}

mfc::CRect CPaginaVisione::BandaCorrente() const {
  return flagApprendiPM_ ? rettangoloPM_ : Regione();
}

// Erases the band at its old place before the corner moves, as afterwards the old coordinates are
// lost. It does not draw the new band: a mouse move does that next, and the end of a learn drag
// leaves it erased.
void CPaginaVisione::SpostaAngolo(QPoint p) {
  Banda(BandaCorrente());
  if (flagApprendiPM_) {
    rettangoloPM_.right = p.x();
    rettangoloPM_.bottom = p.y();
  } else {
    finestra_->blob.Xfinale = static_cast<short>(p.x());
    finestra_->blob.Yfinale = static_cast<short>(p.y());
  }
}

// Keeps the region in the settings file, where the next start reads it back. The flag is a
// parameter because a press stores 1 at once, before the drag has given the region a size.
void CPaginaVisione::ScriviRegione(int flag) {
  const visione::ParametriBlob& b = finestra_->blob;
  const auto scrivi = [this](const char* chiave, int v) {
    visione::ScriviChiave(visione::kSezioneBlob, chiave, visione::FormatoC("%d", v),
                          nomeFileVisione_);
  };
  scrivi("FlagRettangolo", flag);
  scrivi("Xiniziale", b.Xiniziale);
  scrivi("Yiniziale", b.Yiniziale);
  scrivi("Xfinale", b.Xfinale);
  scrivi("Yfinale", b.Yfinale);
}

void CPaginaVisione::OnLButtonDown(unsigned, QPoint p) {
  if (!finestra_) return;
  visione::ParametriBlob& b = finestra_->blob;
  if (flagEditRegione_) {
    // Capture comes first, since Confina leaves the point alone without it.
    cattura_ = true;
    p = Confina(p);
    if (flagApprendiPM_) {
      rettangoloPM_ = {p.x(), p.y(), p.x(), p.y()};
      return;
    }
    // A region still on display is erased before its corners are overwritten. Both corners then
    // start at the pressed point, and the moves shift only the second one.
    if (b.FlagRettangolo) Banda(Regione());
    b.Xiniziale = b.Xfinale = static_cast<short>(p.x());
    b.Yiniziale = b.Yfinale = static_cast<short>(p.y());
    b.FlagRettangolo = 1;
    ScriviRegione(1);
    return;
  }
  if (Dentro(RettangoloFinestra(), p)) {
    finestra_->puntoTrascina = p;
    finestra_->flagTrascina = 1;
    setCursor(finestra_->CursoreTrascina());
  }
}

void CPaginaVisione::OnMouseMove(unsigned flags, QPoint p) {
  if (!finestra_) return;
  if (flagEditRegione_) {
    if (!cattura_) return;
    SpostaAngolo(Confina(p));
    Banda(BandaCorrente());
    return;
  }
  const unsigned tasti = MK_LBUTTON | MK_RBUTTON | MK_MBUTTON | MK_SHIFT | MK_CONTROL;
  // Dragging needs a button, Shift or Control held, the point over the picture and a drag begun by
  // OnLButtonDown.
  if ((flags & tasti) == 0 || !Dentro(RettangoloFinestra(), p) || !finestra_->flagTrascina) return;
  // The frame moves half as far as the mouse.
  const int dy = (p.y() - finestra_->puntoTrascina.y()) / 2;
  const int dx = (p.x() - finestra_->puntoTrascina.x()) / 2;
  finestra_->Trascina(dx, dy);
  // The start point follows the mouse, so each message moves the frame by half the distance since
  // the last one and not since the press. Integer halves drop the rest: 7 pixels give 3, and -7
  // give -3.
  finestra_->puntoTrascina = p;
  finestra_->MostraLive(stato_.modoLive);
}

void CPaginaVisione::OnLButtonUp(unsigned, QPoint p) {
  if (!finestra_) return;
  visione::ParametriBlob& b = finestra_->blob;
  if (flagEditRegione_) {
    if (!cattura_) return;
    SpostaAngolo(Confina(p));
    if (flagApprendiPM_) {
      mfc::CRect& r = rettangoloPM_;
      Normalizza(r.left, r.top, r.right, r.bottom);
      flagApprendiPM_ = false;
      // The template origin is counted from the picture's centre with y upwards, then shifted by
      // the acquisition window. For a 640 by 480 picture and zero shifts, a rectangle from
      // (400,100) starts at 400 - 320 = 80 and 240 - 100 = 140.
      const std::array<int, 6>& a = finestra_->FinestraAcquisizione();
      lib_.PMCreateTemplate(r.left - stato_.LarghezzaImmagine / 2 + a[2],
                            stato_.AltezzaImmagine / 2 - r.top - a[5], r.Width(), r.Height(),
                            stato_.TelecameraAttiva);
    } else {
      // Normalizza takes int references and the fields are short, so the corners go through local
      // copies.
      int left = b.Xiniziale, top = b.Yiniziale, right = b.Xfinale, bottom = b.Yfinale;
      Normalizza(left, top, right, bottom);
      b.Xiniziale = static_cast<short>(left);
      b.Yiniziale = static_cast<short>(top);
      b.Xfinale = static_cast<short>(right);
      b.Yfinale = static_cast<short>(bottom);
      ScriviRegione(b.FlagRettangolo);
      Banda(Regione());
      // The product of the sides decides: 2 by 2 gives 4 and is refused, 1 by 5 gives 5 and is
      // kept, and a click without a move gives 0. The band was drawn just above, so the second
      // Banda erases it.
      if ((b.Yfinale - b.Yiniziale) * (b.Xfinale - b.Xiniziale) <= 4) {
        mfc::MessageBeep(mfc::MB_DEFAULT_BEEP);
        b.FlagRettangolo = 0;
        Banda(Regione());
        // Refused in the file too, or the next start would analyse the empty region.
        visione::ScriviChiave(visione::kSezioneBlob, "FlagRettangolo", "0", nomeFileVisione_);
      }
    }
    cattura_ = false;
    return;
  }
  if (Dentro(RettangoloFinestra(), p)) {
    finestra_->flagTrascina = 0;
    setCursor(finestra_->CursoreNormale());
  }
}

// Edit mode and points off the picture get the default cursor. A move event calls this after
// OnMouseMove, so the cursor reflects the drag flag as it then stands.
bool CPaginaVisione::OnSetCursor(int hitTest, QPoint cursore) {
  if (!finestra_ || hitTest != HTCLIENT || flagEditRegione_) {
    unsetCursor();
    return false;
  }
  if (!Dentro(RettangoloFinestra(), cursore)) {
    unsetCursor();
    return false;
  }
  setCursor(finestra_->flagTrascina ? finestra_->CursoreTrascina() : finestra_->CursoreNormale());
  return true;
}

void CPaginaVisione::OnRButtonUp(unsigned, QPoint p) {
  if (!finestra_) return;
  // While a region is active the marker may only be set inside it; a click elsewhere beeps and
  // leaves the old marker.
  if (finestra_->blob.FlagRettangolo && !Dentro(Regione(), p)) {
    mfc::MessageBeep(mfc::MB_DEFAULT_BEEP);
    return;
  }
  // The old cross is inverted away before the new one is drawn, so puntoMarcatore must not change
  // until after this line.
  if (finestra_->marcatoreVisibile) Croce(finestra_->puntoMarcatore);
  Croce(p);
  finestra_->marcatoreVisibile = 1;
  finestra_->flagMarcatore = 1;
  finestra_->puntoMarcatore = p;
}

void CPaginaVisione::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) OnLButtonDown(Flags(e), e->position().toPoint());
  CPagina::mousePressEvent(e);
}

void CPaginaVisione::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  OnMouseMove(Flags(e), p);
  OnSetCursor(HTCLIENT, p);
  CPagina::mouseMoveEvent(e);
}

void CPaginaVisione::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  if (e->button() == Qt::LeftButton) OnLButtonUp(Flags(e), p);
  if (e->button() == Qt::RightButton) OnRButtonUp(Flags(e), p);
  CPagina::mouseReleaseEvent(e);
}
