// A CNC head's error reports: the composed text, the program it names (a called subprogram
// first), the block line, the overtravel text, the error word, the length bound.
#include "server/iso/heads/cnc_head_error_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/text.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"

namespace server_testing {
namespace {

// Gives each test a command of a CNC head with its own channel record, but no program and no
// block: Open and SetBlock add those, and a report gets its program and code lines only from them.
class CncHeadErrorReportTest : public IsoParserFixture {
 protected:
  CncHeadErrorReportTest() {
    SetExecutiveServices(&services_);
    env_.Locked([&] {
      command_ = CommandPool.NewCommand(CncChannelList);
      command_->ownerKind = kOwnerCncHead;
      command_->cncChannel = AllocIsoChannelRecord();
      command_->cncChannel->headNumber = kHead;
    });
  }
  ~CncHeadErrorReportTest() override {
    // The command goes back to the pool while the services are still registered; they are a member
    // of this fixture and must be unregistered before it is gone.
    env_.Locked([&] { RecycleCommand(CommandPool, command_->owner, command_); });
    SetExecutiveServices(nullptr);
  }

  // The file written under c/PROGS is the one that C:\PROGS maps to in the temporary folder.
  void Open(const char* name) {
    files_.Write(std::string("c/PROGS/") + name, "N10 G1 X10\r\n");
    env_.Locked([&] {
      command_->programContext =
          OpenIsoProgramContext(-1, (std::string("C:\\PROGS\\") + name).c_str(), name);
    });
    ASSERT_NE(command_->programContext, nullptr);
  }
  void SetBlock(const std::string& text) {
    env_.Locked([&] {
      command_->cncChannel->currentBlock =
          static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    });
    // The block comes from the pool, so it is zeroed before the text goes in. Text longer than the
    // field is cut here, not by the report.
    std::memset(command_->cncChannel->currentBlock, 0, sizeof(IsoBlockBuffer));
    win32::CopyText(command_->cncChannel->currentBlock->cnc.text,
                    sizeof command_->cncChannel->currentBlock->cnc.text, text.c_str());
  }
  // The newest log record's text (up to its line end).
  std::string Report(const std::string& start) {
    // Searching from the end finds the newest record. The lines inside a report are parted by a
    // bare \r, so cutting at \r\n keeps them together.
    const std::string log = env_.Log();
    const size_t at = log.rfind(start);
    if (at == std::string::npos) return "missing in: " + log;
    return log.substr(at, log.find("\r\n", at) - at);
  }

  // registry_ is built from files_, so files_ has to be declared first.
  win32::testing::TempFolder files_;
  win32::testing::ScopedRegistry registry_{files_};
  IsoExecutiveServices services_;
  CommandRecord* command_ = nullptr;
};

TEST_F(CncHeadErrorReportTest, ARefusedRequestNamesProgramAndBlockAndStopsTheSteps) {
  Open("PROG");
  SetBlock("N10 G1 X10");
  env_.Locked([&] { ReportHeadErrorCnc(command_, MessageId::MotionRequestError, 1001); });
  EXPECT_EQ(Report("Anomalia"),
            "Anomalia movimentazione assi:1001\rPart Pogram:PROG\rCodice: N10 G1 X10");
  EXPECT_EQ(command_->errorWord, kHeadErrorReported);
  const std::string log = env_.Log();
  // First and last occurrence at the same place means the text was logged once.
  EXPECT_EQ(log.find("Anomalia"), log.rfind("Anomalia")) << "one report";
}

TEST_F(CncHeadErrorReportTest, AnOvertravelIsItsOwnTextWhateverTheMessage) {
  Open("PROG");
  // Status 19 replaces the text of the message passed in and shows no number. No block was set, so
  // the code line is absent.
  env_.Locked([&] { ReportHeadErrorCnc(command_, MessageId::MotionRequestError, 19); });
  EXPECT_EQ(Report("Asse in"), "Asse in oltre corsa\rPart Pogram:PROG");
}

TEST_F(CncHeadErrorReportTest, ACalledSubprogramIsNamedNotTheMainProgram) {
  Open("MAIN");
  files_.Write("c/PROGS/SUB", "N1 X1\r\n");
  env_.Locked([&] {
    ExecutionContext* called = OpenIsoProgramContext(-1, "C:\\PROGS\\SUB", "SUB");
    // Linked as during a subprogram call: the command's context is the called one and the main
    // program is reachable only through caller. The report must take the name from the former.
    called->caller = command_->programContext;  // the reader's call: the callee reads
    command_->programContext = called;
  });
  env_.Locked([&] { ReportHeadErrorCnc(command_, MessageId::MotionRequestError, 7); });
  EXPECT_EQ(Report("Anomalia"), "Anomalia movimentazione assi:7\rPart Pogram:SUB");
}

TEST_F(CncHeadErrorReportTest, WithoutAChannelOneLineAndTheErrorWordStays) {
  command_->cncChannel->currentBlock = nullptr;
  ReleaseIsoChannelRecord(command_->cncChannel);
  // Cleared so that the command keeps no pointer to the record just released.
  command_->cncChannel = nullptr;
  env_.Locked([&] { ReportHeadErrorCnc(command_, MessageId::MotionRequestError, 5); });
  EXPECT_EQ(Report("Anomalia"), "Anomalia movimentazione assi:5");
  EXPECT_EQ(command_->errorWord, 0);
  // Even a null command must be logged, with the message line alone.
  env_.Locked([&] { ReportHeadErrorCnc(nullptr, MessageId::MotionRequestError, 6); });
  EXPECT_EQ(Report("Anomalia"), "Anomalia movimentazione assi:6");
}

TEST_F(CncHeadErrorReportTest, ABadInstructionIsMessage172AndAFailedDirective160) {
  Open("PROG");
  SetBlock(">FILE_TOOL");
  env_.Locked([&] { ReportBadInstructionCnc(command_); });
  EXPECT_EQ(Report("Istruzione"), "Istruzione non corretta\rPart Pogram:PROG\rCodice: >FILE_TOOL");
  // Checked before the second report, because that one sets the error word and would hide whether
  // the first did.
  EXPECT_EQ(command_->errorWord, 0);
  env_.Locked([&] { ReportBlockStepErrorCnc(command_); });
  EXPECT_EQ(Report("Errore esecuzione"),
            "Errore esecuzione istruzione CNC:\rPart Pogram:PROG\rCodice: >FILE_TOOL");
  EXPECT_EQ(command_->errorWord, kHeadErrorReported) << "the completion tells the failed step";
}

// The longest name and block text still fit: nothing is cut.
TEST_F(CncHeadErrorReportTest, TheLongestNameAndBlockStayWhole) {
  // The name is passed apart from the path, so a short file L can carry a program name of 129
  // characters.
  const std::string name(129, 'P');
  files_.Write("c/PROGS/L", "");
  env_.Locked(
      [&] { command_->programContext = OpenIsoProgramContext(-1, "C:\\PROGS\\L", name.c_str()); });
  SetBlock(std::string(300, 'B'));
  env_.Locked([&] { ReportHeadErrorCnc(command_, MessageId::MotionRequestError, 1001); });
  const std::string report = Report("Anomalia");
  EXPECT_EQ(report, "Anomalia movimentazione assi:1001\rPart Pogram:" + name +
                        "\rCodice: " + std::string(kIsoLineChars - 1, 'B'));
  // Message 33, program label 13, name 129 and code label 9 make 184 characters, which leaves 135
  // for the block text within 319.
  EXPECT_LE(report.size(), 319u);
}

}  // namespace
}  // namespace server_testing
