#pragma once
// The jog dialog (5003): the manual panel of the shown head. One axis at a time (its value,
// jog or fixed steps with two hold-to-move buttons, positioning, homing), the spindle (speed,
// rotation, stop, orientation), coolant and two service functions. The choices live per
// process in calvorin.ini. While it is open the page hands it command completions and events.
#include <QFont>
#include <string>

#include "pages/CNC/dialoghi_cnc.h"
#include "platform/mfc/timers.h"

class CDlgJog;

// "Mov +" (direction 1) and "Mov -" (direction 2): press and release go to the dialog.
class CPulsanteJog : public PulsanteMantenuto {
 public:
  CPulsanteJog(const QString& testo, QWidget* parent) : PulsanteMantenuto(testo, parent) {}
  void Collega(CDlgJog* dialogo, int direzione);
  CDlgJog* Dialogo = nullptr;
  int32_t Direzione = 0;
};

inline constexpr int kNotificaHoming = 12889;
inline constexpr uint32_t kMsgFineHoming = mfc::WM_USER + 121;
inline constexpr uint32_t kMsgChiudiHandle = mfc::WM_USER + 122;

class CDlgJog : public CDialogoCNC {
 public:
  explicit CDlgJog(CPaginaCNC* pagina);
  ~CDlgJog() override;
  // The modal run; at its end the dialog stops what it moved and leaves the page.
  int DoModal();

  // From the page while the dialog is open.
  virtual void OnCompleteCommand(CString sMsg, int iParam1, int iParam2, int iNumElem,
                                 VARIANT* pParam3);
  virtual void Evento(short iEvento, CString sMsg, double dValore);

  void PremiJog(int direzione);
  void RilasciaJog(int direzione);
  void OnTimer();
  void OnOK() override;
  void OnCancel() override;

  mfc::TimerHost m_timer{[this](int) { OnTimer(); }};
  CPulsanteJog* PulsantePiu = nullptr;
  CPulsanteJog* PulsanteMeno = nullptr;

  std::string FileImpostazioni;
  int32_t HandleMoto = -1;
  bool ErroreServer = false;
  bool InMovimentoPiu = false;
  bool InMovimentoMeno = false;
  std::string LetteraAsse;
  double VelocitaMaxAsse = 120.0;
  double VelocitaMaxMandrino = 120.0;
  double VelocitaMaxOrientamento = 0;
  int32_t PercentualeAsse = 50;
  int32_t PercentualeMandrino = 50;
  std::string AsseFisico;
  std::string MandrinoFisico;
  char TipoMovimento = 'l';
  int16_t AggiornaQuota = 1;
  int16_t AggiornaVelocita = 1;
  int16_t AggiornaOrientamento = 1;
  double UltimaQuota = 0;
  double UltimoBit2 = 0;
  double UltimaVelocita = 0;
  double UltimoOrientamento = 0;
  double QuotaZero = 0;
  int16_t Relativo = 0;
  int16_t PassoCostante = 0;
  int16_t AsseRotativo = 0;
  bool InPollici = false;
  int16_t ModoReale = 0, ModoTeorico = 1, ModoErrore = 0;
  int16_t ModoRealeMandrino = 0, ModoTeoricoMandrino = 1;
  bool InDiametro = false;
  int16_t HomingPosizione = 0, HomingClassico = 1;
  std::string SezioneProcesso;
  int16_t IndiceAsseSelezionato = 0;
  unsigned IdTimer = 0;

  // The text colour of the axis value (1016) for the status last read.
  COLORREF ColoreQuota() const;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string Leggi(const std::string& chiave, const std::string& predefinito);
  void Scrivi(const std::string& chiave, const std::string& valore);
  void OnSelezioneAsse();
  void AggiornaMandrino();
  void Istruzione(const std::string& testo);
  double VelocitaAsse() const;
  // The axis percentage cut to the slow speed of an axis not referenced.
  void LimitaVelocitaNonAzzerato();
  void OnPosizionamento();
  void OnAzzeramento();
  void OnRelativo();
  void OnPassoCostante();
  void OnSlider(int id, int posizione);
  void OnScelta(int id);
  void OnHoming();
  void OnMandrino(int id);
  void OnRefrigerante(int id);
  void ChiudiHandle();
  void OnDestroy();
  // Every held or moving axis stopped: the dialog ends or loses the operator.
  void FermaMovimenti();
  void ColoriValori();

  QFont m_fontGrande;
  bool m_statoLetto = false;
  int m_statoAsse = 0;
  COLORREF m_coloreMostrato = 0xFFFFFFFFu;
};
