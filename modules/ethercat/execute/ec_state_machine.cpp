/*
 * Moves an EtherCAT master and its slaves between INIT, PREOP, SAFEOP and OP by sending the init
 * commands recorded for each transition. A master transition has two command runs: the first ends
 * in an intermediate state word and gives the slaves their new target, the second starts once they
 * have arrived and ends in the stable word. Step starts these runs and must be called repeatedly;
 * in between, MasterInitCmd and SlaveInitCmd take the answers and send the next command, repeat
 * the current one or give up. The cursors in the master and slave records hold the progress, with
 * kCursorIdle meaning no run.
 */
#include "modules/ethercat/execute/ec_state_machine.h"

#include <cstring>

namespace ethercat {
namespace {

// One bit per transition, so a command's transitions word can name several: 0x0006 selects it for
// both kPS and kPI.
constexpr std::uint16_t kIP = 0x0001, kPS = 0x0002, kPI = 0x0004, kSP = 0x0008, kSO = 0x0010,
                        kSI = 0x0020, kOS = 0x0040, kOPre = 0x0080, kOI = 0x0100;

struct Command {
  EcInitCmdHeader header;
  const std::uint8_t* data;
  const std::uint8_t* validation;  // null without
  const std::uint8_t* mask;        // null without
};

// The record is a 24-byte header, n data bytes, then n validation and n mask bytes if flagged.
// With n = 2 and both present they start at 24, 26 and 28. The pointers lead into the record,
// which must outlive the Command.
Command Read(const std::uint8_t* record) {
  Command c{ReadHeader<EcInitCmdHeader>(record), record + 24, nullptr, nullptr};
  const std::size_t n = c.header.lengthWord & kLengthMask;
  const std::uint8_t* next = c.data + n;
  if (c.header.flags & kInitCmdValidateData) {
    c.validation = next;
    next += n;
  }
  if (c.header.flags & kInitCmdValidateMask) c.mask = next;
  return c;
}

// The answer passes the command's check: its working counter, then its validation.
enum class Check { kPassed, kValidationUnequal, kFailed };
// The two kinds of failure are kept apart because callers treat them differently: a wrong value is
// asked for again until the command's timer expires, anything else uses up a retry.
Check Evaluate(const Command& c, int result, const EcDatagramView* d) {
  if (result != 0 || !d) return Check::kFailed;
  // A recorded counter of 0xFFFF switches this check off.
  if (c.header.workingCounter != 0xFFFF && c.header.workingCounter != d->workingCounter) {
    return Check::kFailed;
  }
  const std::size_t n = c.header.lengthWord & kLengthMask;
  if (c.validation && d->length == n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Only the answer is masked, so the validation bytes must be zero wherever the mask is: 0x12
      // with mask 0x0F matches 0x02.
      const std::uint8_t got = c.mask ? (d->data[i] & c.mask[i]) : d->data[i];
      if (got != c.validation[i]) return Check::kValidationUnequal;
    }
  }
  return Check::kPassed;
}

// The master keeps its remaining retries in the command record itself, where the next Read finds
// them.
void SetRetries(std::uint8_t* record, std::uint16_t retries) {
  std::memcpy(record + offsetof(EcInitCmdHeader, retries), &retries, sizeof retries);
}

int Queue(EcTransport& transport, EcMasterExecute& master, EcSlaveExecute* owner, std::uint16_t tag,
          const Command& c) {
  const std::uint16_t n = c.header.lengthWord & kLengthMask;
  return transport.Queue(master, owner, tag, c.header.command,
                         static_cast<std::uint16_t>(c.header.address & 0xFFFF),
                         static_cast<std::uint16_t>(c.header.address >> 16), n, {c.data, n});
}

// The state a slave's code leads to.
std::uint16_t TargetOf(std::uint16_t code) {
  switch (code) {
    case kIP:
    case kSP:
    case kOPre:
      return 2;
    case kPS:
    case kOS:
      return 4;
    case kSO:
      return 8;
    default:
      return 1;
  }
}

// Upward moves go one state at a time, downward ones directly. From 2 with 8 requested this gives
// kPS, and the next call, from 4, gives kSO. An unknown state gives 0, for which no run starts.
std::uint16_t SlaveCode(std::uint16_t from, std::uint16_t to) {
  switch (from) {
    case 1:
      return kIP;
    case 2:
      return to == 1 ? kPI : kPS;
    case 4:
      return to == 1 ? kSI : to == 2 ? kSP : kSO;
    case 8:
      return to == 1 ? kOI : to == 2 ? kOPre : kOS;
    default:
      return 0;
  }
}

}  // namespace

