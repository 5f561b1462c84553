#pragma once
// The seam between simulated hardware (sim/) and the driver host. A board describes what a
// driver finds of it: PCI configuration space, memory windows (by base address register),
// a range of I/O ports, an interrupt. The host wires it up when its device arrives (windows
// at physical addresses of the host's choosing, ports at the device list's port= base, the
// interrupt at irq= or a free vector) and passes the same as the start request's
// resources; at unload it unwires it again.
//
// Boards come from a model name in the device list, made by the factory registered for that
// name in BoardModels, or are handed to the host ready-made by a test.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wdm/interrupt.h"

namespace wdm {

// A device-list line's model and settings (every key=value after the model).
//
// A factory reads its keys through Find and Get, which note each key asked for, and tells of
// a value it cannot use through Problem; the host then reports, with the list's line, both
// those problems and every key that no one asked for (a misspelt key does nothing).
struct BoardSettings {
  std::string model;
  std::vector<std::string> hardwareIds;
  std::map<std::string, uint64_t> values;  // keys in lower case

  std::optional<uint64_t> Find(const std::string& key) const;
  uint64_t Get(const std::string& key, uint64_t fallback) const;

  // "home_axis=99 is not one of the axes 1 to 8, no home switch"
  void Problem(std::string text) const;
  const std::vector<std::string>& Problems() const { return problems_; }
  // The keys of values that Find and Get were never asked for, in key order.
  std::vector<std::string> UnreadKeys() const;

 private:
  mutable std::vector<std::string> read_;
  mutable std::vector<std::string> problems_;
};

class SimBoard {
 public:
  virtual ~SimBoard() = default;

  // PCI configuration space from offset 0 (at least the first 64 bytes for a PCI board);
  // empty for a root-enumerated board.
  virtual std::vector<uint8_t> ConfigSpace() const { return {}; }

  struct MemoryWindow {
    int bar = -1;              // the base address register, -1 for none
    uint8_t* bytes = nullptr;  // the board's memory, alive as long as the board
    uint32_t length = 0;
  };
  virtual std::vector<MemoryWindow> MemoryWindows() { return {}; }

  // Ports: count at the device list's port= base (a board with ports needs one).
  virtual uint32_t PortCount() const { return 0; }
  virtual int PortBar() const { return -1; }  // the register the port resource reports
  // The port range as the start's resources tell it: one resource per window, in order from
  // port=, each window's ports following the one before (offsets stay the board's). The
  // default is one window of PortCount() ports at PortBar().
  struct PortWindow {
    int bar = -1;
    uint32_t count = 0;
  };
  virtual std::vector<PortWindow> PortWindows() const { return {{PortBar(), PortCount()}}; }
  virtual uint8_t ReadPort8(uint32_t /*offset*/) { return 0xFF; }
  virtual void WritePort8(uint32_t /*offset*/, uint8_t /*value*/) {}

  virtual bool HasInterrupt() const { return false; }
  // The line to raise once wired (line is valid until Detach); before START.
  virtual void Attach(const InterruptLine* /*line*/) {}
  virtual void Detach() {}
};

using BoardFactory = std::function<std::unique_ptr<SimBoard>(const BoardSettings& settings)>;

// Board factories by model name (case-insensitive).
class BoardModels {
 public:
  void Register(const std::string& model, BoardFactory factory);
  const BoardFactory* Find(const std::string& model) const;

 private:
  std::map<std::string, BoardFactory> factories_;  // by upper-case name
};

}  // namespace wdm
