/*
 * Connects the lathe preparation's hook calls to the free functions that do the work, and holds
 * the pointer through which another set of hooks can take over. LatheModal picks the installed
 * object on each call and falls back to the static default.
 */
#include "server/iso/lathe/lathe_geometric_aids.h"
#include "server/iso/lathe/lathe_modal_hooks.h"
#include "server/iso/lathe/lathe_modal_update.h"
#include "server/iso/lathe/lathe_profile_collect.h"
#include "server/iso/lathe/lathe_profile_passes.h"

namespace {

LatheModalHooks g_defaultHooks;
LatheModalHooks* g_hooks = nullptr;

}  // namespace

int16_t LatheModalHooks::UpdateModalStateTornio(IsoBlockTornio& block, int16_t head,
                                                CommandRecord* command) {
  // The leading :: is required: without it the name would find this member again and recurse
  // without end.
  return ::UpdateModalStateTornio(block, head, command);
}

int16_t LatheModalHooks::ResolveLatheGeometryTornio(IsoBlockTornio& block, int16_t head,
                                                    CommandRecord* command) {
  return ::ResolveLatheGeometryTornio(block, head, command);
}

int16_t LatheModalHooks::AddProfilePointTornio(IsoBlockTornio& block, int16_t /*head*/,
                                               CommandRecord* command) {
  return ::AddProfilePointTornio(block, command);
}

int16_t LatheModalHooks::ReadProfileBlocksTornio(IsoBlockTornio& block, CommandRecord* command) {
  return ::ReadProfileBlocksTornio(block, command);
}

int16_t LatheModalHooks::ComputeProfileCycleTornio(IsoBlockTornio& block, CommandRecord* command) {
  return ::ComputeProfileCycleTornio(block, command);
}

LatheModalHooks& LatheModal() { return g_hooks != nullptr ? *g_hooks : g_defaultHooks; }
// The pointer is not owned, so the installed object must outlive its use or be replaced by null
// first.
void SetLatheModalHooks(LatheModalHooks* hooks) { g_hooks = hooks; }
