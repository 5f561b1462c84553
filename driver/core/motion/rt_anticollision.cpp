/*
 * Keeps axes that share a stretch of travel apart by making a block stop short of its end. For the
 * axes of a block, the amount by which a target overruns the distance kept to a partner is turned
 * into a path length, and the outcome goes into endMargin, the path still left when the block
 * stops. Accepting a margin invalidates the block's profile. Blocks affect one another through
 * interpolationBlock and endMargin, because a partner's margin moves the point where that partner
 * stops, so a changed block calls for an update of its partners' blocks. The state functions at
 * the end read what these updates left behind.
 */
#include "driver/core/motion/rt_anticollision.h"

#include <algorithm>
#include <cmath>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_block_walks.h"
#include "driver/core/motion/rt_block_services.h"

namespace {

// A slot's flag byte (the configured kind byte's bits 3-6).
constexpr uint8_t kSlotMayLower = 0x2;
constexpr uint8_t kSlotCommanded = 0x4;  // the partner's commanded position, not actual
constexpr uint8_t kSlotReferencedEnough = 0x8;

constexpr uint16_t kF2Cleared = kRtBlock2BrakingToEnd | kRtBlock2Replan;
constexpr uint32_t kHeldEvent = 0x10000;
// Keeps the division by the closing rate finite. An excess of 50 at this rate gives 5e9, which the
// clamp to remainingLength then turns into a stop right where the block is.
constexpr double kMinimumRate = 1e-8;

// The entries of the block that name an axis.
template <typename F>
void ForEachAxis(const RtMotionBlock& block, F&& f) {
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry& entry) {
    if (entry.axis != nullptr) f(entry);
  });
}

// Returns the first entry naming the axis, or null when the block does not move it.
const RtBlockAxisEntry* EntryOf(const RtMotionBlock& block, const RtAxis& axis) {
  const RtBlockAxisEntry* found = nullptr;
  ForEachAxis(block, [&](const RtBlockAxisEntry& e) {
    if (found == nullptr && e.axis == &axis) found = &e;
  });
  return found;
}

// Marked, or referenced where the slot lets a referenced axis take part.
bool TakesPart(const RtAxis& axis, uint8_t slotFlags) {
  // Exclusion is tested first, so it wins over both the mark and the reference.
  if (Has(axis.stateFlags, kRtStateExcluded)) return false;
  return Has(axis.startFlags, kRtStartMarkFound) ||
         (Has(axis.stateFlags, kRtStateReferenced) && Has(slotFlags, kSlotReferencedEnough));
}

// The first slot of the axis that names the partner, or -1. Asked in both directions, it shows
// whether the two axes name each other.
int SlotNaming(const RtAxis& axis, const RtAxis* partner) {
  for (int i = 0; i < 2; ++i) {
    if (axis.resolvedPartner[i] == partner) return i;
  }
  return -1;
}

double Sign(uint8_t kind) { return Has(kind, 0x1) ? 1.0 : -1.0; }

// What one taken slot knows of its partner.
struct Partner {
  RtAxis* axis = nullptr;
  double position = 0.0;                 // Pp
  const RtMotionBlock* block = nullptr;  // BP
  double stopPoint = 0.0;                // Ppred: where its block stops, margin included
  double cosine = 0.0;                   // cp
};

void Signal(RtCoreDescriptor& core) {
  if (core.config != nullptr) RtRaiseMotionEvent(*core.config, kHeldEvent);
}

}  // namespace

