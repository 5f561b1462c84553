#pragma once
// The axis oscilloscope page Diagram: for one axis it arms the server's capture (with an
// optional trigger), samples the real position, the theoretical position and the command,
// reads the samples out and shows up to eight traces derived from them on one chart, in time
// or as the magnitude or phase of their spectrum; traces are saved, loaded and printed.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "chart/graph.h"
#include "chart/points_line.h"
#include "hmibase/pagina.h"
#include "pages/Diagram/bode.h"
#include "pages/Diagram/grafici.h"
#include "platform/mfc/timers.h"

class QPrinter;

struct ImpostazioniDiagramma {
  std::array<int, diagramma::kTracce> grafici{};  // by trace position
  std::string asse;
  long tempoCampionatura = 2000, tempoDA = 0, tempoA = 2000, frequenzaDA = 0, frequenzaA = 2000;
  long mediaAR = 1, flagFFT = 0, flagTrigger = 0;
  std::array<double, 3> trigger{};  // real, theoretical, command
  std::array<long, 3> magMin{};     // 1: at or below the threshold
};

class CPaginaDiagramma : public CPagina {
 public:
  static constexpr int kTimer = 1, kPeriodoMs = 100, kIdGrafico = 1000;
  static constexpr size_t kMassimoChiamate = 10000;

  CPaginaDiagramma(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaDiagramma() override;

  int Crea(QWidget* parent) override;

  // 0 idle, 1 armed, 2 capturing (and, after the read-out, done).
  int Stato() const { return m_stato; }
  const diagramma::Campioni& Campioni() const { return m_campioni; }
  size_t Mostrati() const { return m_mostrati; }
  diagrex::CCartesianGraph& Grafico() { return m_grafico; }
  const diagrex::CPointsLine& Linea(int traccia) const {
    return m_linee[static_cast<size_t>(traccia)];
  }
  bool Inserita(int traccia) const { return m_inserite[static_cast<size_t>(traccia)]; }
  const diagramma::Scala& UltimaScala() const { return m_scala; }
  const diagramma::Finestra& UltimaFinestra() const { return m_finestra; }
  ImpostazioniDiagramma& Impostazioni() { return m_imp; }
  const std::vector<std::string>& Assi() const { return m_assi; }
  double TempoCampione() const;
  const std::string& FileImpostazioni() const { return m_file; }

  // The settings written back as the dialog leaves them.
  void ScriviImpostazioni();
  // Shows the stored samples (time or frequency chart by FlagFFT).
  void Visualizza();
  bool SalvaSu(const std::string& percorsoHost);
  bool CaricaDa(const std::string& percorsoHost);
  // Prints the chart on printer, landscape for this job only.
  bool StampaSu(QPrinter& printer);

  mfc::TimerHost m_timer{[this](int) { OnTimer(); }};

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;

 private:
  void LeggiImpostazioni();
  void Acquisisci();
  void Ferma();
  void OnTimer();
  void LeggiCampioni();
  void Stampa();
  void Salva();
  void Apri();
  void SetUp();
  void ImpostaGrafico(bool frequenza);
  void Traccia(bool frequenza);
  void TogliLinee();
  IVelomarch* Server() const;

  std::vector<std::string> m_assi;
  ImpostazioniDiagramma m_imp;
  std::string m_file;
  int m_stato = 0;
  int m_conteggio = 0;
  diagramma::Campioni m_campioni;
  size_t m_mostrati = 0;
  std::array<diagrex::CPointsLine, diagramma::kTracce> m_linee;
  std::array<bool, diagramma::kTracce> m_inserite{};
  diagramma::Scala m_scala;
  diagramma::Finestra m_finestra;
  diagrex::CCartesianGraph m_grafico;
};

// The module's values the label callbacks read: the sample time, and the record's length.
namespace diagramma {
void ImpostaModulo(double dt, size_t n);
}
