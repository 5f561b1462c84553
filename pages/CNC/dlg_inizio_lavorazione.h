#pragma once
// The restart-point dialog (5008): the head stopped at the block searched for a restart; the
// operator brings X, Y and Z back to the block's position with hold-to-move buttons, may run
// MDI lines meanwhile, and confirms the start of work once every axis has arrived.
#include <QFont>
#include <array>
#include <string>

#include "pages/CNC/dialoghi_cnc.h"
#include "platform/mfc/timers.h"

class CDlgInizioLavorazione : public CDialogoCNC {
 public:
  explicit CDlgInizioLavorazione(CPaginaCNC* pagina);
  ~CDlgInizioLavorazione() override;
  // The modal run; at its end nothing the dialog moved is left moving.
  int DoModal();

  void OnTimer();
  void OnOK() override;
  void OnCancel() override;
  // The hold-to-move buttons of X, Y, Z (0, 1, 2).
  void PremiAsse(int a);
  void RilasciaAsse(int a);
  PulsanteMantenuto* PulsanteAsse(int a) const { return m_pulsanti[static_cast<size_t>(a)]; }

  mfc::TimerHost m_timer{[this](int) { OnTimer(); }};
  std::string FilePuntoInizio;
  StoricoMdi m_storico;
  unsigned IdTimer = 0;
  std::array<bool, 3> InMovimento{};
  std::array<std::string, 3> NomeAsse;
  std::array<double, 3> UltimaQuota{}, UltimaDistanza{};
  double PercentualeVelocita = 10.0;
  std::array<int16_t, 3> StatoBit2{};
  std::array<int16_t, 3> Arrivato{};
  int16_t StatoOK = -1;
  std::array<int, 3> IndiceInTesta{-1, -1, -1};
  std::array<int16_t, 3> Presente{};
  std::array<bool, 3> PosizioneValida{};
  std::array<double, 3> QuotaLavoro{};
  std::array<double, 3> VelocitaMaxAsse{};
  // Read nothing usable (no file, section or head): "OK" stays disabled.
  bool PuntoMancante = false;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string LeggiChiave(const char* chiave) const;
  void CambiaTesta(int testa);
  // Reads and shows one value of axis a: its position (distanza false) or its distance to go.
  void AggiornaQuotaAsse(int a, bool distanza);
  int TipoRegistro(int a) const;
  void OnEseguiMdi();
  void FermaMovimenti();
  void OnDestroy();

  std::array<PulsanteMantenuto*, 3> m_pulsanti{};
  QFont m_font18, m_font20;
};