// The margin and flags are running values that the caller passes through all axes of a block. An
// axis that takes no part, or has no usable partner or block, leaves the margin as it came.
void RtAnticollisionAxisMargin(RtCoreDescriptor& core, RtAxis& axis, uint8_t& flags,
                               float& margin) {
  // For the axis itself it is enough that one of its two slots accepts a referenced axis; a
  // partner is judged below by its own slot alone.
  if (!TakesPart(axis, static_cast<uint8_t>(axis.resolvedFlags[0] | axis.resolvedFlags[1]))) {
    return;
  }
  Partner partners[2];
  bool taken[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    RtAxis* p = axis.resolvedPartner[i];
    if (p == nullptr || !TakesPart(*p, axis.resolvedFlags[i])) continue;
    taken[i] = true;
    Partner& n = partners[i];
    n.axis = p;
    n.position = static_cast<double>(
        Has(axis.resolvedFlags[i], kSlotCommanded) ? p->commandedPosition : p->actualPosition);
    n.block = p->interpolationBlock;
    if (n.block != nullptr) {
      if (const RtBlockAxisEntry* e = EntryOf(*n.block, *p)) {
        // The margin is a path length, so the cosine projects it onto the axis: target 200, cosine
        // 0.5 and margin 40 give a stop at 180.
        n.stopPoint = static_cast<double>(e->target) - e->cosine * n.block->endMargin;
        n.cosine = static_cast<float>(e->cosine);
      }
    }
  }
  if (!taken[0] && !taken[1]) return;

  const RtMotionBlock* own = axis.interpolationBlock;
  // Persistent and homing blocks keep the margin they have.
  if (own == nullptr || Has(own->flags[3], kRtBlock4Persistent) ||
      Has(own->flags[0], kRtBlock1Homing)) {
    return;
  }
  double po = 0.0, co = 0.0;
  if (const RtBlockAxisEntry* e = EntryOf(*own, axis)) {
    po = static_cast<double>(e->target);
    co = static_cast<float>(e->cosine);
  }
  const double minimum = core.config != nullptr
                             ? static_cast<double>(0.01f) * core.config->resolution.countsPerUnit
                             : 0.0;

  double R = 0.0;
  RtAxis* limiting = taken[0] ? partners[0].axis : nullptr;
  uint8_t lastSlotFlags = 0;
  for (int i = 0; i < 2; ++i) {
    if (!taken[i]) continue;
    const Partner& n = partners[i];
    const int mine = SlotNaming(axis, n.axis);
    const int theirs = SlotNaming(*n.axis, &axis);
    if (mine < 0 || theirs < 0) return;  // not partners both ways
    const double so = Sign(axis.resolvedKind[mine]);
    const double sp = Sign(n.axis->resolvedKind[theirs]);
    // The rule kept is so * own + sp * partner <= S. Adding both offsets to the distance lets raw
    // targets and positions be compared with it directly.
    const double S = static_cast<double>(axis.resolvedDistance[mine]) + so * axis.offsets[0] +
                     sp * n.axis->offsets[0];
    const bool sameBlock = n.block == own;
    double G = 0.0;
    if (sameBlock) {
      flags |= kRtAntiPartnerInBlock;
    } else {
      // With both signs +1, a target of 300, a partner at 250 and S = 500 the excess is 50. At a
      // cosine of 0.5 that makes 100 of path to leave undone.
      G = so * po + sp * n.position - S;
    }
    // A partner in motion counts with the worse of its present position and its stopping point. In
    // a shared block the stopping point alone counts, as both axes travel together.
    if (n.block != nullptr) G = std::max(G, so * po + sp * n.stopPoint - S);
    const double V = std::max(sameBlock ? std::fabs(co - n.cosine) : std::fabs(co), kMinimumRate);
    double Q = G / V;
    // Written as a negated comparison so that a NaN also ends as 0.
    if (!(Q >= minimum)) Q = 0.0;  // every negative excess too
    if (i == 0) {
      R = Q;
    } else if (Q > R) {
      R = Q;
      limiting = n.axis;
    }
    lastSlotFlags = axis.resolvedFlags[i];
  }
  // The margin cannot exceed the path still to go.
  R = std::min(R, static_cast<double>(own->remainingLength));
  const float r = R > 0.0 ? static_cast<float>(R) : 0.0f;

  // A larger value replaces the margin. A smaller one needs a block without a partner of its own
  // and a slot that may lower, or must be exactly 0. An equal one changes nothing, the limiting
  // partner included.
  if (r < margin) {
    if (Has(flags, kRtAntiPartnerInBlock)) return;
    if (Has(lastSlotFlags, kSlotMayLower)) {
      flags |= kRtAntiMayLower;
    } else if (r != 0.0f) {
      return;
    }
  } else if (!(r > margin)) {
    return;
  }
  margin = r;
  RtAxis* const partner = r == 0.0f ? nullptr : limiting;
  axis.limitingPartner = partner;
  // Links the pair from both sides, so that the state of either axis finds its partner.
  if (Has(flags, kRtAntiPartnerInBlock) && limiting != nullptr) {
    limiting->limitingPartner = r == 0.0f ? nullptr : &axis;
  }
}

