#pragma once
// Recording stand-in for the subsystems the command lifecycle calls (ISO channels, languages,
// motion cancel, head resumption, task groups): every call lands in one ordered log with
// its arguments. Installs itself for the test's lifetime.
#include <cstdint>
#include <string>
#include <vector>

#include "server/executive/executive_services.h"

namespace server_testing {

struct ExecutiveCall {
  std::string name;                        // the operation, e.g. "EndIsoProcessCnc"
  const CommandRecord* command = nullptr;  // the command given (null for head-number calls)
  const ExecutionContext* context = nullptr;
  int a = 0;          // first number given (flag, head number)
  int b = 0;          // second number given (reason)
  int errorWord = 0;  // the command's error word at the call
};

class FakeExecutiveServices final : public ExecutiveServices {
 public:
  FakeExecutiveServices();
  ~FakeExecutiveServices() override;

  void EndIsoProcessCnc(CommandRecord* channel, int16_t flag) override;
  void EndIsoProcessTornio(CommandRecord* channel, int16_t flag) override;
  int16_t EndIsoProcessForatrice(CommandRecord* channel, int16_t flag, int16_t reason) override;
  int16_t CncHeadRunState(int16_t headNumber) override;
  void SetCncLookAheadFlag(int16_t headNumber) override;
  void ResetStreamForcedInput(CommandRecord* channel) override;
  void PostElementDone(CommandRecord* channel) override;
  void FreeExecutionContext(ExecutionContext* context) override;
  void CancelCommandMotion(CommandRecord* command) override;
  void ResumeServedHeadCommand(CommandRecord* task) override;
  // Logged, then handed to onChannelRequestsEnded when set.
  void ChannelRequestsEnded(CommandRecord* channel) override;
  void LeaveAllTaskGroups(CommandRecord* command) override;

  const std::vector<ExecutiveCall>& Calls() const { return calls_; }
  // Names of the calls in order.
  std::vector<std::string> Names() const;
  // Calls of one operation.
  std::vector<ExecutiveCall> CallsOf(const std::string& name) const;
  void Clear() { calls_.clear(); }

  int16_t runState = 0;         // what CncHeadRunState answers
  int16_t foratriceResult = 1;  // what EndIsoProcessForatrice answers
  void (*onChannelRequestsEnded)(CommandRecord* channel) = nullptr;

 private:
  void Log(const char* name, const CommandRecord* command, int a = 0, int b = 0);
  std::vector<ExecutiveCall> calls_;
};

}  // namespace server_testing
