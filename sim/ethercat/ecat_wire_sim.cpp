// The simulated segment as a program of its own, for the server's bus runs: on ecs0 of the
// namespace it is started in (the run made the veth pair), a digital-I/O slave whose outputs
// loop back to its inputs and a drive: with a CoE mailbox and the drive profile, or (line
// "position") a position-mode drive on an axis model without mailbox, its target and
// controlword at 0x1000/0x1004 and its actual position and statusword at 0x1100/0x1104.
//   ecat_wire_sim <dump.pcap> <state file> [position [<panel file>] | modules [<cycle us>]]
// The line "modules" puts the raw-Ethernet axis modules of both families beside the slaves;
// the state then also holds "moduleA <channel 1 count of module A0>" and "moduleB <bank 2
// channel 1 count of module B0>" (pulses emitted), and "axisA", "axisB" the positions of the
// axes those outputs drive (signed pulses). A module emits, for each frame, the pulses its
// outputs make in one cycle of the master (1000 us unless given): its count then follows
// what the core commands whatever the load, as long as the frames come.
// The panel, read every 20 ms: "0" the slaves are switched off (nothing answers), anything
// else on; switched on again they start in INIT as after a power cycle, the drive's axis
// where it stood (an absolute encoder).
// The drive's ready, "<state file>.ready", read every 20 ms as well: "0" the drive drops its
// ready (its status word's ready bit stays down, whatever the controlword asks), anything else
// or no file it follows its enable again.
// Every 20 ms, and once more at SIGTERM (after the dump is closed), the state file is
// rewritten whole: "al <AL status of slave 1> <of slave 2>", "io <the terminal's 3 output
// bytes> <its 3 input bytes>" (hexadecimal), "drive <controlword>
// <statusword>" (decimal), "6060 <hex bytes>",
// "6065 <hex bytes>", "6066 ..." (the drive's objects), "safeop <the same objects as they were
// when the drive's AL status first read SAFEOP or above>" (the line is "safeop -" before), and
// at the end the line "ended". The position line writes "position <counts>" after the drive
// line and no objects; then "frames <frames read on ecs0, answered or not>".
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "sim/ethercat/axis_module_sims.h"
#include "sim/ethercat/veth_segment.h"

namespace {

using sim::ethercat::Segment;

constexpr std::pair<std::uint16_t, std::size_t> kDriveObjects[] = {
    {0x6060, 1}, {0x6065, 4}, {0x6066, 2}};

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text.empty() ? "-" : text;
}

// The drive's objects, "6060=08 6065=..." .
std::string Objects(sim::ethercat::MailboxSlave& drive) {
  std::string text;
  for (const auto& [index, size] : kDriveObjects) {
    char name[8];
    std::snprintf(name, sizeof name, "%04x", index);
    text += (text.empty() ? "" : " ") + std::string(name) + "=" +
            Hex(drive.Dictionary()[{index, 0}].value);
  }
  return text;
}

void WriteState(const std::string& path, Segment& segment, sim::ethercat::MailboxSlave* drive,
                std::size_t frames, const std::string& atSafeop, bool ended) {
  std::string text = "al " + std::to_string(segment.Slave(0).Word(sim::ethercat::kRegAlStatus)) +
                     " " + std::to_string(segment.Slave(1).Word(sim::ethercat::kRegAlStatus)) +
                     "\n";
  const sim::ethercat::EscSlave& io = segment.Slave(0);
  text += "io " + Hex({&io.registers[0x1000], &io.registers[0x1003]}) + " " +
          Hex({&io.registers[0x1100], &io.registers[0x1103]}) + "\n";
  const sim::ethercat::EscSlave& d = segment.Slave(1);
  text += "drive " + std::to_string(d.Word(d.drive.controlword)) + " " +
          std::to_string(d.Word(d.drive.statusword)) + "\n";
  if (drive == nullptr) text += "position " + std::to_string(d.drive.position) + "\n";
  if (segment.modules != nullptr) {
    const sim::ethercat::ModuleAChannel& a = segment.modules->a[0].channels[0];
    const sim::ethercat::ModuleBChannel& b = segment.modules->b[0].bank2[0];
    text += "moduleA " + std::to_string(std::llround(a.count)) + "\nmoduleB " +
            std::to_string(std::llround(b.count)) + "\naxisA " +
            std::to_string(std::llround(a.position)) + "\naxisB " +
            std::to_string(std::llround(b.position)) + "\n";
  }
  text += "frames " + std::to_string(frames) + "\n";
  for (const auto& [index, size] : kDriveObjects) {
    if (drive == nullptr) break;
    char name[8];
    std::snprintf(name, sizeof name, "%04x", index);
    text += std::string(name) + " " + Hex(drive->Dictionary()[{index, 0}].value) + "\n";
  }
  text += "safeop " + (atSafeop.empty() ? std::string("-") : atSafeop) + "\n";
  if (ended) text += "ended\n";
  const std::string part = path + ".part";
  if (std::FILE* f = std::fopen(part.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(part.c_str(), path.c_str());
  }
}

// The line as a freshly powered segment: slaves in INIT, the drive's axis at position.
void MakeLine(Segment& segment, const std::shared_ptr<sim::ethercat::MailboxSlave>& mailbox,
              std::int64_t position) {
  for (std::size_t i = 0; i < segment.SlaveCount(); ++i) segment.Slave(i) = {};
  segment.Slave(0).loopback = {0x1000, 0x1100, 3};
  sim::ethercat::EscSlave::Drive& drive = segment.Slave(1).drive;
  drive.present = true;
  if (mailbox != nullptr) {
    segment.Slave(1).mailbox = mailbox;
    drive.controlword = 0x1200;
    drive.statusword = 0x1300;
    return;
  }
  drive.target = 0x1000;
  drive.controlword = 0x1004;
  drive.actual = 0x1100;
  drive.statusword = 0x1104;
  // 10 mm a frame at 1 um a count: a drive that closes its own loop follows the core's
  // targets (the sample machine's 10 ms cycle) without a lag of its own.
  drive.maxStep = 10000;
  drive.position = position;
}

// Whether a control file (the panel, the drive's ready) reads "0"; no file reads otherwise.
bool ReadsZero(const std::string& file) {
  if (file.empty()) return false;
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return false;
  const int c = std::fgetc(f);
  std::fclose(f);
  return c == '0';
}

}  // namespace

