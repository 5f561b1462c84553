#pragma once
// What the live plotter pages share: the server's physical axes and virtual-axes elements,
// the choice of the displayed axes (a virtual axis of a mechanism brings its arms to the
// window), the settings of calvorin.ini, the scale and trace options of the form, the 10 ms
// tick that reads the positions and the machine's Reset, ServoON and Emergency keys.
#include <QPointer>
#include <array>
#include <string>
#include <vector>

#include "hmibase/pagina.h"
#include "pages/common/finestra_plotter.h"
#include "platform/mfc/timers.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

struct DatiAsse {
  short numero = 0;
  std::string nome;
};

struct DatiAsseVirtuale {
  std::string nome1, nome2;
  short numero = 0;
  unsigned maschera = 0, maschera2 = 0;
  // Axis_name_abscissa, _ordinate, Axis_name_1 .. Axis_name_4.
  std::array<std::string, 6> nomiAssi;
  // Lenght_arm_1, Lenght_arm_2, the first offset, three limits, the second offset, three
  // limits, Lenght_arm_3.
  std::array<double, 11> valori{};
  double Braccio1() const { return valori[0]; }
  double Braccio2() const { return valori[1]; }
  double Offset1() const { return valori[2]; }
  double Offset2() const { return valori[6]; }
  double Braccio3() const { return valori[10]; }
};

namespace plotter {

inline constexpr int kMassimoAssi = 128, kMassimoElementi = 32;

// The server's lists (element kinds 1 and 2); empty when the call fails or answers no texts.
std::vector<DatiAsse> AssiFisici(IVelomarch* server);
std::vector<DatiAsseVirtuale> ElementiVirtuali(IVelomarch* server);
// The element's configuration by its first name; false (the record untouched) when the call
// fails or answers fewer than the 40 texts the positions need.
bool LeggiConfigurazione(IVelomarch* server, DatiAsseVirtuale* elemento);
// The text between the first two double quotes, or the text itself without one.
std::string TraVirgolette(const std::string& testo);
// The group a mechanism's kind mask names, 0 for a plain pair.
unsigned Gruppo(unsigned maschera);
// "%g" as the settings file writes numbers.
std::string FormatoG(double v);

}  // namespace plotter

class CPaginaPlotter : public CPagina {
 public:
  static constexpr int kTimer = 1, kPeriodoMs = 10;
  static constexpr int kIdPlotter = 1022, kIdAscisse = 1030, kIdOrdinate = 1031, kIdTerzo = 1033;
  static constexpr int kIdScala100 = 1024, kIdScala10 = 1026, kIdScala1 = 1025, kIdScala01 = 1027,
                       kIdScalaLibera = 1032, kIdEditScala = 1085, kIdSalvaScala = 1086,
                       kIdAssoluto = 1071, kIdTeorico = 1028, kIdReale = 1029;

  CPaginaPlotter(CDatiGlobali* datiGlobali, const char* modulo, const char* sezione, int assi);
  ~CPaginaPlotter() override;

  int Crea(QWidget* parent) override;
  long ChiamataDaAmbiente(short, unsigned int, long) override { return 0; }

  virtual CFinestraPlotter& Finestra() = 0;
  const std::vector<DatiAsse>& Assi() const { return m_assi; }
  const std::vector<DatiAsseVirtuale>& Elementi() const { return m_elementi; }
  const std::string& NomeAsse(int asse) const { return m_nomi[static_cast<size_t>(asse)]; }
  const std::string& PercorsoImpostazioni() const { return m_file; }
  bool Reale() const { return m_bReale; }
  bool Teorico() const { return m_bTeorico; }
  bool Assoluto() const { return m_bAssoluto; }

  // The form's handlers, as its controls call them.
  void ClickScala(int id);
  void ClickTipo(int id);
  void SelezioneAsse(int combo);

  mfc::TimerHost m_timer{[this](int) { Tick(); }};

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  virtual void OnInitialUpdate();
  // The third column of the form (height, or rotating axis with the tool size).
  virtual void CreaTerzaColonna() = 0;
  virtual CString TestoTasto(int indice);
  virtual void ColoriTasti();
  // One tick's readings and points, only while the page is shown.
  virtual void Leggi() = 0;
  // The combo's fill once the names are resolved.
  void RiempiCombo(int asse);

  IVelomarch* Server() const;
  // ReadAxisRegister by name; false (value untouched) unless it answers 0.
  bool Registro(const std::string& nome, int tipo, double* valore) const;
  // The physical axis named, or -1.
  int IndiceAsse(const std::string& nome) const;
  const DatiAsseVirtuale* Elemento(const std::string& nome) const;
  // Resolves a name for displayed axis asse: true when it is taken (the window's mechanism
  // data then set from it).
  bool Risolvi(int asse, const std::string& nome);
  // The components of the abscissa's mechanism, read into the window for a trace.
  void LeggiComponenti(int traccia, int tipo);
  void CroceRiferimento();
  std::string Leggi(const char* chiave, const char* predefinito);
  void Scrivi(const char* chiave, const std::string& valore);
  void ImpostaScala(double scala);
  int CodiceScala(double scala) const;

  std::string m_sezione;
  int m_numeroAssi;
  std::string m_file;
  std::vector<DatiAsse> m_assi;
  std::vector<DatiAsseVirtuale> m_elementi;
  std::array<std::string, 3> m_nomi;
  bool m_bReale = true, m_bTeorico = true, m_bAssoluto = true;
  int m_codiceScala = 10;  // 100, 10, 1, 0 (0.1) or -1 (free)
  bool m_b2D = false;
  std::array<QComboBox*, 3> m_combo{};
  QLineEdit* m_editScala = nullptr;
  QPushButton* m_salvaScala = nullptr;
  QCheckBox *m_reale = nullptr, *m_teorico = nullptr, *m_assoluto = nullptr;

 private:
  void Tick();
  void CreaForm();
};
