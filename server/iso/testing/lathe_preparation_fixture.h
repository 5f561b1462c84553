#pragma once
// A lathe head (3) in mode 2 with its channel, as the modal update and the geometric aids
// see it: lines prepared one by one (Prepare), or a program read through the real reader and
// preparation with every delivered block recorded (Load, Run). X words are diameters as
// written (the lathe factor 1).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/program_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/global_variables.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/head_program_start.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/lathe/lathe_block_preparation.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/iso/lathe/lathe_geometric_aids.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace server_testing {

inline constexpr int kLatheX = 0;
inline constexpr int kLatheZ = 2;

class LathePreparationFixture : public IsoParserFixture {
 protected:
  LathePreparationFixture() {
    SetModalDefaultsTornio(kHead);
    ResetPreparationTornio(kHead);
    Area().InterpreterMode = 2;
    GlobalVariables[kLatheFactorGlobal] = 1.0;
    *LatheLookAhead(kHead) = {};
    *LatheReader(kHead) = {};
    SetExecutiveServices(&services_);
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    command_ = CommandPool.NewCommand(LatheChannelList);
    command_->ownerKind = kOwnerLatheHead;
    command_->latheChannel = channel_;
  }
  ~LathePreparationFixture() override {
    env_.Locked([&] {
      if (command_->programContext != nullptr) FreeIsoContextTornio(command_->programContext);
      command_->programContext = nullptr;
      command_->latheChannel = nullptr;
      RecycleCommand(CommandPool, command_->owner, command_);
    });
    channel_->lathePreparedRing = ring_;  // released with the record, held blocks too
    ReleaseIsoChannelRecord(channel_);
    ResetPreparationTornio(kHead);
    *LatheReader(kHead) = {};
    SetExecutiveServices(nullptr);
  }

  HeadPreparationState& State() { return Area().preparation; }

  // One line parsed in mode 2 and prepared outside the look-ahead.
  int16_t Prepare(const std::string& line) {
    EXPECT_GE(ParseLathe(line, 2), 1) << line;
    int16_t result = 0;
    env_.Locked([&] { result = PrepareBlockTornio(lathe_, kHead, nullptr, command_); });
    return result;
  }

  void Load(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text.append(line).append("\r\n");
    folder_.Write("c/PROGS/AIDS.PRG", text);
    env_.Locked([&] {
      command_->programContext = OpenIsoProgramTornio(-1, "C:\\PROGS\\AIDS.PRG", "AIDS.PRG", 0);
    });
    ASSERT_NE(command_->programContext, nullptr);
    if (ring_ == nullptr) ring_ = NewLathePreparedBlockRing();
  }

  // Every block delivered up to M30 (at most limit); last_ the reader's last answer.
  std::vector<IsoBlockTornio> Run(int limit = 50) {
    std::vector<IsoBlockTornio> blocks;
    while (static_cast<int>(blocks.size()) < limit) {
      env_.Locked([&] { last_ = ReadNextBlockTornio(command_, block_, ring_); });
      if (last_ != 1) break;
      blocks.push_back(block_);
      if (block_.words.mB1Flag != 0 && block_.words.mB1 == 30) break;
    }
    return blocks;
  }

  IsoBlockTornio block_{};
  int16_t last_ = 0;
  LathePreparedBlockRing* ring_ = nullptr;
  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_{folder_};
  IsoExecutiveServices services_;
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord* command_ = nullptr;
};

}  // namespace server_testing
