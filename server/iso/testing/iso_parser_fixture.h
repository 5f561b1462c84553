#pragma once
// One head (3), read as a CNC, a drilling or a lathe head, with two parameters, the global
// variables handed to the evaluator, and a few named points on the FakeDriver: outputs OUT1 (1) and
// OUT2 (2), inputs IN1 (1) and IN3 (3). OUT1 and IN3 have a task program each, so that a write
// starts a real task on the language fake. Lines are parsed under ExecutiveLock, as the channel
// thread does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/win32/lock.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_line_parser_cnc.h"
#include "server/iso/block/iso_line_parser_foratrice.h"
#include "server/iso/block/iso_line_parser_tornio.h"
#include "server/iso/block/iso_parse_error.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/device_link_environment.h"

namespace server_testing {

inline constexpr uint32_t kPlcControl = 0x222004;

// The bytes of a fixture program of server/iso/testing/data.
inline std::string IsoTestDataFile(const std::string& name) {
  std::ifstream in(
      std::filesystem::path(SERVER_TEST_DATA) / ".." / ".." / "iso" / "testing" / "data" / name,
      std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class IsoParserFixture : public DeviceLinkTest {
 protected:
  static constexpr int16_t kHead = 3;

  IsoParserFixture() {
    OpenAsMain(device_.Name());
    PrepareHeadAreas();
    std::fill(std::begin(GlobalVariables), std::end(GlobalVariables), 0.0);
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
    Area().ParameterCount = 2;
    AddPoint(DigitalOutputTable, DigitalOutputTop, 1, "OUT1", "OUT1", "");
    AddPoint(DigitalOutputTable, DigitalOutputTop, 2, "OUT2", "", "");
    AddPoint(DigitalInputTable, DigitalInputTop, 1, "IN1", "", "");
    AddPoint(DigitalInputTable, DigitalInputTop, 3, "IN3", "", "IN3OFF");
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("OUT1.PP"), {{"", 1, "NOP"}},
                             "OUT1.PP");
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("IN3OFF.PP"), {{"", 1, "NOP"}},
                             "IN3OFF.PP");
  }
  ~IsoParserFixture() override {
    for (auto& slot : DigitalInputTable) slot = nullptr;
    for (auto& slot : DigitalOutputTable) slot = nullptr;
    DigitalInputTop = DigitalOutputTop = 0;
    PrepareHeadAreas();
    IsoParseErrorWord = 0;
    IsoParseErrorWordForatrice = 0;
    IsoParseErrorWordTornio = 0;
  }

  // Parses line in dialect mode (1 full, 0 older) into block_; the error cell into error_.
  int16_t Parse(const std::string& line, int mode = 1, int16_t parseMode = 0) {
    ClearIsoBlock(block_);
    text_ = line;
    int16_t result = 0;
    env_.Locked([&] {
      result = mode == 1 ? ParseIsoLineCncMode1(text_.data(), block_, parseMode, kHead)
                         : ParseIsoLineCncMode0(text_.data(), block_, parseMode, kHead);
    });
    error_ = IsoParseErrorWord;
    return result;
  }

  // Parses line as a drilling head into drill_; the drilling error cell into error_.
  int16_t ParseDrill(const std::string& line, int16_t parseMode = 0) {
    ClearIsoBlock(drill_);
    text_ = line;
    int16_t result = 0;
    env_.Locked([&] { result = ParseIsoLineForatrice(text_.data(), drill_, parseMode, kHead); });
    error_ = IsoParseErrorWordForatrice;
    return result;
  }

  // Parses line as a lathe head in dialect mode (1 or 2) into lathe_; the lathe error cell
  // into error_.
  int16_t ParseLathe(const std::string& line, int mode, int16_t parseMode = 0) {
    ClearIsoBlock(lathe_);
    text_ = line;
    int16_t result = 0;
    env_.Locked([&] {
      result = mode == 1 ? ParseIsoLineTornioMode1(text_.data(), lathe_, parseMode, kHead)
                         : ParseIsoLineTornioMode2(text_.data(), lathe_, parseMode, kHead);
    });
    error_ = IsoParseErrorWordTornio;
    return result;
  }

  HeadArea& Area() { return *GetHeadArea(kHead); }

  IoPointDefinition* AddPoint(IoPointDefinition** table, int16_t& top, int16_t number,
                              const char* name, const char* onProgram, const char* offProgram,
                              int16_t kindBoard = 0) {
    points_.push_back(std::make_unique<IoPointDefinition>());
    IoPointDefinition* point = points_.back().get();
    std::memset(point, 0, sizeof *point);
    point->number = number;
    point->kindBoard = kindBoard;
    std::strcpy(point->name, name);
    point->taskSet = (onProgram[0] != '\0' || offProgram[0] != '\0') ? 1 : 0;
    std::strcpy(point->taskOnePp, onProgram);
    std::strcpy(point->taskZeroPp, offProgram);
    point->taskChangeValue = -1;
    table[number - 1] = point;
    top = std::max(top, number);
    return point;
  }

  // (request code, point, value) of each point write the driver received.
  std::vector<std::tuple<int, int, int>> DriverWrites() {
    std::vector<std::tuple<int, int, int>> writes;
    for (const auto& request : device_->RequestsWithCode(kPlcControl)) {
      const auto word = [&](size_t at) {
        return static_cast<int>(
            static_cast<int16_t>(request.input[at] | request.input[at + 1] << 8));
      };
      if (word(0) == 5 || word(0) == 7) writes.emplace_back(word(0), word(10), word(12));
    }
    return writes;
  }

  static int32_t Tasks() { return ProcessStepList->list.count; }
  // Locals 1 and 2 of the newest task: the point's number and its value.
  static std::pair<double, double> LastTaskLocals() {
    const CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, Tasks());
    return {task->programContext->locals[0], task->programContext->locals[1]};
  }

  win32::testing::ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
  AutomationTaskEnvironment env_;
  std::vector<std::unique_ptr<IoPointDefinition>> points_;
  std::string text_;
  IsoBlock block_{};
  IsoBlockForatrice drill_{};
  IsoBlockTornio lathe_{};
  int16_t error_ = 0;
};

}  // namespace server_testing
