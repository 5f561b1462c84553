#pragma once
// The pages' settings files by their Windows path, and their numbers as the pages read them.
#include <optional>
#include <string>
#include <string_view>

#include "hmibase/tavix.h"
#include "platform/win32/profile_file.h"

class FileImpostazioni {
 public:
  explicit FileImpostazioni(const std::string& windowsPath);

  // The value as stored, or the default when the key is missing.
  std::string Leggi(const std::string& section, const std::string& key,
                    const char* defaultValue) const;
  // A file that cannot be written is logged once; the reader goes on with its values.
  void Scrivi(const std::string& section, const std::string& key, const std::string& value);

 private:
  std::string windowsPath_;
  std::optional<win32::ProfileFile> file_;
};

// Settings numbers as atoi/atof read them in the C locale: the leading number, else 0.
long NumeroIntero(std::string_view text);
double NumeroDecimale(std::string_view text);
// A colour in hexadecimal, with or without "0x" or "x"; anything else 0.
COLORREF ColoreEsadecimale(std::string_view text);
