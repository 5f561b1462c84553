/*
 * Connects the executive's virtual calls to the free functions of the ISO modules and to the head
 * areas. Several overrides just pass their arguments on to a function of the same name. Two of
 * them decide something themselves: which release a context gets, and whether a stream channel
 * still has a forced input to drop.
 */
#include "server/iso/dispatch/iso_executive_services.h"

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/executive/global_operations.h"
#include "server/executive/real_time_timer.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/iso_element_notifications.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/dispatch/head_resumption.h"
#include "server/iso/drill/drill_channel_end.h"
#include "server/iso/lathe/lathe_channel_end.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"

int16_t IsoExecutiveServices::CncHeadRunState(int16_t headNumber) {
  const HeadArea* area = GetHeadArea(headNumber);
  // A head without an area gives 0 too, so the caller can't tell it from a head whose run state is
  // 0.
  return area != nullptr ? static_cast<int16_t>(area->runState[0]) : 0;
}

void IsoExecutiveServices::SetCncLookAheadFlag(int16_t headNumber) {
  if (HeadArea* area = GetHeadArea(headNumber)) area->lookAheadWait = 1;
}

// The leading :: is needed: without it the name resolves to this member, which would call itself
// without end.
void IsoExecutiveServices::CancelCommandMotion(CommandRecord* command) {
  ::CancelCommandMotion(command);
}

void IsoExecutiveServices::FreeExecutionContext(ExecutionContext* context) {
  if (IsoState(context) != nullptr) {
    const IsoFileList list = IsoFileListOf(context->program);
    if (list == IsoFileList::Drill) {
      FreeIsoContextForatrice(context);
    } else if (list == IsoFileList::Lathe) {
      FreeIsoContextTornio(context);
    } else {
      // CNC is the fallback, not a tested case: a program of neither the drill nor the lathe list
      // ends here.
      FreeIsoContextCnc(context);
    }
    return;
  }
  ExecutiveServices::FreeExecutionContext(context);
}

void IsoExecutiveServices::EndIsoProcessCnc(CommandRecord* channel, int16_t flag) {
  ::EndIsoProcessCnc(channel, flag);
}

void IsoExecutiveServices::EndIsoProcessTornio(CommandRecord* channel, int16_t flag) {
  ::EndIsoProcessTornio(channel, flag);
}

void IsoExecutiveServices::ResumeServedHeadCommand(CommandRecord* task) {
  ::ResumeServedHeadCommand(task);
}

void IsoExecutiveServices::ChannelRequestsEnded(CommandRecord* channel) {
  TakeAwaitedRequest(channel);
}

int16_t IsoExecutiveServices::EndIsoProcessForatrice(CommandRecord* channel, int16_t flag,
                                                     int16_t reason) {
  return ::EndIsoProcessForatrice(channel, flag, reason);
}

void IsoExecutiveServices::ResetStreamForcedInput(CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->cncChannel : nullptr;
  // Index 0 is a valid input; a negative index means none is forced.
  if (record == nullptr || record->forcedInputIndex < 0) return;
  ForceDigitalInput(record->forcedInputIndex, 0);
  // Makes a second call return above instead of clearing the input again.
  record->forcedInputIndex = -1;
}

void IsoExecutiveServices::PostElementDone(CommandRecord* channel) { ::PostElementDone(channel); }
