#pragma once
// Folders of the machine's drives as the file views read them: a Windows folder ("C:\CNC\")
// mapped to its host folder, its entries with the names shown in Windows-1252, and the size
// texts of the lists. Nothing here changes the process's current folder.
#include <QIcon>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "hmibase/tavix.h"

// FILE_ATTRIBUTE_DIRECTORY and FILE_ATTRIBUTE_NORMAL, as the lists keep them.
inline constexpr DWORD kAttributoCartella = 0x10;
inline constexpr DWORD kAttributoNormale = 0x80;

struct VoceCartella {
  CString nome;  // as shown (Windows-1252)
  std::string hostPath;
  bool cartella = false;
  uint64_t dimensione = 0;
  std::time_t modifica = 0;  // last write, seconds since the epoch
  DWORD Attributi() const { return cartella ? kAttributoCartella : kAttributoNormale; }
};

// The host folder of a Windows folder; empty when the path does not map.
std::string CartellaHost(const CString& cartellaWindows);
// The entries of a host folder, without "." and ".." and without hidden (dot) entries, in
// name order; an unreadable folder gives none.
std::vector<VoceCartella> ElencaCartella(const std::string& cartellaHost);
// Whether a host folder holds a folder that ElencaCartella would list.
bool HaSottocartelle(const std::string& cartellaHost);
// The drives of the registry ('C', 'D' ...), in letter order.
std::vector<char> Unita();
// The system's small icon of a host path (folder or file).
QIcon IconaPiccola(const std::string& hostPath);

// "%d KB" of the bytes divided by 1000, "1 KB" for 1 to 999 bytes; zeroKb the text of an
// empty file ("0 KB" in the program list, empty in the chooser).
CString TestoDimensione(uint64_t bytes, const char* zeroKb);
// The whole number a column text begins with (0 when none).
long long NumeroIniziale(const CString& testo);
// Texts compared without regard to case (Windows-1252 letters included): <0, 0, >0.
int ConfrontaSenzaMaiuscole(const CString& a, const CString& b);
