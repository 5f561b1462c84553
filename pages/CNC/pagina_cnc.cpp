#include "pages/CNC/pagina_cnc.h"

#include <QAbstractButton>
#include <QLabel>

#include "hmibase/accesso_processo.h"
#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "platform/win32/clock.h"

#define CNC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr int kTimerPagina = 1;
constexpr int kPeriodoTimerMs = 250;
constexpr int kStringaMonoCnc = 63;
constexpr int kTastoAvvio = 2;  // its command ends the handshake itself

// Text colours of the keys at creation (keys 1, 2, 7, 8, 9); -1 keeps the key's own.
constexpr COLORREF kColoriTasti[kTastiCNC] = {
    RGB(0, 255, 0),   RGB(0, 255, 0),    0xFFFFFFFFu,      0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
    RGB(0, 255, 255), RGB(255, 128, 64), RGB(255, 255, 0), 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
}  // namespace

CPaginaCNC::CPaginaCNC(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

CPaginaCNC::~CPaginaCNC() = default;

bool CPaginaCNC::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int k = 0; k < kTastiCNC; ++k) didascalie.push_back(CaricaStringa(StringaTasto(k)));
  CreaTasti(didascalie, -1);
  for (int k = 0; k < kTastiCNC; ++k) {
    if (kColoriTasti[k] != 0xFFFFFFFFu) SetTastoColoreTesto(static_cast<short>(k), kColoriTasti[k]);
  }
  OnInitialUpdate();
  return true;
}

void CPaginaCNC::OnInitialUpdate() {
  const std::string utente = m_pDatiGlobali->m_strPathUtente.Str();
  m_TastiConfigurati.LeggiConfigurazioneTasti(utente + "SFK_CONF.TXT");
  m_TastiConfigurati.ImpostaTestiTasti();
  m_parametri = LeggiParametriCNC(utente + "Sistema.txt",
                                  [this](int id) { return std::string(CaricaStringa(id).Str()); });
  m_iGlobaleUnitaSelezionabileDaPLC = m_parametri.m_iGlobaleUnitaSelezionabileDaPLC;
  m_szFileImpostazioni = utente + "calvorin.ini";
  m_stato.server = m_pDatiGlobali->m_pServer;
  m_stato.fileImpostazioni = m_szFileImpostazioni;
  m_stato.globaleComandiMacchina = m_parametri.m_iGlobaleComandiMacchina;
  m_stato.globaleStatoMacchina = m_parametri.m_iGlobaleStatoMacchina;
  CaricaConfigurazioneProcessi();
  // The process shown last; an index outside the list shows process 0.
  FileImpostazioni calvorin(m_szFileImpostazioni);
  std::string ultimo = calvorin.Leggi("ParametriCNC", "UltimoProcessoScelto", "-999");
  if (ultimo == "-999") {
    ultimo = "0";
    calvorin.Scrivi("ParametriCNC", "UltimoProcessoScelto", ultimo);
  }
  const long indice = NumeroIntero(ultimo);
  AttivaProcesso(indice >= 0 && indice < NumeroProcessi ? static_cast<int>(indice) : 0);
  m_TastiConfigurati.ImpostaTastoBreak(m_parametri.m_iBreak != 0 || NumeroProcessi < 2);
  m_TastiConfigurati.SettaTastiFunzione(m_iCicloInCorso, m_iCicloInPassoPasso, m_iCicloInHold);
  m_timer.SetTimer(kTimerPagina, kPeriodoTimerMs);
}

void CPaginaCNC::CaricaConfigurazioneProcessi() {
  AmbienteProcessi ambiente;
  ambiente.pathUtente = m_pDatiGlobali->m_strPathUtente.Str();
  ambiente.pathDefault = m_pDatiGlobali->m_strPathDefault.Str();
  ambiente.pathPartProgramCNC = m_pDatiGlobali->m_strPathPartProgramCNC.Str();
  ambiente.fileCalvorin = m_szFileImpostazioni;
  ambiente.nomeBase = CaricaStringa(kStringaMonoCnc).Str();
  ambiente.server = m_pDatiGlobali->m_pServer;
  for (auto& p : LeggiProcessi<CProcessCNC>(ChiaviCNC(), ambiente)) {
    Processi.push_back(std::move(p));
    ++NumeroProcessi;
  }
}

CProcessCNC* CPaginaCNC::Processo(int i) const {
  if (i < 0 || i >= static_cast<int>(Processi.size())) return nullptr;
  return static_cast<CProcessCNC*>(Processi[static_cast<size_t>(i)].get());
}

