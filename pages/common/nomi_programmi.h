#pragma once
// The names the editor pages take from the operator: the extension rule of their keys, the
// program extension of Sistema.txt, and the names refused before any file is touched.
#include <optional>
#include <string>

inline constexpr size_t kMaxNomeCampo = 125;     // the name field of the editor pages
inline constexpr size_t kMaxNomeDigitato = 127;  // the name dialogs' typed name

// name with the extension (".PRG", ".TXT", with its point) appended unless it already ends
// with it without regard to case; a name no longer than the extension always gets it.
std::string ConEstensione(const std::string& nome, const std::string& estensione);

// The program extension from the value of EstensioneNomeFileProgrammi: a point put in front
// unless it begins with one; nullopt (missing, "-999") gives ".PRG", whose "PRG" the page
// writes back.
std::string EstensioneProgrammi(const std::optional<std::string>& valore);
inline constexpr const char* kEstensioneScritta = "PRG";

// Why a typed name is refused, empty when it is a plain name of the page's folder: no
// separator or drive ("\\", "/", ":"), not ".." or ".", no control character, not empty, at
// most kMaxNomeCampo characters.
std::string NomeRifiutato(const std::string& nome);
