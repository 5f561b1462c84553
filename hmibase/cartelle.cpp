/*
 * Reads host folders for the file views and prepares the texts and keys their columns use.
 * CartellaHost turns a Windows path into the host path that the listing functions take; for a path
 * that does not map it returns an empty one, which they answer with no entries. Drive letters come
 * from the registry, not from the disk. Each call reads afresh, and only the icon provider is kept
 * between calls.
 */
#include "hmibase/cartelle.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/win32/path_map.h"
#include "platform/win32/registry_store.h"

namespace fs = std::filesystem;

std::string CartellaHost(const CString& cartellaWindows) {
  const win32::MappedPath mapped = win32::MapWindowsPath(cartellaWindows.Str());
  return mapped.ok ? mapped.hostPath : std::string();
}

std::vector<VoceCartella> ElencaCartella(const std::string& cartellaHost) {
  std::vector<VoceCartella> voci;
  std::error_code error;
  fs::directory_iterator it(cartellaHost, fs::directory_options::skip_permission_denied, error);
  if (error) return voci;
  // increment takes the error code because ++ would throw. A failure midway ends the loop and
  // keeps the entries already read.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string nome = it->path().filename().string();
    if (nome.empty() || nome[0] == '.') continue;
    VoceCartella voce;
    // Windows-1252 cannot hold every character, so hostPath keeps the exact name for file access.
    voce.nome = mfc::FromQString(QString::fromStdString(nome));
    voce.hostPath = it->path().string();
    std::error_code e;
    voce.cartella = it->is_directory(e);
    if (!voce.cartella) {
      const uintmax_t size = it->file_size(e);
      voce.dimensione = e ? 0 : size;
    }
    const QFileInfo info(QString::fromStdString(voce.hostPath));
    voce.modifica = info.lastModified().toSecsSinceEpoch();
    voci.push_back(std::move(voce));
  }
  // Compares bytes, so capitals come before small letters: "Zeta" before "alfa".
  std::sort(voci.begin(), voci.end(), [](const VoceCartella& a, const VoceCartella& b) {
    return a.nome.Str() < b.nome.Str();
  });
  return voci;
}

bool HaSottocartelle(const std::string& cartellaHost) {
  std::error_code error;
  fs::directory_iterator it(cartellaHost, fs::directory_options::skip_permission_denied, error);
  if (error) return false;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return false;
    const std::string nome = it->path().filename().string();
    std::error_code e;
    if (!nome.empty() && nome[0] != '.' && it->is_directory(e)) return true;
  }
  return false;
}

std::vector<char> Unita() {
  std::vector<char> unita;
  const win32::RegistryStore& registry = win32::CurrentRegistry();
  const std::string key(win32::kDrivesKey);
  for (uint32_t i = 0;; ++i) {
    char name[64] = {};
    if (registry.EnumValue(key, i, name, sizeof name) != win32::RegStatus::Success) break;
    // Only names of exactly one letter count: "c" gives 'C', "C:" is passed over.
    if (name[0] != 0 && name[1] == 0 && std::isalpha(static_cast<unsigned char>(name[0])))
      unita.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
  }
  // unique removes only neighbours, so the sort must come first.
  std::sort(unita.begin(), unita.end());
  unita.erase(std::unique(unita.begin(), unita.end()), unita.end());
  return unita;
}

QIcon IconaPiccola(const std::string& hostPath) {
  static QFileIconProvider provider;
  return provider.icon(QFileInfo(QString::fromStdString(hostPath)));
}

CString TestoDimensione(uint64_t bytes, const char* zeroKb) {
  if (bytes == 0) return zeroKb;
  CString testo;
  // The division truncates: 1999 bytes give "1 KB", 2500 give "2 KB".
  testo.Format("%llu KB", static_cast<unsigned long long>(bytes < 1000 ? 1 : bytes / 1000));
  return testo;
}

long long NumeroIniziale(const CString& testo) {
  // Reading stops at the first character that is no digit, so "12 KB" gives 12.
  return std::strtoll(testo.GetString(), nullptr, 10);
}

int ConfrontaSenzaMaiuscole(const CString& a, const CString& b) {
  return mfc::ToQString(a.Str()).compare(mfc::ToQString(b.Str()), Qt::CaseInsensitive);
}