void CPaginaCNC::AttivaProcesso(int indice) {
  CProcessCNC* p = Processo(indice);
  if (!p) return;
  ProcessoAttivo = p;
  m_stato.AttivaProcesso(p);
}

// The PLC chooses the shown process by head number through a global variable.
void CPaginaCNC::ProcessoDaPlc() {
  if (m_iGlobaleUnitaSelezionabileDaPLC == 0) return;
  const double valore = m_stato.GetGVar(m_iGlobaleUnitaSelezionabileDaPLC);
  if (!(valore > 0) || valore >= 2147483648.0) return;
  const int testa = static_cast<int>(valore);
  if (testa == m_iNumeroTestaDaPlc) return;
  for (int i = 0; i < NumeroProcessi; ++i) {
    if (Processo(i)->NumeroTesta != testa) continue;
    m_iNumeroTestaDaPlc = testa;
    AttivaProcesso(i);
    for (CPagina* pagina : m_pDatiGlobali->m_arrayPagine) {
      if (pagina) pagina->ChiamataDaAmbiente(4, static_cast<unsigned int>(i), 0);
    }
    FileImpostazioni(m_szFileImpostazioni)
        .Scrivi("ParametriCNC", "UltimoProcessoScelto", std::to_string(i));
    m_stato.AquisisciStatoProcsso();
    m_iCicloInCorso = m_stato.cicloInCorso;
    m_iCicloInPassoPasso = m_stato.cicloInPassoPasso;
    m_iCicloInHold = m_stato.cicloInHold;
    m_TastiConfigurati.SettaTastiFunzione(m_iCicloInCorso, m_iCicloInPassoPasso, m_iCicloInHold);
    return;
  }
}

void CPaginaCNC::GestionePlc() {
  ProcessoDaPlc();
  m_TastiConfigurati.GestionePlcTasti();
}

void CPaginaCNC::OnTimer(int) { GestionePlc(); }

void CPaginaCNC::OnTasto(int tasto) {
  const int k = tasto - 1;
  if (k < 0 || k >= kTastiCNC) return;
  if (m_TastiConfigurati.ConsensoTasto(k) != 0) return;
  m_TastiConfigurati.AzzeraHandshake(k);
  if (m_comandoTasto) m_comandoTasto(tasto);
  if (tasto != kTastoAvvio) m_TastiConfigurati.FineComandoTasto(k);
}

void CPaginaCNC::AbilitaTasto(int k, bool abilitato) {
  CPagina::AbilitaTasto(static_cast<short>(k), abilitato);
}
void CPaginaCNC::SetTestoTasto(int k, const std::string& testo) {
  SetTastoStringa(static_cast<short>(k), CString(testo.c_str()));
}
void CPaginaCNC::SetColoreTasto(int k, COLORREF colore) {
  SetTastoColoreTesto(static_cast<short>(k), colore);
}
std::string CPaginaCNC::Stringa(int id) { return CaricaStringa(id).Str(); }

double CPaginaCNC::LeggiPunto(int tipo, const std::string& nome) {
  if (tipo == 1) return GetInput(m_pDatiGlobali->m_pServer, nome);
  if (tipo == 2) return GetOutput(m_pDatiGlobali->m_pServer, nome);
  return 0;
}

void CPaginaCNC::ScriviPunto(int tipo, const std::string& nome, double valore) {
  if (tipo == 1) SetInput(m_pDatiGlobali->m_pServer, nome, static_cast<int>(valore));
  if (tipo == 2) SetOutput(m_pDatiGlobali->m_pServer, nome, static_cast<int>(valore));
}

void CPaginaCNC::EseguiTasto(int k) { OnTasto(k + 1); }

void CPaginaCNC::SetTesto(int id, const std::string& testo) {
  const QString text = QString::fromStdString(testo);
  QWidget* w = DammiDlgItem(id);
  if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(text);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(text);
  }
}
void CPaginaCNC::Mostra(int id, bool visibile) {
  if (QWidget* w = DammiDlgItem(id)) w->setVisible(visibile);
}
void CPaginaCNC::Abilita(int id, bool abilitato) {
  if (QWidget* w = DammiDlgItem(id)) w->setEnabled(abilitato);
}

uint32_t CPaginaCNC::TickCount() { return win32::CurrentClock().TickCount(); }

CNC_EXPORT CPagina* Open(CDatiGlobali* datiGlobali, const char* modulo) {
  return new CPaginaCNC(datiGlobali, modulo);
}
