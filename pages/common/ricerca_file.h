#pragma once
// The find-in-files engine of the program editors: below a host folder, the entries whose
// names match a mask (Windows wildcards, without regard to case) and pass the request's tests
// (attributes, size, times, a text inside), subfolders first, depth first, each folder's
// entries in name order without regard to case. The text is looked for in the file with its
// NUL bytes dropped and ASCII letters compared without regard to case, a match across two
// reads included. Linux has no archive bit: a regular file has it, a folder does not. Folders
// reached through a symbolic link are not entered.
//
// Cerca runs on the caller's thread (the dialog's worker) and calls the progress callback
// there; Ferma may come from any thread and stops the search after the entry in hand.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct OpzioniRicerca {
  static constexpr uint32_t kDimensione = 0x01;
  static constexpr uint32_t kModifica = 0x02;
  static constexpr uint32_t kCreazione = 0x04;
  static constexpr uint32_t kAccesso = 0x08;
  static constexpr uint32_t kAttributi = 0x10;
  static constexpr uint32_t kTesto = 0x20;
  static constexpr uint32_t kAttributoCartella = 0x10;
  static constexpr uint32_t kAttributoArchivio = 0x20;

  OpzioniRicerca();  // every time the current one

  std::string cartellaBase;  // host folder; a slash is added when missing
  std::string maschera = "*.*";
  std::string testo;
  uint32_t sottocartelle = 0;
  uint32_t opzioni = 0;
  uint64_t dimensioneMinima = 0, dimensioneMassima = 0;  // bytes, inclusive
  std::time_t creatoDa, creatoA, modificatoDa, modificatoA, accedutoDa, accedutoA;
  uint32_t attributi = 0;
};

class RicercaFile {
 public:
  // Progress codes: an entry matched (and was appended), did not match, a folder's own
  // entries begin (its subfolders done), a long file is being read (every tenth read).
  static constexpr int kTrovato = 0, kScartato = 1, kCartella = 2, kLettura = 3;

  void CancellaRisultati();
  // The number of results.
  int Cerca(const OpzioniRicerca& opzioni);
  int NumeroRisultati() const;
  std::string Risultato(int indice) const;  // empty out of range
  std::string CartellaInRicerca() const;
  void ImpostaAvanzamento(std::function<void(int codice)> avanzamento);
  void Ferma() { fermo_ = true; }

  // Whether the file holds the text, as the search tests it; false for an empty text or a
  // file that cannot be opened.
  bool CercaTesto(const std::string& file, const std::string& testo);
  // "*" and "?" as the system's file search takes them, without regard to case; "*.*" every
  // name.
  static bool Corrisponde(const std::string& nome, const std::string& maschera);

 private:
  void CercaIn(const OpzioniRicerca& opzioni);
  void Avanza(int codice) {
    if (avanzamento_) avanzamento_(codice);
  }

  mutable std::mutex mutex_;  // the results and the folder, read from the UI thread
  std::vector<std::string> risultati_;
  std::string cartella_;
  std::atomic<bool> fermo_{false};
  std::function<void(int)> avanzamento_;
};

// A path split as the result rows show it: the directory with backslashes, the name and the
// extension, and the file's size and last write time.
struct PercorsoFile {
  explicit PercorsoFile(const std::string& percorso);
  std::string Nome() const;      // title and, with one, the extension after a point
  std::string Cartella() const;  // drive and directory
  std::string unita, cartella, titolo, estensione;
};

// "%ld B" under 10 KB, "%ld KB" from there (bytes / 1024).
std::string DimensioneRisultato(uint64_t byte);
// "%d-%m-%Y %I:%M %p" in universal time.
std::string ModificaRisultato(std::time_t quando);
