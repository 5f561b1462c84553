/*
 * Each call works out the day's file from the clock, appends one stamped line and closes it again,
 * so a new file starts after midnight by itself and nothing stays open between calls.
 */
#include "station/log_giornaliero.h"

#include <cstdio>

#include "platform/win32/clock.h"
#include "platform/win32/path_map.h"

namespace {
std::string Data(const win32::LocalTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  return text;
}
}  // namespace

std::string FileLogGiornaliero(const CString& cartella) {
  const win32::LocalTime now = win32::CurrentClock().Now();
  // Folder and file name are joined directly, so the folder must already end with its separator.
  const win32::MappedPath path = win32::MapWindowsPath(cartella.Str() + Data(now) + ".txt");
  return path.ok ? path.hostPath : std::string();
}

void ScriviLogGiornaliero(const CString& cartella, const CString& testo) {
  const std::string file = FileLogGiornaliero(cartella);
  if (file.empty()) return;
  std::FILE* f = std::fopen(file.c_str(), "ab");
  if (f == nullptr) return;
  const win32::LocalTime t = win32::CurrentClock().Now();
  std::fprintf(f, "%s %02d:%02d:%02d\t%s\n", Data(t).c_str(), t.hour, t.minute, t.second,
               testo.GetString());
  std::fclose(f);
}