EcStateMachine::EcStateMachine(EcClock& clock)
    : clock_(clock), transport_(clock, *this), mailboxes_(clock, transport_) {
  // Brings a slave's transition back here when its mailbox commands are done; without it the slave
  // would never reach its new state.
  mailboxes_.SetInitEnded(
      [this](EcSlaveExecute& slave, std::uint16_t code) { MailboxInitCmdsEnded(slave, code); });
}

// An intermediate word is reported as the lower of the two states it lies between: 0x102 is still
// 1 on the way up, and 0x201 is already 1 on the way down.
int ReportedState(std::uint32_t word) {
  switch (word) {
    case 0x100:
    case 0x102:
    case 0x201:
    case 0x301:
    case 0x401:
      return 1;
    case 0x200:
    case 0x202:
    case 0x302:
    case 0x402:
      return 2;
    case 0x300:
    case 0x303:
    case 0x403:
      return 4;
    case 0x400:
      return 8;
    default:
      return 0;
  }
}

int RequestStateMasterExecute(EcMasterExecute& master, std::uint32_t state) {
  const std::uint32_t low = state & 0xFFFF;
  // Other values are ignored, though the return is the same 1; the request takes effect at the
  // next Step.
  if (low == 1 || low == 2 || low == 4 || low == 8) master.requestedState = low;
  return 1;
}

int EcStateMachine::Step(EcMasterExecute& master) {
  bool allReady = true;
  for (std::uint32_t i = 0; i < master.slaveCount; ++i) {
    EcSlaveExecute* slave = master.slaves[i];
    if (!slave) continue;
    DriveSlave(*slave);
    // Compared after DriveSlave, because a slave without commands for its transition arrives
    // within that call.
    allReady = allReady && slave->currentState == slave->requestedState;
  }
  const std::uint32_t word = master.stateWord;
  if (master.initCmdCursor != kCursorIdle) return 1;  // a master command run is under way
  // A low byte of zero marks a stable state; otherwise it numbers the state the slaves are being
  // brought to.
  if ((word & 0xFF) == 0) {
    const std::uint32_t stable = word >> 8;  // 1 INIT, 2 PREOP, 3 SAFEOP, 4 OP
    const std::uint32_t asked = master.requestedState;
    const std::uint32_t askedStable = asked == 1   ? 1
                                      : asked == 2 ? 2
                                      : asked == 4 ? 3
                                      : asked == 8 ? 4
                                                   : 0;
    // 0 is returned only when the asked state is reached and the slaves have theirs. After a
    // give-up requestedState holds a state word such as 0x100, which maps to 0 here and starts
    // nothing.
    if (askedStable == 0 || askedStable == stable) return askedStable == stable && allReady ? 0 : 1;
    std::uint16_t code = 0;
    std::uint32_t next = 0;
    // Picks the run before the slaves move. From INIT with OP asked it is 0x8001 towards 0x102;
    // SAFEOP and OP follow in later steps.
    switch (stable) {
      case 1:
        code = 0x8001, next = 0x102;
        break;
      case 2:
        askedStable == 1 ? (code = 0x8004, next = 0x201) : (code = 0x8002, next = 0x202);
        break;
      case 3:
        askedStable == 1   ? (code = 0x8020, next = 0x301)
        : askedStable == 2 ? (code = 0x8008, next = 0x302)
                           : (code = 0x8010, next = 0x303);
        break;
      default:
        askedStable == 1   ? (code = 0x8100, next = 0x401)
        : askedStable == 2 ? (code = 0x8080, next = 0x402)
                           : (code = 0x8040, next = 0x403);
        break;
    }
    runCode_ = code;
    runNextWord_ = next;
    master.initCmdCursor = 0;
    RunMaster(master);
    return 1;
  }
  // A master that gave up stays in its word until a new state is asked for.
  if (!allReady || master.requestedState == word) return 1;
  // The runs after the slaves have arrived, keyed by the intermediate word: 0x102 runs kIP and
  // ends in 0x200.
  static constexpr struct {
    std::uint32_t word;
    std::uint16_t code;
    std::uint32_t next;
  } kAfter[] = {{0x102, kIP, 0x200}, {0x201, kPI, 0x100},   {0x202, kPS, 0x300},
                {0x301, kSI, 0x100}, {0x302, kSP, 0x200},   {0x303, kSO, 0x400},
                {0x401, kOI, 0x100}, {0x402, kOPre, 0x200}, {0x403, kOS, 0x300}};
  // Compares with the word read at the start, so the change RunMaster makes to stateWord cannot
  // match a second row.
  for (const auto& a : kAfter) {
    if (a.word != word) continue;
    runCode_ = a.code;
    runNextWord_ = a.next;
    master.initCmdCursor = 0;
    RunMaster(master);
  }
  return 1;
}

