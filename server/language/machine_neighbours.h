#pragma once
// What the machine-management instructions need of the layers above the language, installed
// by the server's start-up (process/server_languages.cpp). Each default does nothing or
// answers "not done".
#include <cstdint>
#include <functional>
#include <string>

struct CommandRecord;

// What ISO hands to the CNC program start.
struct IsoProgramStart {
  std::string path;  // folder + name
  std::string name;
  double d1 = 0.0, d2 = 0.0, d3 = 0.0;
  const double* inputs = nullptr;
  int inputCount = 0;
  CommandRecord* parent = nullptr;  // the task that waits for the program's end; null: none
  uint32_t completionCode = 0;      // the parent's wait code; 0 without a parent
  uint32_t startFlags = 0;          // kIsoRestartFlag: restart at restartBlock
  int32_t restartBlock = 0;
  int32_t head = 0;
  std::string textA, textB;
  double number = 0.0;
};
constexpr uint32_t kIsoRestartFlag = 0x10000;

struct MachineNeighbours {
  // RST's SERCOS and NODES steps, and RST 3000.
  std::function<void()> resetSercosErrors;
  std::function<void()> pollDriveNodes;
  std::function<bool()> bindDrillLibrary;
  // SDW: the field buses closed and the executive emptied, keep left in its list.
  std::function<void(CommandRecord* keep)> stopFieldbusAndTasks;
  // ISO and MDI: 0 when the CNC channel took the program or the block.
  std::function<int(const IsoProgramStart& start)> loadIsoProgramCnc;
  std::function<int(const std::string& block, int32_t head, CommandRecord* parent,
                    uint32_t completionCode)>
      reloadIsoProgramCnc;
};

// The installed neighbours (every member may be empty).
MachineNeighbours& MachineInstructionNeighbours();
