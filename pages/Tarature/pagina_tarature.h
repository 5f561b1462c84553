#pragma once
// The axis tuning page Tarature: an axis and a reference axis with their loop parameters as the
// drive uses them (P, I, D, D2, Vff, Aff, Er.Max, "Mov"), applied to the running axis
// ("Attiva"), saved into the machine configuration ("Salva") or shown as configured ("Leggi"),
// and a scrolling trace of the following error and the command voltage of both, sampled every
// 10 ms while a trace is on. Settings in [Parametri] of calvorin.ini.
//
// Nothing typed reaches a running axis unless every field is a number: one bad field stops
// "Attiva" and "Salva" before the first write, and the message line names it.
#include <QImage>
#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hmibase/pagina.h"
#include "platform/mfc/timers.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;

// One physical axis: its number, name and the configured values the page uses.
struct DatiAsse {
  short numero = 0;
  std::string nome;
  double KP = 0, KI = 0, KD = 0, KD2 = 0, VoltMaxIntegratedError = 0, Molt_VFF = 0, Molt_AFF = 0;
  uint32_t Kind_axis_1 = 0;
  bool configurato = false;  // the configuration was read
};

// One trace channel: the newest sample at position 0, a sample every step positions.
struct CanaleTraccia {
  static constexpr int kCampioni = 1200;
  std::array<double, kCampioni> valori{};
  std::array<short, kCampioni> validi{};
  short conteggio = 0;
  short passo = 1;
  void Pulisci();
  void Aggiungi(double valore);
};

// The trace area: four channels drawn into a memory bitmap, copied to the window in one piece.
class CFinestraTraccia : public QWidget {
 public:
  enum { ErroreAsse, TensioneAsse, ErroreRif, TensioneRif };
  explicit CFinestraTraccia(QWidget* parent);
  void Pulisci();
  // Redraws the bitmap and the window.
  void Disegna();
  const QImage& Immagine() const { return m_immagine; }
  // Where a logical point of the trace lands in the window (the anisotropic mapping).
  QPoint Punto(int x, int y) const;

  std::array<CanaleTraccia, 4> canali;
  double offsetAsse = 0, offsetRif = 0;
  double scalaErrore = 50, scalaTensione = 50;
  bool errore = true, tensione = true, riferimento = true;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage m_immagine;
};

class CPaginaTarature : public CPagina {
 public:
  static constexpr int kTimerAggiorna = 1, kPeriodoTraccia = 10, kPeriodoRiposo = 200;
  static constexpr size_t kMassimoAssi = 128, kMassimoNome = 31;
  static constexpr int kListaAsse = 1037, kListaRif = 1038, kTraccia = 1072, kCasellaErrore = 1073,
                       kCasellaTensione = 1074, kValoreErrore = 1075, kValoreTensione = 1076,
                       kMovAsse = 1080, kMovRif = 1088, kAbilita = 1093, kCampionatura = 1121,
                       kScalaErrore = 1122, kScalaTensione = 1123, kOffsetRif = 1124,
                       kOffsetAsse = 1128;
  // The seven number fields in register order 7, 8, 9, 13, 10, 14, 11.
  static constexpr int kRegistri[7] = {7, 8, 9, 13, 10, 14, 11};
  static constexpr int kCampiAsse[7] = {1077, 1078, 1079, 1086, 1084, 1085, 1081};
  static constexpr int kCampiRif[7] = {1082, 1083, 1087, 1092, 1090, 1091, 1089};

  CPaginaTarature(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaTarature() override;

  long ChiamataDaAmbiente(short, unsigned int, long) override { return 0; }

  void OnTimer();
  void SelezionaAsse(bool riferimento);
  // A slider's thumb released.
  void RilasciaSlider(int id);
  void OnCasella(int id);

  mfc::TimerHost m_timer{[this](int) { OnTimer(); }};

  // What the tests look at.
  const std::vector<DatiAsse>& Assi() const { return m_assi; }
  CFinestraTraccia* Traccia() const { return m_pTraccia; }
  QLineEdit* Campo(int id) const;
  QComboBox* Lista(bool riferimento) const { return riferimento ? m_pListaRif : m_pListaAsse; }
  const std::string& Asse() const { return m_strAsse; }
  const std::string& AsseRiferimento() const { return m_strRif; }
  const QImage& Scala() const { return m_scala; }

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void CreaForm();
  void OnInitialUpdate();
  void LeggiAssi();
  void LeggiImpostazioni();
  std::string Leggi(const char* chiave, const char* predefinito);
  void Scrivi(const char* chiave, const std::string& valore);
  void LeggiParametri();
  void LeggiParametriDi(const std::string& nome, const int* campi, QCheckBox* mov);
  bool CampiValidi(std::array<double, 7>& valori);
  void ScriviParametri();
  void Salva();
  void MostraConfigurati();
  void Pulisci();
  void DisegnaScala();
  void Messaggio(const std::string& testo);
  DatiAsse* Cerca(const std::string& nome);
  double LeggiRegistro(const std::string& nome, int registro);
  QSlider* Slider(int id) const;

  std::string m_fileImpostazioni;
  std::vector<DatiAsse> m_assi;
  std::string m_strAsse, m_strRif;
  CFinestraTraccia* m_pTraccia = nullptr;
  QComboBox* m_pListaAsse = nullptr;
  QComboBox* m_pListaRif = nullptr;
  QCheckBox* m_pMovAsse = nullptr;
  QCheckBox* m_pMovRif = nullptr;
  QCheckBox* m_pErrore = nullptr;
  QCheckBox* m_pTensione = nullptr;
  QCheckBox* m_pAbilita = nullptr;
  QLabel* m_pValoreErrore = nullptr;
  QLabel* m_pValoreTensione = nullptr;
  double m_ultimoErrore = -1000.0, m_ultimaTensione = -1000.0;
  std::optional<int> m_ultimaCampionatura;
  QImage m_scala;
};

// The scale strip's bitmap: two black columns framed in grey, dark-green ticks every 10 pixels.
QImage BitmapScala();