// From the cursor on, the next command of the run's code, or the run's end.
void EcStateMachine::RunMaster(EcMasterExecute& master) {
  for (; master.initCmdCursor < master.initCmdCount; ++master.initCmdCursor) {
    const EcInitCmdHeader h = ReadHeader<EcInitCmdHeader>(master.initCmds[master.initCmdCursor]);
    // The mask includes kBeforeSlaves, so a command carrying that flag is left out of the run
    // after the slaves have moved.
    if ((h.transitions & (runCode_ | kBeforeSlaves)) == runCode_) {
      // Armed here and not in SendMaster, so repeats of one command share a single deadline.
      clock_.Arm(master.initCmdTimer, h.validateTimeout);
      SendMaster(master);
      return;
    }
  }
  master.initCmdCursor = kCursorIdle;
  master.stateWord = runNextWord_;
  // Stays 0 for a stable word, which leaves the slaves' targets alone.
  std::uint16_t slavesTo = 0;
  switch (runNextWord_) {
    case 0x102:
    case 0x302:
    case 0x402:
      slavesTo = 2;
      break;
    case 0x201:
    case 0x301:
    case 0x401:
      slavesTo = 1;
      break;
    case 0x202:
    case 0x403:
      slavesTo = 4;
      break;
    case 0x303:
      slavesTo = 8;
      break;
    default:
      break;
  }
  if (slavesTo) {
    for (std::uint32_t i = 0; i < master.slaveCount; ++i) {
      if (master.slaves[i]) master.slaves[i]->requestedState = slavesTo;
    }
  }
}

void EcStateMachine::SendMaster(EcMasterExecute& master) {
  const Command c = Read(master.initCmds[master.initCmdCursor]);
  Queue(transport_, master, nullptr, runCode_, c);
}

void EcStateMachine::MasterInitCmd(EcMasterExecute& master, int result, std::uint32_t tag,
                                   const EcDatagramView* d) {
  // Drops an answer that comes after its run has ended or carries another run's tag, which would
  // otherwise advance the wrong command.
  if (master.initCmdCursor == kCursorIdle || master.initCmdCursor >= master.initCmdCount ||
      tag != runCode_) {
    return;
  }
  std::uint8_t* record = master.initCmds[master.initCmdCursor];
  const Command c = Read(record);
  const Check check = Evaluate(c, result, d);
  const auto giveUp = [&] {
    master.initCmdCursor = kCursorIdle;
    master.requestedState = master.stateWord;  // which no request matches
  };
  if (check == Check::kPassed) {
    // Moved on first, because RunMaster starts its search at the cursor and would send the same
    // command again.
    ++master.initCmdCursor;
    RunMaster(master);
  } else if (check == Check::kValidationUnequal) {
    clock_.Expired(master.initCmdTimer) ? giveUp() : SendMaster(master);
  } else if (c.header.retries == 0) {
    giveUp();
  } else {
    SetRetries(record, static_cast<std::uint16_t>(c.header.retries - 1));
    SendMaster(master);
  }
}

