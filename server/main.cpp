// VelomarchSRV. For now the start-up as far as it is built: the global set-up and the
// machine configuration of sistema.txt; the program says what it found, releases
// everything and ends.
#include <cstdio>

#include "platform/win32/lock.h"
#include "server/configuration_tables.h"
#include "server/global_settings.h"
#include "server/head_settings.h"
#include "server/server_globals.h"
#include "server/server_paths.h"
#include "server/system_elements.h"

namespace {

int StoredPoints(IoPointDefinition* const* slots, int slotCount) {
  int n = 0;
  for (int i = 0; i < slotCount; ++i) n += slots[i] != nullptr ? 1 : 0;
  return n;
}

void PrintPoints(const char* label, IoPointDefinition* const* slots, int slotCount, int top) {
  std::printf("  %-16s %d (highest number %d)\n", label, StoredPoints(slots, slotCount), top);
}

void PrintConfiguration() {
  std::printf("VelomarchSRV: machine configuration of %s\n", Paths().FileSistemaTxt.c_str());
  std::printf("  axes             %d\n", AxisCount);
  std::printf("  virtual axes     %d\n", VirtualAxesCount);
  std::printf("  spindles         %d\n", SpindleCount);
  PrintPoints("digital inputs", DigitalInputTable, kDigitalPointSlots, DigitalInputTop);
  PrintPoints("digital outputs", DigitalOutputTable, kDigitalPointSlots, DigitalOutputTop);
  PrintPoints("analog inputs", AnalogInputTable, kAnalogPointSlots, AnalogInputTop);
  PrintPoints("analog outputs", AnalogOutputTable, kAnalogPointSlots, AnalogOutputTop);
  std::printf("  CNC heads        %d\n", CncHeadCount);
  std::printf("  lathe heads      %d\n", LatheHeadCount);
  std::printf("  drilling heads   %d\n", DrillHeadCount);
}

}  // namespace

int main() {
  (void)AllocatorLock();  // before anything else is set up
  if (!LoadGlobalSettings()) {
    TeardownGlobalSettings();
    std::fprintf(stderr, "VelomarchSRV: the global set-up stopped: see the message above\n");
    return 1;
  }
  LoadConfigurationTables();
  PrintConfiguration();
  FreeConfigurationTables();
  TeardownGlobalSettings();
  return 0;
}
