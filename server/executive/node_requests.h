#pragma once
// The drive-node requests of the machine instructions (the ETEL node road, the reset's SERCOS
// and NODES steps). Each waits for a board's answer, so none runs under ExecutiveLock: the
// instruction posts its request under the lock and its task parks on the ETEL wait list
// (command code 1, a module token of its own), as a task the ETEL module serves does. One
// thread runs the requests in their order without the lock; then, under the lock, it hands
// the answer to the task still waiting with that token and completes it (the task goes back to
// the list it came from). A task ended meanwhile (a kill, a reset) is not found: its answer is
// dropped. The requests bound their own waits (a node transaction at most 2000 ms of the
// server's Clock).
#include <cstdint>
#include <functional>

struct CommandRecord;

using NodeRequest = std::function<int64_t()>;  // runs off the lock; answers a value
// Runs under ExecutiveLock: waiter is the parked task, or null for a request nobody waits for.
using NodeAnswer = std::function<void(CommandRecord* waiter, int64_t answer)>;

// Caller holds ExecutiveLock. A non-null waiter is parked on the ETEL wait list; a null one
// (a command that cannot come back) waits for nothing and answer still runs. false when the
// thread cannot be started: nothing is posted nor parked.
bool PostNodeRequest(CommandRecord* waiter, NodeRequest request, NodeAnswer answer = {});

// The thread ended within limitMs of the Clock, requests not yet started dropped unanswered;
// false while a request still runs. The next post starts it again. Caller does not hold
// ExecutiveLock.
bool StopNodeRequests(uint32_t limitMs);

// Requests posted and not yet answered (or dropped).
int PendingNodeRequests();
