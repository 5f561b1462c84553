/*
 * Everything that can refuse the copy is checked before the sibling temporary is written, and a
 * failure afterwards removes that temporary.
 */
#include "pages/common/copia_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

bool CopiaFile(const std::string& sorgente, const std::string& destinazione) {
  struct stat st {};
  if (sorgente.empty() || destinazione.empty()) return false;
  if (::stat(destinazione.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0))
    return false;
  std::error_code errore;
  // Both paths name one file, so nothing is copied. A missing target gives false here and the copy
  // goes on.
  if (std::filesystem::equivalent(sorgente, destinazione, errore)) return true;
  const std::string temporaneo = destinazione + ".~tmp";
  std::filesystem::copy_file(sorgente, temporaneo,
                             std::filesystem::copy_options::overwrite_existing, errore);
  if (errore) {
    std::filesystem::remove(temporaneo, errore);
    return false;
  }
  if (std::rename(temporaneo.c_str(), destinazione.c_str()) != 0) {
    std::filesystem::remove(temporaneo, errore);
    return false;
  }
  return true;
}
