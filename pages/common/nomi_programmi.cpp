/*
 * Turns typed names and a configured extension into usable file names, and puts into words why a
 * name is refused.
 */
#include "pages/common/nomi_programmi.h"

#include <algorithm>
#include <cctype>

std::string ConEstensione(const std::string& nome, const std::string& estensione) {
  const size_t n = estensione.size();
  // Without this test nome.end() - n could fall before the start of the string. "part.prg" with
  // ".PRG" stays as it is, "part" becomes "part.PRG".
  if (nome.size() > n) {
    const bool finisce = std::equal(nome.end() - static_cast<long>(n), nome.end(),
                                    estensione.begin(), [](char a, char b) {
                                      return std::toupper(static_cast<unsigned char>(a)) ==
                                             std::toupper(static_cast<unsigned char>(b));
                                    });
    if (finisce) return nome;
  }
  return nome + estensione;
}

std::string EstensioneProgrammi(const std::optional<std::string>& valore) {
  const std::string testo = valore && *valore != "-999" ? *valore : kEstensioneScritta;
  return !testo.empty() && testo.front() == '.' ? testo : "." + testo;
}

std::string NomeRifiutato(const std::string& nome) {
  if (nome.empty()) return "nome vuoto";
  if (nome.size() > kMaxNomeCampo)
    return "nome oltre " + std::to_string(kMaxNomeCampo) + " caratteri";
  if (nome == "." || nome == "..") return "nome non valido: " + nome;
  // The cast keeps bytes from 0x80 up out of the test: as signed chars they would be negative and
  // count as control characters.
  const bool controllo = std::any_of(nome.begin(), nome.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (controllo || nome.find_first_of("\\/:") != std::string::npos)
    return "nome fuori dalla cartella: " + nome;
  return {};
}
