#pragma once
// The motion family's test machine: axes X, Y, Z, ABCDEFGH, the pair A/B, spindle S and the
// output LAMP5, on a recording driver, the module fakes and recorded HandlerDrive entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/channel_records.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/module_callback_hooks.h"
#include "server/executive/motion_signal_rows.h"
#include "server/language/motion_instructions.h"
#include "server/language/program_store.h"
#include "server/language/task_management.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/manual_axis_rig.h"
#include "server/testing/recording_driver_link.h"

namespace motion_testing {

using server_testing::DriverAnswer;
using server_testing::FieldAt;
using server_testing::NameAt;

// The HandlerDrive entries of the loaded modules, recorded.
class RecordingHandlers final : public DriveModules {
 public:
  RecordingHandlers() { SetCurrentDriveModules(this); }
  ~RecordingHandlers() override { SetCurrentDriveModules(nullptr); }
  RecordingHandlers(const RecordingHandlers&) = delete;
  RecordingHandlers& operator=(const RecordingHandlers&) = delete;

  void Load(DriveModule module) { loaded_.insert(module); }
  bool HasHandlerDrive(DriveModule module) const override { return loaded_.count(module) != 0; }
  int HandlerDrive(DriveModule module, CommandRecord*, VosDrvCommandRecord* request,
                   int type) override {
    const auto* bytes = reinterpret_cast<const uint8_t*>(request);
    calls.push_back({module, type, std::vector<uint8_t>(bytes, bytes + request->length)});
    if (answer) answer(request);
    return refusal;
  }
  int refusal = 0;                                   // what every HandlerDrive answers
  std::function<void(VosDrvCommandRecord*)> answer;  // what it writes into the request

  struct Call {
    DriveModule module;
    int type;
    std::vector<uint8_t> bytes;
  };
  std::vector<Call> calls;

 private:
  std::set<DriveModule> loaded_;
};

inline void Name(char (&field)[32], const char* name) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name, std::strlen(name));
}

// A machine of axes X (1), Y (2), Z (3), the configured 8-character ABCDEFGH (5), the pair
// A/B (6, 7), spindle S and digital output 5 "LAMP5".
class MotionTest : public language_testing::TaskTest {
 protected:
  MotionTest() {
    const char* names[] = {"X", "Y", "Z", "ABCDEFGH"};
    const int16_t numbers[] = {1, 2, 3, 5};
    for (int i = 0; i < 4; ++i) {
      Name(axes_[i].name, names[i]);
      axes_[i].number = numbers[i];
      axes_[i].step = 0.001;  // a scale and limits that let the jog move it
      axes_[i].velMax = 20000.0;
      axes_[i].accMax = 2000.0;
      axes_[i].decMax = 2000.0;
      AxisTable[i] = &axes_[i];
    }
    AxisCount = 4;
    Name(pair_.abscissaName, "A");
    Name(pair_.ordinateName, "B");
    pair_.number = 6;
    VirtualAxesTable[0] = &pair_;
    VirtualAxesCount = 1;
    Name(spindle_.name, "S");
    spindle_.number = 1;
    SpindleTable[0] = &spindle_;
    SpindleCount = 1;
    lamp_.number = 5;
    std::memcpy(lamp_.name, "LAMP5", 5);
    lamp_.pointKind = 2;
    DigitalOutputTable[4] = &lamp_;
    DigitalOutputTop = 5;
    savedRunning_ = MachineRunning;
    MachineRunning = 1;
    RestoreDefaultModuleCallbackHooks();
  }
  ~MotionTest() override {
    env.Locked([] {
      for (CommandList* list :
           {EtelWaitList, TwinCatWaitList, CanOpenWaitList, PellorWaitList, ControllerWaitList,
            HeldCommandList, IoWaitList, TransmitList, ParkedHandleList, CncChannelList}) {
        while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) {
          c->resumeMode = 0;  // a held task would be parked again when it ends
          c->savedList = nullptr;
          CommandPool.MoveCommand(list, ProcessStepList, c);
        }
      }
    });
    for (auto*& axis : AxisTable) axis = nullptr;
    AxisCount = 0;
    VirtualAxesTable[0] = nullptr;
    VirtualAxesCount = 0;
    SpindleTable[0] = nullptr;
    SpindleCount = 0;
    DigitalOutputTable[4] = nullptr;
    DigitalOutputTop = 0;
    MachineRunning = savedRunning_;
    ServoOnPending = 0;
    AlarmLatched = 0;
    ResetManualAxisState();
  }

  // A task running line with handle 200.
  CommandRecord* Task(const char* line) {
    CommandRecord* task = NewTask(line);
    task->handle = 200;
    return task;
  }
  int16_t Run(CommandRecord* task) { return Exec(task, ExecMotionInstruction); }
  static int InUse() { return ArgumentList->list.count; }

  server_testing::RecordingDriverLink driver;
  server_testing::ModuleFakes modules;
  RecordingHandlers handlers;

 protected:
  AxisDefinition axes_[4]{};
  VirtualAxisDefinition pair_{};
  SpindleDefinition spindle_{};
  IoPointDefinition lamp_{};
  int16_t savedRunning_ = 0;
};

using Bytes = std::vector<uint8_t>;

}  // namespace motion_testing