int main(int argc, char** argv) {
  const bool positionLine = argc >= 4 && std::string(argv[3]) == "position";
  const bool moduleLine = argc >= 4 && std::string(argv[3]) == "modules";
  const long cycleUs = moduleLine && argc == 5 ? std::strtol(argv[4], nullptr, 10) : 1000;
  if (argc < 3 || argc > 5 || (argc >= 4 && !positionLine && !moduleLine) || cycleUs < 100 ||
      cycleUs > 65535) {
    std::fprintf(stderr,
                 "usage: ecat_wire_sim <dump.pcap> <state file> [position [<panel>] | modules "
                 "[<cycle us, 100-65535>]]\n");
    return 2;
  }
  const std::string panel = positionLine && argc == 5 ? argv[4] : "";
  // Blocked before any thread starts: only the main thread takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Segment segment(2);
  std::shared_ptr<sim::ethercat::MailboxSlave> drive;
  if (!positionLine) {
    drive = std::make_shared<sim::ethercat::MailboxSlave>(0x1000, 128, 0x1080, 128);
    for (const auto& [index, size] : kDriveObjects)
      drive->Dictionary()[{index, 0}].value = std::vector<std::uint8_t>(size);
  }
  MakeLine(segment, drive, 0);
  sim::ethercat::AxisModuleLine modules(static_cast<double>(cycleUs) / 1e6);
  if (moduleLine) segment.modules = &modules;

  sim::ethercat::WireSlaves wire(segment, argv[1]);
  if (!wire.Error().empty()) {
    std::fprintf(stderr, "ecat_wire_sim: %s\n", wire.Error().c_str());
    return 1;
  }
  const std::string state = argv[2];
  // Looked at every millisecond: the objects the drive holds when it first reports SAFEOP
  // (its init commands of PS all end before it is asked for it).
  const timespec period{0, 1000 * 1000};
  std::string atSafeop;
  const std::string readyFile = state + ".ready";
  bool on = true;
  bool readyDropped = false;
  for (int pass = 0;; ++pass) {
    const bool panelOn = pass % 20 == 0 ? !ReadsZero(panel) : on;
    if (pass % 20 == 0) readyDropped = ReadsZero(readyFile);
    wire.Edit([&](Segment& s) {
      if (panelOn != on) {
        if (panelOn) MakeLine(s, drive, s.Slave(1).drive.position);
        wire.SetAnswering(panelOn);
        on = panelOn;
      }
      s.Slave(1).drive.dropReady = readyDropped;
      if (drive != nullptr && atSafeop.empty() &&
          (s.Slave(1).Word(sim::ethercat::kRegAlStatus) & 0x0F) >= 4)
        atSafeop = Objects(*drive);
      if (pass % 20 == 0) WriteState(state, s, drive.get(), wire.FramesRead(), atSafeop, false);
    });
    const int signal = sigtimedwait(&stop, nullptr, &period);
    if (signal == SIGTERM || signal == SIGINT) break;
  }
  wire.StopDump();
  wire.Edit(
      [&](Segment& s) { WriteState(state, s, drive.get(), wire.FramesRead(), atSafeop, true); });
  return 0;
}