void EcStateMachine::DriveSlave(EcSlaveExecute& slave) {
  // A slave with a register or mailbox run under way is left to its answers; starting again would
  // disturb the cursor.
  if (slave.currentState == slave.requestedState || slave.initCmdCursor != kCursorIdle) return;
  if (slave.mailbox && slave.mailbox->cursor != kCursorIdle) return;
  const std::uint16_t code = SlaveCode(slave.currentState, slave.requestedState);
  if (code == 0) return;
  // Mailbox commands go first except on kIP, where the mailbox is not set up until the register
  // commands have run.
  if (code != kIP && slave.mailbox && mailboxes_.HasInitCmds(*slave.mailbox, code)) {
    mailboxes_.NextInitCmd(*slave.mailbox, code);
    return;
  }
  NextSlaveCommand(slave, code);
}

void EcStateMachine::MailboxInitCmdsEnded(EcSlaveExecute& slave, std::uint16_t code) {
  // On kIP the mailbox commands were the last part, so the slave has arrived.
  if (code == kIP) {
    slave.currentState = TargetOf(code);
    return;
  }
  slave.initCmdCursor = kCursorIdle;  // the register commands follow
  NextSlaveCommand(slave, code);
}

void EcStateMachine::NextSlaveCommand(EcSlaveExecute& slave, std::uint16_t code) {
  // Steps before searching: after an answer this leaves the finished command, and a new run relies
  // on kCursorIdle plus one wrapping to 0 in 16 bits.
  for (slave.initCmdCursor = static_cast<std::uint16_t>(slave.initCmdCursor + 1);
       slave.initCmdCursor < slave.initCmdCount; ++slave.initCmdCursor) {
    const EcInitCmdHeader h = ReadHeader<EcInitCmdHeader>(slave.initCmds[slave.initCmdCursor]);
    if (h.transitions & code) {
      clock_.Arm(slave.initCmdTimer, h.validateTimeout);
      // Copied from the record, so each command starts with its full count: 2 retries allow three
      // sends.
      slave.retriesLeft = h.retries;
      SendSlave(slave, code);
      return;
    }
  }
  slave.initCmdCursor = kCursorIdle;
  // On INIT to PREOP the register commands set up the mailbox its commands then use.
  if (code == kIP && slave.mailbox && mailboxes_.HasInitCmds(*slave.mailbox, code)) {
    mailboxes_.NextInitCmd(*slave.mailbox, code);
    return;
  }
  slave.currentState = TargetOf(code);
}

void EcStateMachine::SendSlave(EcSlaveExecute& slave, std::uint16_t code) {
  const Command c = Read(slave.initCmds[slave.initCmdCursor]);
  Queue(transport_, *slave.master, &slave, code, c);
}

void EcStateMachine::SlaveInitCmd(EcSlaveExecute& slave, int result, std::uint32_t tag,
                                  const EcDatagramView* d) {
  if (slave.initCmdCursor == kCursorIdle || slave.initCmdCursor >= slave.initCmdCount) return;
  // The tag is the transition code given when the command was queued; the slave's run continues
  // with it.
  const auto code = static_cast<std::uint16_t>(tag);
  const Command c = Read(slave.initCmds[slave.initCmdCursor]);
  const Check check = Evaluate(c, result, d);
  const auto giveUp = [&] {
    // With the request set back to the current state, DriveSlave leaves the slave alone until a
    // new state is requested.
    slave.requestedState = slave.currentState;
    slave.initCmdCursor = kCursorIdle;
  };
  if (check == Check::kPassed) {
    NextSlaveCommand(slave, code);
  } else if (check == Check::kValidationUnequal) {
    clock_.Expired(slave.initCmdTimer) ? giveUp() : SendSlave(slave, code);
  } else if (slave.retriesLeft == 0) {
    giveUp();
  } else {
    --slave.retriesLeft;
    SendSlave(slave, code);
  }
}

}  // namespace ethercat
