/*
 * Fills the station's global data from the registry and the settings file, then loads the language
 * resources. The steps of CaricaParametri depend on each other: a fixed registry key names the key
 * that holds the paths, one of those values is the settings file, and that file gives the language
 * and the module folder. These two together decide which language file is loaded, so the order
 * must be kept.
 */
#include "hmibase/dati_globali.h"

#include <filesystem>
#include <vector>

#include "hmibase/helpers.h"
#include "hmibase/library_resources.h"
#include "hmibase/log.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/profile_file.h"
#include "platform/win32/text.h"

namespace {

constexpr DWORD kBuffer = 128;
constexpr const char* kMissing = "-999";

// The field is written only on success, which lets the caller put a default in its place.
bool ReadRegistry(const CString& key, const char* name, CString* field) {
  char buffer[kBuffer] = {};
  if (!RegyReadString(key, name, buffer, kBuffer)) return false;
  *field = buffer;
  return true;
}

// The settings convention: a missing key reads "-999" and its default is written back at
// once; a file that cannot take it keeps the default in use, logged once.
CString ReadSetting(const CString& file, const char* key, const char* defaultValue) {
  char buffer[kBuffer] = {};
  win32::GetPrivateProfileString(kSezioneGenerale, key, kMissing, buffer, kBuffer, file);
  // A stored "-999" therefore counts as missing too and is replaced by the default.
  if (std::string(buffer) != kMissing) return buffer;
  if (!win32::WritePrivateProfileString(kSezioneGenerale, key, defaultValue, file)) {
    // The file is the key of the log entry, so several missing settings in one file give a single
    // line.
    tavix::LogOnce("settings:" + file.Str(),
                   "cannot write the defaults into " + file.Str() + "; the defaults are used");
  }
  return defaultValue;
}

}  // namespace

CDatiGlobali::CDatiGlobali() = default;
CDatiGlobali::~CDatiGlobali() = default;

const char* NomeLingua(const CString& lingua) {
  if (lingua == "ENG") return "English";
  if (lingua == "FRA") return "French";
  if (lingua == "SPA") return "Spanish";
  if (lingua == "GER") return "German";
  return "";
}

// For example "ENG" and "Tavix.dll" give "TavixEnglish.dll".
CString NomeModuloLingua(const CString& lingua, const CString& modulo) {
  const std::string language = NomeLingua(lingua);
  if (language.empty()) return modulo;
  const std::string& name = modulo.Str();
  const size_t slash = name.find_last_of("\\/");
  const size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
  // The search begins after the folder, so in "C:\V1.2\Tavix.dll" the dot of the folder is not
  // taken.
  const size_t dot = name.find('.', fileStart);
  if (dot == std::string::npos)
    return name.substr(0, fileStart) + language + name.substr(fileStart);
  return name.substr(0, dot) + language + name.substr(dot);
}

std::string FileLinguaRcc(const CString& nomeModuloLingua) {
  const std::string& name = nomeModuloLingua.Str();
  const size_t slash = name.find_last_of("\\/");
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  // Here the last dot counts, so only the extension goes: "TavixEnglish.dll" gives
  // "TavixEnglish.rcc".
  const size_t dot = file.rfind('.');
  if (dot != std::string::npos) file.resize(dot);
  return file + ".rcc";
}

std::string CartellaModuli(const CString& pathModuli) {
  if (pathModuli.IsEmpty()) return win32::DefaultModuleFolder().string();
  // Made absolute at once, so a later change of the current folder does not move it.
  return std::filesystem::absolute(std::filesystem::path(pathModuli.Str())).string();
}

bool CDatiGlobali::CaricaParametri() {
  CString registryKey;
  if (!ReadRegistry(kChiaveServer, "PathRegistry", &registryKey)) return false;

  struct Value {
    const char* name;
    CString* field;
    const char* missing;  // null: required
  };
  const std::vector<Value> values = {
      {"PathPartProgramAWL", &m_strPathPartProgramAWL, nullptr},
      {"PathPartProgramCNC", &m_strPathPartProgramCNC, nullptr},
      {"PathPartProgramGP", &m_strPathPartProgramGP, nullptr},
      {"PathUtente", &m_strPathUtente, nullptr},
      {"PathSistema", &m_strPathSistema, nullptr},
      {"PathPunti", &m_strPathPunti, "\\VelomarchStation\\PTS\\"},
      {"PathLogErrori", &m_strPathLogErrori, "\\VelomarchStation\\ErrorsLog\\"},
      {"PathFileErrori", &m_strPathFileErrori, "\\VelomarchStation\\ErrorsFiles\\"},
      {"PathDefault", &m_strPathDefault, "\\VelomarchStation\\"},
      {"FileSistemaCNF", &m_strFileSistemaCNF, nullptr},
      {"FileGlobali", &m_strFileGlobali, nullptr},
      {"FileUtente", &m_strFileUtente, nullptr},
  };
  // Stops at the first required value that is missing; the fields before it have then already been
  // set.
  for (const Value& value : values) {
    if (ReadRegistry(registryKey, value.name, value.field)) continue;
    if (value.missing == nullptr) return false;
    *value.field = value.missing;  // not written back
  }

  // A text that is not a number gives 0, unlike a missing key, which gives -1.
  m_nGlobaleNumeroAllarmi =
      std::atoi(ReadSetting(m_strFileSistemaCNF, "GlobaleNumeroAllarmi", "-1"));
  m_strLingua = ReadSetting(m_strFileSistemaCNF, "Lingua", "ITA");
  // The language codes are compared in capitals, so "eng" in the file works as well.
  m_strLingua.MakeUpper();

  char folder[kBuffer] = {};
  // Read without ReadSetting, so a missing entry stays missing in the file and gives the default
  // folder.
  win32::GetPrivateProfileString(kSezioneGenerale, "PathModuli", "", folder, kBuffer,
                                 m_strFileSistemaCNF);
  m_strPathModuli = CartellaModuli(folder);

  const CString module = NomeModuloLingua(m_strLingua, "Tavix.dll");
  // An unchanged name means Italian or an unknown code, for which no language file is looked for.
  if (!(module == "Tavix.dll")) {
    const std::string path =
        (std::filesystem::path(m_strPathModuli.Str()) / FileLinguaRcc(module)).string();
    std::string error;
    auto language = mfc::ResourceModule::LoadLanguage(path, RisorseLibreria(), &error);
    if (language) {
      // The raw pointer is taken before the move, after which language may be empty.
      mfc::AfxSetResourceHandle(language.get());
      ImpostaLinguaLibreria(std::move(language));
    } else {
      // A language file that does not load is no failure: the function still returns true.
      tavix::LogOnce("language:" + path, "the library's own texts stay in use: " + error);
    }
  }
  return true;
}
