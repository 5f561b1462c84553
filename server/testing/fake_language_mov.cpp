/*
 * Runs a MOV line by turning its text into a driver move request and parking the command until
 * motion signals arrive. RunMov parses the instruction's source text and passes axis and target to
 * SendMove, which builds the request in a pooled argument, sends it and changes the command's
 * list. InstallMovInstruction must run on a FakeLanguage before its MOV lines are dispatched.
 */
#include "server/testing/fake_language_mov.h"

#include <cstring>
#include <sstream>
#include <string>

#include "server/devicelink/device_services.h"
#include "server/executive/motion_signal_rows.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/testing/fake_language.h"

namespace server_testing {

namespace {

int16_t SendMove(CommandRecord& command, const std::string& axis, double target) {
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument == nullptr) return -5;
  uint8_t* bytes = argument->data;
  std::memset(bytes, 0, kMoveRequestBytes);
  VosDrvCommandRecord header{};
  header.code = kMoveRequestCode;
  header.id = command.handle;
  header.length = kMoveRequestBytes;
  std::memcpy(bytes, &header, sizeof header);
  StoreField<int16_t>(bytes, 12, kMoveModeWord);
  StoreField<int16_t>(bytes, 14, 1);
  std::memcpy(bytes + kMoveEntriesAt, axis.data(), axis.size());
  StoreField<double>(bytes, kMoveEntriesAt + 8, target);
  argument->length = kMoveRequestBytes;

  // The old argument is recycled only once the new one exists, so a failed allocation returns -5
  // with the command unchanged.
  ArgumentPool.RecycleArgument(ArgumentList, command.requestArgument);
  command.requestArgument = argument;
  SendDriverCommand(reinterpret_cast<VosDrvCommandRecord*>(bytes));
  command.motionOpen = command.handle;  // as every motion sender marks its open handle
  command.commandCode = static_cast<int32_t>(MotionCode::Mov);
  // Saved before the move, while owner is still the list to come back to.
  command.returnList = command.owner;
  CommandPool.MoveCommand(command.owner, MotionWaitList, &command);
  return 0;
}

int16_t RunMov(CommandRecord& command) {
  if (command.instruction == nullptr) return -5;
  std::istringstream words(command.instruction->sourceText);
  std::string keyword, axis;
  double target = 0.0;
  // "MOV X 50" gives axis X and target 50.0. Names stop at 7 characters so the zeroed 8-byte field
  // keeps a terminator.
  if (!(words >> keyword >> axis >> target) || axis.size() > 7) return -5;
  return SendMove(command, axis, target);
}

}  // namespace

void InstallMovInstruction(FakeLanguage& language) {
  language.SetInstructionHandler("MOV", RunMov);
}

}  // namespace server_testing
