/*
 * Binds the shared compensation templates to the drilling block, ring and look-ahead types. The
 * static functions of DrillCompensationFamily answer what the templates ask about a head, and the
 * free functions instantiate the templates with that family. CompensationFault works apart from
 * them: it inspects the prepared fields of one element and names the reason it cannot run.
 */
#include "server/iso/drill/drill_compensation.h"

#include <cmath>

#include "server/config/head_settings.h"
#include "server/iso/cnc/cnc_compensation.h"
#include "server/iso/drill/drill_block_preparation.h"
#include "server/iso/drill/drill_look_ahead_words.h"
#include "server/iso/heads/cnc_tool_radius.h"

const CompensationRules& DrillCompensationFamily::Rules() { return DrillCompensationRules(); }
double DrillCompensationFamily::Radius(int16_t head) { return GetToolRadius(head); }
// The delivered block of the head's look-ahead words, or null when the head has no such words.
IsoBlockForatrice* DrillCompensationFamily::Waiting(int16_t head) {
  DrillLookAheadWords* words = DrillLookAhead(head);
  return words != nullptr ? words->deliveredBlock : nullptr;
}
IsoLookAheadWords<IsoBlockForatrice>* DrillCompensationFamily::Words(int16_t head) {
  return DrillLookAhead(head);
}
void DrillCompensationFamily::Put(const IsoBlockForatrice& block, DrillPreparedBlockRing* ring) {
  (void)PutPreparedBlockForatrice(block, ring);
}
// Works as an off switch: 0 keeps the loop check, and a non-zero value turns it off for the whole
// ring.
bool DrillCompensationFamily::LoopCheckOff(const DrillPreparedBlockRing*) {
  return DrillChannelSettings().FlagNumMaxBlocchiG42G41 != 0;
}
bool DrillCompensationFamily::DirectJoin(CommandRecord*) { return false; }
void DrillCompensationFamily::Stamp(IsoBlockForatrice&, CommandRecord*) {}

int16_t CompensateToolRadius(IsoBlockForatrice& block, int16_t head, DrillPreparedBlockRing* ring,
                             CommandRecord* command) {
  return CompensateToolRadiusOf<DrillCompensationFamily>(block, head, ring, command);
}

IsoBlockForatrice* CheckCompensationLoop(int32_t end, IsoBlockForatrice& element,
                                         int32_t* lastIndex, int32_t* nextIndex,
                                         int16_t excludeSelf, int16_t head,
                                         DrillPreparedBlockRing* ring) {
  return CheckCompensationLoopOf<DrillCompensationFamily>(end, element, lastIndex, nextIndex,
                                                          excludeSelf, head, ring);
}

void CloseCompensation(IsoBlockForatrice& element, int16_t head, int16_t mode) {
  CloseCompensationOf<DrillCompensationFamily>(element, head, mode);
}

// Only elements with mark 0 and compensationSide 1, 2 or 3 are judged; the rest give null, which
// means no fault. The returned text is a constant, so the caller must not free it.
const char* CompensationFault(const IsoBlockForatrice& element, int16_t head) {
  const IsoPreparedFields& p = element.prepared;
  const bool arc = p.compensationSide == 2 || p.compensationSide == 3;
  if (p.cutOutMark != 0 || (p.compensationSide != 1 && !arc)) return nullptr;
  // Targets that are no number for another reason are the motion executor's to refuse.
  if (!std::isfinite(GetToolRadius(head))) {
    // A radius that is no number is not a fault by itself: it counts only once it has reached the
    // centre or a target. One bad coordinate is enough.
    bool finite = std::isfinite(p.centre[0]) && std::isfinite(p.centre[1]);
    for (double v : p.target) finite = finite && std::isfinite(v);
    if (!finite) return "tool radius not a number";
  }
  return ToolLargerThanArc(p) ? kToolLargerThanArc : nullptr;
}
