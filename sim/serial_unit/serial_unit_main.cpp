// velomarch_serial_unit <folder>: the serial-line I/O unit at the far ends of two pty pairs,
// for a server that opens the near ends as its COM ports. The folder is the unit's panel:
//   ports    written at the start: the near ends' device paths, first line first;
//   inputs   read every 20 ms: the input word, in hexadecimal;
//   outputs  written whenever the output word changes, in hexadecimal.
// Ends on SIGTERM or SIGINT, or when the folder is gone.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sim/serial_unit/serial_io_unit.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

struct Pair {
  int far = -1, near = -1;
  std::string path;
};

bool OpenPair(Pair& p) {
  char name[256] = {};
  if (openpty(&p.far, &p.near, name, nullptr, nullptr) != 0) return false;
  termios t{};
  if (tcgetattr(p.near, &t) == 0) {
    cfmakeraw(&t);
    (void)tcsetattr(p.near, TCSANOW, &t);
  }
  p.path = name;
  return true;
}

// Replaces the file whole, so that a reader never sees half of it.
void WriteFile(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path part = file.string() + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velomarch_serial_unit <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  Pair first, second;
  if (!OpenPair(first) || !OpenPair(second)) {
    std::perror("velomarch_serial_unit: openpty");
    return 1;
  }
  std::signal(SIGTERM, Stop);
  std::signal(SIGINT, Stop);
  sim::SerialIoUnit unit(first.far, second.far);
  WriteFile(folder / "ports", first.path + "\n" + second.path + "\n");
  int shown = -1;
  while (g_stop == 0 && std::filesystem::is_directory(folder)) {
    std::ifstream in(folder / "inputs");
    unsigned word = 0;
    if (in >> std::hex >> word) unit.SetInputs(static_cast<uint16_t>(word));
    const int outputs = unit.Outputs();
    if (outputs != shown) {
      char text[16];
      std::snprintf(text, sizeof text, "%04x\n", outputs);
      WriteFile(folder / "outputs", text);
      shown = outputs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
