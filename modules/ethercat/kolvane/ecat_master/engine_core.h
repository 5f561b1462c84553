#pragma once
// The master library's core on the execution module's engine: the descriptors turned into
// the engine's records, the engine's transport, state machine, mailboxes and cyclic exchange
// run through the device's own send, receive and link operations.
#include <cstdint>
#include <memory>

#include "modules/ethercat/kolvane/ecat_master/ecat_master.h"

namespace ecatmaster {

std::unique_ptr<EcCore> MakeEngineCore(IEthernetProtDevice& device);

// How many mailbox commands of a protocol the engine does not run (AoE) were left out.
std::uint64_t SkippedMailboxCommands();

}  // namespace ecatmaster
