/*
 * Moves the server's array of global variables to and from its disk image as raw bytes, with no
 * header and no conversion. Loading copies whatever whole doubles the file holds over the start of
 * the array. Saving hands a complete copy of the array to the locked file update, which puts it in
 * place.
 */
#include "server/config/global_variable_image.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/atomic_file.h"
#include "server/config/global_variables.h"
#include "server/records/event_log.h"

static_assert(sizeof(GlobalVariables) == kGlobalImageBytes,
              "the image is the array, byte for byte");

int LoadGlobalVariableImage(const std::string& hostPath) {
  if (hostPath.empty()) return 0;
  // What a save killed in its middle left: the image itself is the last whole one.
  (void)win32::RemoveLeftTemporaryFile(hostPath);
  std::FILE* file = std::fopen(hostPath.c_str(), "rb");
  if (file == nullptr) return 0;
  std::vector<unsigned char> bytes(kGlobalImageBytes);
  size_t got = 0;
  // fread may deliver less than asked, so reading goes on until the buffer is full or a call
  // yields nothing, at end of file or on error.
  while (got < bytes.size()) {
    const size_t n = std::fread(bytes.data() + got, 1, bytes.size() - got, file);
    if (n == 0) break;
    got += n;
  }
  std::fclose(file);
  // Integer division drops a torn tail: 20 bytes give 2 doubles, and element 2 keeps its value.
  const size_t whole = got / sizeof(double);
  std::memcpy(GlobalVariables, bytes.data(), whole * sizeof(double));
  return static_cast<int>(whole);
}

bool WriteGlobalVariableImage(const std::string& hostPath) {
  const win32::UpdateResult result = win32::UpdateFileLocked(
      hostPath, [](const win32::FileSnapshot&) -> std::optional<std::string> {
        std::string bytes(kGlobalImageBytes, '\0');
        std::memcpy(bytes.data(), GlobalVariables, kGlobalImageBytes);
        return bytes;
      });
  if (result.outcome == win32::UpdateOutcome::Failed) {
    LogEvent(
        "Scrittura di globali.zet non riuscita (" + result.error + "): file precedente mantenuto",
        0);
    return false;
  }
  return true;
}
