#pragma once
// The pages' settings files by their Windows path, and their numbers as the pages read them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hmibase/tavix.h"
#include "platform/win32/profile_file.h"

class FileImpostazioni {
 public:
  explicit FileImpostazioni(const std::string& windowsPath);
  // Writes held by Rinvia go out at the end of the object.
  ~FileImpostazioni();
  FileImpostazioni(const FileImpostazioni&) = delete;
  FileImpostazioni& operator=(const FileImpostazioni&) = delete;

  // From now on writes are held (Leggi sees them) and go out with Salva: each run of writes
  // to one section in one replace of the file, which ends as the writes one by one leave it.
  void Rinvia();
  void Salva();

  // The value as stored, or the default when the key is missing.
  std::string Leggi(const std::string& section, const std::string& key,
                    const char* defaultValue) const;
  // A file that cannot be written is logged once; the reader goes on with its values.
  void Scrivi(const std::string& section, const std::string& key, const std::string& value);

 private:
  struct Scrittura {
    std::string section, key, value;
  };
  std::string windowsPath_;
  std::optional<win32::ProfileFile> file_;
  bool rinvia_ = false;
  std::vector<Scrittura> rinviate_;
};

// Settings numbers as atoi/atof read them in the C locale: the leading number, else 0.
long NumeroIntero(std::string_view text);
double NumeroDecimale(std::string_view text);
// A colour in hexadecimal, with or without "0x" or "x"; anything else 0.
COLORREF ColoreEsadecimale(std::string_view text);
