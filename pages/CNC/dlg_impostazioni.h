#pragma once
// The two set-up dialogs of the CNC page on one body of rules: the workpiece set-up (5005:
// tool, corrector and origin rows from the live axis positions) and the data set-up (5232,
// heads of TipoMacchina 1: tool-data rows and origins). Both keep their choices as Imp_ keys
// of calvorin.ini, choose the axis and the working plane, follow the tool axis the head reports
// and activate rows with T, D and O words. Every action writes the head's table files at once.
#include <array>
#include <string>
#include <vector>

#include "pages/CNC/dialoghi_cnc.h"

// One table of the head: an INI file the head's channel reads, rows "<letter><n>", numbers
// "%7.4lf", the count "%d" in its general section.
struct TabellaTesta {
  std::string file;
  const char* sezioneGenerale;
  const char* chiaveNumero;
  char lettera;
  int16_t numero = 0;  // the highest row known

  double Leggi(int n, const std::string& chiave) const;
  void LeggiNumero();
  // Raises the count when n is above it, then writes the keys of row n in one replace; false
  // (nothing written) when the file cannot be written.
  bool Scrivi(int n, const std::vector<std::pair<std::string, std::string>>& chiavi);
  std::string Sezione(int n) const { return lettera + std::to_string(n); }
};

std::string ValoreTabella(double v);  // "%7.4lf"

class CDlgImpostazioni : public CDialogoCNC {
 public:
  std::string FileImpostazioni;
  std::string SezioneImpostazioni;
  int16_t IndiceAsseScelto = 0;
  bool AsseUtensileTrovato = false;
  std::string AsseFisicoUtensile;
  std::string LetteraAsseUtensile = "Z";
  int IndiceAsseUtensile = -1;
  int16_t EsitoControlloFile = 0;
  std::string TitoloGruppoD;
  TabellaTesta Origini{"", "ParametriGeneraliOrigini", "NumeroOrigini", 'O'};

  void OnAsse(int indice);
  void OnPiano(const std::string& piano);

 protected:
  CDlgImpostazioni(int templateId, CPaginaCNC* pagina, const char* chiavePiano,
                   std::vector<int> controlliOrigine);

  // The settings with the "-999" rule, in the shown process's section.
  std::string LeggiImp(const std::string& chiave, const std::string& predefinito);
  void ScriviImp(const std::string& chiave, long valore);
  // The number of a field, read whole (a number beyond 32 bits counts as out of range).
  long NumeroCampo(int id) const;
  double ValoreCampo(int id) const;
  // The number message: the field's text, the string as caption.
  void MessaggioNumero(int id, int stringa);
  bool Leggibile(const std::string& file) const;
  void ErroreScrittura(const TabellaTesta& tabella);

  // The letter from the head's plane, the head axis of that letter, the axis buttons.
  void CalcolaAsseUtensileBase();
  virtual void CalcolaAsseUtensile() = 0;
  void ApriPianoEAsse();
  void OnCambioNumeroO();
  // Where an origin store takes the position from, less what the dialog subtracts.
  void OnMemorizzaQuota();
  virtual double DaSottrarreOrigine(const std::array<double, 32>& parametri) = 0;
  void OnAttivaO();
  double LeggiOrigine(int n, int asse, bool offset) const;
  bool ScriviOrigine(int n, int asse, double valore, double offset);
  void CollegaComuni();

  const char* chiavePiano_;
  std::vector<int> controlliOrigine_;  // enabled with a valid origin number
};

class CDlgImpostazioniPezzo : public CDlgImpostazioni {
 public:
  explicit CDlgImpostazioniPezzo(CPaginaCNC* pagina);

  std::string TitoloGruppoT;
  TabellaTesta Tool{"", "ParametriGeneraliTool", "NumeroTool", 'T'};
  TabellaTesta Correttori{"", "ParametriGeneraliCorrettori", "NumeroCorrettori", 'C'};

  void OnMemorizzaLunghezzaT() { MemorizzaLunghezza(true); }
  void OnMemorizzaLunghezzaD() { MemorizzaLunghezza(false); }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
  void CalcolaAsseUtensile() override;
  double DaSottrarreOrigine(const std::array<double, 32>& parametri) override;

 private:
  struct Parte;
  const Parte& ParteDi(bool tool) const;
  void OnCambioNumero(bool tool);
  void MemorizzaLunghezza(bool tool);
  // Offset (part 1, LC_O) or increment (part 2, LC_I) moved into LC.
  void MemorizzaParte(bool tool, bool incremento);
  void OnMemorizzaOffsetO();
  void OnAttivaT();
  void OnAttivaD();
  // false (message shown) when n is outside what a store of that part accepts.
  bool NumeroMemorizzabile(bool tool, long n, int idCampo);
  int16_t ControllaFile();
};

class CDlgImpostazioniDati : public CDlgImpostazioni {
 public:
  explicit CDlgImpostazioniDati(CPaginaCNC* pagina);

  struct RigaDataTool {
    std::string Descrizione;
    std::array<double, 9> V{}, V_O{};
    std::array<double, 3> D{};
    double R = 0, C = 0, H = 0, Raggio = 0;
    std::array<double, 3> V_L{}, V_O_L{};
    std::array<double, 4> V_shift{};
  };
  struct AsseFisico {
    int16_t numero;
    std::string nome;
  };
  struct CoppiaVirtuale {
    std::string primo;
    int16_t numero = 0;
    std::string secondo;
    int32_t Kind_Axis_0 = 0;
    std::string Axis_name_1, Axis_name_2;
  };

  TabellaTesta DataTool{"", "ParametriGeneraliDataTool", "NumeroDataTool", 'D'};
  int16_t TipoTool = 0;
  RigaDataTool Riga;
  std::vector<AsseFisico> AssiFisici;
  std::vector<CoppiaVirtuale> CoppieVirtuali;
  std::array<std::string, 3> AssiFisiciPrincipali;
  std::array<int16_t, 5> PosizioneV{-1, -1, -1, -1, -1};
  std::array<int16_t, 2> MotoriCoppia{-1, -1};
  bool CoppiaCinematica = false;

  void OnMemorizzaDatiUtensile();

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
  void CalcolaAsseUtensile() override;
  double DaSottrarreOrigine(const std::array<double, 32>&) override { return 0; }

 private:
  void LeggiAssiServer();
  void AnalizzaAssiVirtuali();
  void OnCambioNumeroD();
  void OnAttivaD();
  void LeggiRigaDataTool(int n);
  bool ScriviRigaDataTool(int n);
  int16_t ControllaFile();
};
