/*
 * Binds the radius-compensation templates to the lathe: LatheCompensationFamily supplies the
 * rules, the tool radius, the look-ahead words and the output into the ring, and the three
 * functions at the end instantiate the shared algorithms with it. No geometry is computed here, so
 * a change in the templates reaches the lathe as well.
 */
#include "server/iso/lathe/lathe_compensation.h"

#include "server/config/head_settings.h"
#include "server/iso/cnc/cnc_compensation.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/lathe/lathe_block_preparation.h"
#include "server/iso/lathe/lathe_reader_state.h"

const CompensationRules& LatheCompensationFamily::Rules() { return LatheCompensationRules(); }
double LatheCompensationFamily::Radius(int16_t head) { return GetToolRadius(head); }
// Null covers two cases alike: a head without look-ahead words, and words in which no delivered
// block is set.
IsoBlockTornio* LatheCompensationFamily::Waiting(int16_t head) {
  LatheLookAheadWords* words = LatheLookAhead(head);
  return words != nullptr ? words->deliveredBlock : nullptr;
}
IsoLookAheadWords<IsoBlockTornio>* LatheCompensationFamily::Words(int16_t head) {
  return LatheLookAhead(head);
}
void LatheCompensationFamily::Put(const IsoBlockTornio& block, LathePreparedBlockRing* ring) {
  (void)PutPreparedBlockTornio(block, ring);
}
// Any non-zero setting switches the check off; the ring is not consulted.
bool LatheCompensationFamily::LoopCheckOff(const LathePreparedBlockRing*) {
  return LatheChannelSettings().FlagNumMaxBlocchiG42G41 != 0;
}
bool LatheCompensationFamily::DirectJoin(CommandRecord*) { return false; }
// Empty on purpose of the interface: the templates can call it for a lathe block, which passes
// through unchanged.
void LatheCompensationFamily::Stamp(IsoBlockTornio&, CommandRecord*) {}

int16_t CompensateToolRadiusTornio(IsoBlockTornio& block, int16_t head,
                                   LathePreparedBlockRing* ring, CommandRecord* command) {
  return CompensateToolRadiusOf<LatheCompensationFamily>(block, head, ring, command);
}

IsoBlockTornio* CheckCompensationLoopTornio(int32_t end, IsoBlockTornio& element,
                                            int32_t* lastIndex, int32_t* nextIndex,
                                            int16_t excludeSelf, int16_t head,
                                            LathePreparedBlockRing* ring) {
  return CheckCompensationLoopOf<LatheCompensationFamily>(end, element, lastIndex, nextIndex,
                                                          excludeSelf, head, ring);
}

void CloseCompensationTornio(IsoBlockTornio& element, int16_t head, int16_t mode) {
  CloseCompensationOf<LatheCompensationFamily>(element, head, mode);
}
