// The drilling head's report of a refused motion request.
#include "server/iso/drill_motion_executor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/executive/channel_records.h"
#include "server/iso/iso_block.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/testing/automation_task_environment.h"

namespace server_testing {
namespace {

// Links records on the stack into a command and checks what ReportHeadErrorForatrice adds to the
// log. Status 19 has its own text, while 7 is printed behind the general one. The program part
// appears with descriptor 4 but not with -1, and the Codice part needs a current block in the
// channel.
TEST(DrillHeadErrorReport, OvertravelAloneElseTextAndCodeThenProgramAndBlock) {
  AutomationTaskEnvironment env;
  IsoChannelRecord channel{};
  IsoBlockBuffer buffer{};
  std::snprintf(buffer.drill.text, sizeof buffer.drill.text, "%s", "G1 X10 Y5 F500");
  ProgramRecord program{};
  program.fileDescriptor = 4;
  std::snprintf(program.programName, sizeof program.programName, "%s", "FORI.ISO");
  ExecutionContext context{};
  context.program = &program;
  CommandRecord command{};
  command.drillChannel = &channel;
  command.programContext = &context;

  const struct {
    const char* what;
    bool block;
    int32_t descriptor;
    int code;
    std::string expected;
  } cases[] = {
      {"overtravel", true, 4, 19,
       "Asse in oltre corsa\rPart Pogram:FORI.ISO\rCodice: G1 X10 Y5 F500"},
      {"another status", true, 4, 7,
       "Anomalia movimentazione assi:7\rPart Pogram:FORI.ISO\rCodice: G1 X10 Y5 F500"},
      {"no block in execution", false, 4, 7,
       "Anomalia movimentazione assi:7\rPart Pogram:FORI.ISO"},
      {"a closed program", true, -1, 7, "Anomalia movimentazione assi:7\rCodice: G1 X10 Y5 F500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer keeps its text in every case; the pointer alone decides whether a block is in
    // execution.
    channel.currentBlock = c.block ? &buffer : nullptr;
    program.fileDescriptor = c.descriptor;
    // The log grows from case to case, so only the part added by this call is searched.
    const size_t from = env.Log().size();
    env.Locked([&] { ReportHeadErrorForatrice(&command, MessageId::MotionRequestError, c.code); });
    const std::string added = env.Log().substr(from);
    // The line end matters: without it, the case with no block would also match a message that
    // goes on with the Codice part.
    EXPECT_NE(added.find(c.expected + "\r\n"), std::string::npos) << added;
  }
  const size_t from = env.Log().size();
  // With no command there is neither program nor block to name, so the status text is followed
  // directly by the line end.
  env.Locked([&] { ReportHeadErrorForatrice(nullptr, MessageId::MotionRequestError, 5); });
  EXPECT_NE(env.Log().substr(from).find("Anomalia movimentazione assi:5\r\n"), std::string::npos);
}

}  // namespace
}  // namespace server_testing
