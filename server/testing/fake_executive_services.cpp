/*
 * Records the calls the executive makes to its services, in order, and returns values held in the
 * fake. Most entry points go through Log, which appends to calls_; Names and CallsOf then let a
 * test check order or arguments. No lock is taken here, so calls and queries from different
 * threads must not overlap.
 */
#include "server/testing/fake_executive_services.h"

#include "server/records/command_record.h"

namespace server_testing {

// Registration lasts exactly as long as the object, so the fake must outlive any executive work
// that uses the services.
FakeExecutiveServices::FakeExecutiveServices() { SetExecutiveServices(this); }
FakeExecutiveServices::~FakeExecutiveServices() { SetExecutiveServices(nullptr); }

void FakeExecutiveServices::Log(const char* name, const CommandRecord* command, int a, int b) {
  ExecutiveCall call;
  call.name = name;
  call.command = command;
  call.a = a;
  call.b = b;
  // The error word is copied now because the record may change or be reused later; the stored
  // pointer serves to identify the command. Without a command the field keeps its default.
  if (command != nullptr) call.errorWord = command->errorWord;
  calls_.push_back(call);
}

void FakeExecutiveServices::EndIsoProcessCnc(CommandRecord* channel, int16_t flag) {
  Log("EndIsoProcessCnc", channel, flag);
}
void FakeExecutiveServices::EndIsoProcessTornio(CommandRecord* channel, int16_t flag) {
  Log("EndIsoProcessTornio", channel, flag);
}
int16_t FakeExecutiveServices::EndIsoProcessForatrice(CommandRecord* channel, int16_t flag,
                                                      int16_t reason) {
  // With flag 1 and reason 3 the entry holds a = 1 and b = 3, and the caller gets foratriceResult
  // whatever the arguments are.
  Log("EndIsoProcessForatrice", channel, flag, reason);
  return foratriceResult;
}
int16_t FakeExecutiveServices::CncHeadRunState(int16_t headNumber) {
  // There is no command record for a head query, so the head number is found in a.
  Log("CncHeadRunState", nullptr, headNumber);
  return runState;
}
void FakeExecutiveServices::SetCncLookAheadFlag(int16_t headNumber) {
  Log("SetCncLookAheadFlag", nullptr, headNumber);
}
void FakeExecutiveServices::ResetStreamForcedInput(CommandRecord* channel) {
  Log("ResetStreamForcedInput", channel);
}
void FakeExecutiveServices::PostElementDone(CommandRecord* channel) {
  Log("PostElementDone", channel);
}
void FakeExecutiveServices::FreeExecutionContext(ExecutionContext* context) {
  // Built by hand because Log takes a command, not a context. The context is only noted, not
  // freed, so its owner still has to release it.
  ExecutiveCall call;
  call.name = "FreeExecutionContext";
  call.context = context;
  calls_.push_back(call);
}
void FakeExecutiveServices::CancelCommandMotion(CommandRecord* command) {
  Log("CancelCommandMotion", command);
}
void FakeExecutiveServices::ResumeServedHeadCommand(CommandRecord* task) {
  Log("ResumeServedHeadCommand", task);
}
void FakeExecutiveServices::ChannelRequestsEnded(CommandRecord* channel) {
  Log("ChannelRequestsEnded", channel);
  // The hook runs after the call is logged, so services it triggers appear later in the sequence.
  // It is optional, hence the test for null.
  if (onChannelRequestsEnded != nullptr) onChannelRequestsEnded(channel);
}
void FakeExecutiveServices::LeaveAllTaskGroups(CommandRecord* command) {
  Log("LeaveAllTaskGroups", command);
}

std::vector<std::string> FakeExecutiveServices::Names() const {
  std::vector<std::string> names;
  for (const ExecutiveCall& call : calls_) names.push_back(call.name);
  return names;
}

// Returns copies in call order; a name that was never called gives an empty vector.
std::vector<ExecutiveCall> FakeExecutiveServices::CallsOf(const std::string& name) const {
  std::vector<ExecutiveCall> found;
  for (const ExecutiveCall& call : calls_) {
    if (call.name == name) found.push_back(call);
  }
  return found;
}

}  // namespace server_testing