void RtAnticollisionUpdate(RtCoreDescriptor& core, RtMotionBlock& block) {
  if (!Has(block.flags[1], kRtBlock2Anticollision)) return;
  // This must be complete before the margins are computed: they take the block from the axis, and
  // recognise a partner in the same block by comparing these pointers.
  ForEachAxis(block, [&](RtBlockAxisEntry& e) { e.axis->interpolationBlock = &block; });
  uint8_t flags = 0;
  float m = block.endMargin;
  ForEachAxis(block,
              [&](RtBlockAxisEntry& e) { RtAnticollisionAxisMargin(core, *e.axis, flags, m); });

  const float M = block.endMargin;
  const bool inForce = Has(block.flags[1], kRtBlock2MarginInForce);
  const bool allowed = m == 0.0f || Has(flags, kRtAntiPartnerInBlock | kRtAntiMayLower);
  bool accept = false;
  // A margin in force can fall but not grow. One not yet in force may also be confirmed at its
  // present value, if lowering is allowed.
  if (m > M) {
    accept = !inForce;
  } else if (m < M) {
    accept = allowed;
  } else {
    accept = !inForce && allowed;
  }
  if (accept) {
    block.endMargin = m == 0.0f ? 0.0f : m;
    block.flags[1] |= kRtBlock2MarginInForce;
    Clear(block.flags[1], kF2Cleared);
    Clear(block.flags[0], kRtBlockProfileValid);
    if (block.endMargin == 0.0f)
      Clear(block.flags[1], kRtBlock2MarginInForce | kRtBlock2PastBrakingPoint);
  }

  // The flag remembers the last reported state, so the event is raised on a change and not on
  // every pass. Release and hold raise the same event.
  if (!Has(block.flags[1], kRtBlock2MarginInForce) && Has(block.flags[1], kRtBlock2HeldAtMargin)) {
    Clear(block.flags[1], kRtBlock2HeldAtMargin);
    Signal(core);
  } else if (Has(block.flags[1], kRtBlock2MarginInForce) &&
             !Has(block.flags[1], kRtBlock2HeldAtMargin) && block.pathSpeed == 1) {
    block.flags[1] |= kRtBlock2HeldAtMargin;
    Signal(core);
  }
}

void RtAnticollisionUpdatePartners(RtCoreDescriptor& core, RtMotionBlock& block) {
  if (!Has(block.flags[1], kRtBlock2Anticollision)) return;
  ForEachAxis(block, [&](RtBlockAxisEntry& e) {
    for (RtAxis* partner : e.axis->resolvedPartner) {
      if (partner == nullptr) continue;
      RtMotionBlock* theirs = partner->interpolationBlock;
      // This goes one step out and no further, since the update does not call back here. The
      // partner's block sees the margin this block has now.
      if (theirs != nullptr && theirs != &block) RtAnticollisionUpdate(core, *theirs);
    }
  });
}

bool RtAnticollisionHeld(const RtMotionBlock& block) {
  if (!Has(block.flags[1], kRtBlock2Anticollision) || block.pathSpeed != 1 ||
      block.endMargin == 0.0f) {
    return false;
  }
  // Held means within one pathDeceleration of the margin, on either side: 1003 left, a margin of
  // 1000 and a deceleration of 5 count as held.
  const double gap = static_cast<double>(block.remainingLength) - block.endMargin;
  return std::fabs(gap) < static_cast<double>(block.pathDeceleration);
}

// Gives 0 when not held by a partner, 1 when held while the partner's block is not, and 2 when
// both blocks are held.
int RtAnticollisionAxisState(const RtAxis& axis) {
  const RtAxis* partner = axis.limitingPartner;
  const RtMotionBlock* own = axis.interpolationBlock;
  if (partner == nullptr || own == nullptr || !RtAnticollisionHeld(*own)) return 0;
  const RtMotionBlock* theirs = partner->interpolationBlock;
  return theirs != nullptr && RtAnticollisionHeld(*theirs) ? 2 : 1;
}

int RtAnticollisionBlockState(const RtMotionBlock& block) {
  if (!RtAnticollisionHeld(block)) return 0;
  int state = 0;
  ForEachAxis(block, [&](const RtBlockAxisEntry& e) {
    if (state == 0) state = RtAnticollisionAxisState(*e.axis);
  });
  // A held block whose axes report no limiting partner still counts as 1.
  return state != 0 ? state : 1;
}
