#pragma once
// The executive's services of the ISO channels, as the server installs them: the head run
// state and the look-ahead flag on the head areas, the motion cancel of the global
// operations, the release of the channels' contexts, the end of a CNC and of a drilling
// channel, the end of a lathe channel, the head resumption after an auxiliary task and the
// element streams' completions; the task groups are the executive's own (the default).
//
// Called under ExecutiveLock.
#include "server/executive/executive_services.h"

class IsoExecutiveServices : public ExecutiveServices {
 public:
  // EndIsoProcessCnc (cnc_channel_end.h).
  void EndIsoProcessCnc(CommandRecord* channel, int16_t flag) override;
  // EndIsoProcessTornio (lathe_channel_end.h).
  void EndIsoProcessTornio(CommandRecord* channel, int16_t flag) override;
  // EndIsoProcessForatrice (drill_channel_end.h).
  int16_t EndIsoProcessForatrice(CommandRecord* channel, int16_t flag, int16_t reason) override;
  // runState[0] of the head's area; 0 for a head outside 0-31.
  int16_t CncHeadRunState(int16_t headNumber) override;
  void SetCncLookAheadFlag(int16_t headNumber) override;
  void CancelCommandMotion(CommandRecord* command) override;
  // An ISO channel's context (it carries the channel's state) goes to FreeIsoContextCnc,
  // which closes its files; any other keeps the language runtime's release.
  void FreeExecutionContext(ExecutionContext* context) override;
  // ResumeServedHeadCommand (head_resumption.h).
  void ResumeServedHeadCommand(CommandRecord* task) override;
  // Element streams: the input the stream channel forced at its opening goes back to 0
  // (once); the element's completion (iso_element_notifications.h).
  void ResetStreamForcedInput(CommandRecord* channel) override;
  void PostElementDone(CommandRecord* channel) override;
  // TakeAwaitedRequest (iso_channel_control.h).
  void ChannelRequestsEnded(CommandRecord* channel) override;
};
