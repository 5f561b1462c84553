// VelomarchSRV: the automation server. "-RegServer" / "-UnregServer" install and remove its
// bus registration; "-ShowConfiguration" runs the set-up, prints the machine
// configuration of sistema.txt and ends; without a switch it serves clients until the
// last has gone for 5000 ms.
#include <unistd.h>

#include <climits>
#include <string>

#include "server/server_process.h"

namespace {

std::string ExecutablePath(const char* argv0) {
  char buffer[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
  return argv0 != nullptr ? argv0 : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  return WinMain(commandLine, ExecutablePath(argc > 0 ? argv[0] : nullptr));
}
