#pragma once
// What the CNC page's dialogs share: the form helpers on dialog units, the page's head as the
// server knows it (instructions, axis registers and commands, the head's parameter record),
// the MDI history of the head's services file and the on-screen keyboard.
#include <QPushButton>
#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "hmibase/pulsante_mantenuto.h"
#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"

class CPaginaCNC;
class CDatiGlobali;
class CProcessoDati;
class QAbstractButton;
class QComboBox;
class QGroupBox;
class QSlider;
class QCheckBox;

inline constexpr int kIdIconaTastiera = 5009;
inline constexpr int kIdBitmapVelocita = 159;
inline constexpr const char* kCaptionStazione = "VelomarchStation";

// The server seen from one head: every element named by text.
class TestaServer {
 public:
  TestaServer(IVelomarch* server, int numeroTesta) : server_(server), testa_(numeroTesta) {}

  // One block to the head (MDI, M functions, T, D, O and plane words); result not examined.
  void Istruzione(const std::string& testo) const;
  // false (error set, value 0) when the read fails.
  bool Registro(const std::string& asse, int tipo, double* valore, int* errore = nullptr) const;
  // The register or 0 when it cannot be read.
  double RegistroOZero(const std::string& asse, int tipo) const;
  void Comando(const std::string& asse, int tipo, double posizione, int modo,
               double velocita) const;
  void Ferma(const std::string& asse) const { Comando(asse, 2, 0, 0, 0); }
  // The head's "PARAMETERS" record; every value 0 when it cannot be read.
  std::array<double, 32> Parametri() const;
  IVelomarch* Server() const { return server_; }
  int Numero() const { return testa_; }

 private:
  IVelomarch* server_;
  int testa_;
};

// A number typed into a field as atof reads it; "nan", "inf" and overflows are 0, so no
// command carries a value the machine cannot reach.
double DecimaleCampo(const std::string& testo);

// One number by a printf format ("%.3lf", "%g" ...).
std::string Formato(const char* formato, double v);

// Texts of a settings file with the pages' "-999" rule: a missing key gets its default written.
std::string LeggiOScriviChiave(const std::string& file, const std::string& sezione,
                               const std::string& chiave, const std::string& predefinito);

// The MDI history: section "COMANDI_MDI" of the head's services file, "Stringa_01" the newest
// of at most ten entries. Entries and instructions hold up to kLunghezzaMdi characters.
inline constexpr size_t kLunghezzaMdi = 125;
class StoricoMdi {
 public:
  // The list shows Storico; combo is the dialog's instruction field.
  void Collega(QComboBox* combo, std::string fileServizi);
  void CaricaStoricoMdi();
  // Appends testo to the list and to Storico and writes the history: testo newest.
  void Aggiungi(const std::string& testo);
  void SalvaStoricoMdi();
  void AzzeraStoricoMdi();
  bool Contiene(const std::string& testo) const;
  std::vector<std::string> Storico;

 private:
  QComboBox* combo_ = nullptr;
  std::string file_;
};

// The "Tastiera" buttons: the station's on-screen keyboard, raised or started.
void ApriTastiera(CDatiGlobali& dati);

// A radio button of a group and the value it stands for.
struct Scelta {
  int id;
  int valore;
};

// One control of a dialog's template: id (-1: none), kind, text and rectangle in dialog units.
enum class TipoControlloDlg {
  Statico,
  Nascosto,  // an invisible static, an anchor
  Edit,
  Pulsante,
  Predefinito,  // the default button
  Gruppo,
  Scelta,          // a radio button the dialog marks itself
  SceltaPulsante,  // the same drawn as a push button
  Check,
  Combo,       // drop-down, editable
  ComboLista,  // drop-down list
  Slider,      // 0 to 100
  Mantenuto,   // held to move
  Tastiera,    // the keyboard button, icon 5009
};
struct ControlloDlg {
  int id;
  TipoControlloDlg tipo;
  const char* testo;
  int x, y, w, h;
};

// The dialogs' base: the page, its resource module and the controls by id.
class CDialogoCNC : public mfc::Dialog {
 public:
  CDialogoCNC(int templateId, CPaginaCNC* pagina);

  CPaginaCNC* Pagina;
  HINSTANCE IstanzaRisorse = nullptr;  // the page's resource module: icon 5009

  std::string Testo(int id) const;
  void SetTesto(int id, const std::string& testo);
  void Abilita(int id, bool abilitato);
  void Mostra(int id, bool visibile);
  bool Abilitato(int id) const;
  bool Marcato(int id) const;
  void Marca(int id, bool marcato);
  // BM_SETSTATE: drawn pushed or released, without a click.
  void DisegnaPremuto(int id, bool premuto);
  bool DisegnatoPremuto(int id) const;
  // Clicks the control as the operator would (a button's command runs).
  void Clicca(int id);

 protected:
  CDatiGlobali& Dati() const;
  TestaServer Testa() const;
  CProcessoDati& Processo() const;
  std::string Stringa(int id) const;
  // The speed picture (bitmap 159, black transparent) at the anchors' top-left corners.
  void DisegnaVelocita(std::initializer_list<int> ancore);
  // A message box of the page: text and caption from the page's strings.
  void Avviso(const std::string& testo, const std::string& caption) const;

  // Every control of the template, in order.
  void CreaControlli(std::span<const ControlloDlg> controlli);
  QGroupBox* AddGroup(int id, const char* text, int x, int y, int w, int h);
  QComboBox* AddCombo(int id, int x, int y, int w, int h, bool editabile);
  QSlider* AddSlider(int id, int x, int y, int w, int h);
  QCheckBox* AddCheck(int id, const char* text, int x, int y, int w, int h);
  // A radio button whose group the dialog marks itself.
  QAbstractButton* AddScelta(int id, const char* text, int x, int y, int w, int h,
                             bool comePulsante = false);
  PulsanteMantenuto* AddMantenuto(int id, const char* text, int x, int y, int w, int h);
  QPushButton* AddTastiera(int id, int x, int y, int w, int h);
  // The command of a button (BN_CLICKED).
  void Comando(int id, std::function<void()> handler);
};
