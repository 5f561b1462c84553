/*
 * Brings the bus up and down one state at a time by sending the configured init commands and
 * checking their answers. Step runs once a tick: it advances the slaves, then resends the master's
 * waiting command or, with none outstanding, picks the next transition from the state word. Each
 * datagram carries its transition code as context, and OnResponse and SlaveResponse use that code
 * to match the answer to the running command, have Evaluate judge it and move on. The master and
 * each slave keep their own command index, where kEcatIdleIndex means that no command is
 * outstanding.
 */
#include "driver/ethercat/ec_state_machine.h"

#include <cstring>

namespace {

// Bit 15 is masked off, so 0x8002 passes as 0x0002 does. 0xFFFF becomes 0x7FFF, which matches no
// case, and is let through by the default branch.
bool IsTransitionCode(uint16_t code) {
  switch (code & 0x7FFF) {
    case 0x0001:
    case 0x0002:
    case 0x0004:
    case 0x0008:
    case 0x0010:
    case 0x0020:
    case 0x0040:
    case 0x0080:
    case 0x0100:
      return true;
    default:
      return code == 0xFFFF;
  }
}

// The master's state word once the commands of code are done.
uint16_t MasterTarget(uint16_t code) {
  // Must agree with the code and target pairs in Step: when commands were sent, the target is
  // looked up again here after the last answer. Step starts 0x8002 with 0x202, and MasterNext gets
  // 0x202 from here.
  switch (code) {
    case 0x0001:
    case 0x0008:
    case 0x0080:
      return 0x200;
    case 0x0002:
    case 0x0040:
      return 0x300;
    case 0x0010:
      return 0x400;
    case 0x0004:
    case 0x0020:
    case 0x0100:
      return 0x100;
    case 0x8001:
      return 0x101;
    case 0x8002:
      return 0x202;
    case 0x8004:
      return 0x201;
    case 0x8008:
      return 0x302;
    case 0x8010:
      return 0x303;
    case 0x8020:
      return 0x301;
    case 0x8040:
      return 0x403;
    case 0x8080:
      return 0x402;
    case 0x8100:
      return 0x401;
    case 0xFFFF:
      return 0x102;
    default:
      return 0;
  }
}

// The slaves' requested state when the master reaches target.
uint16_t SlaveStateFor(uint16_t target) {
  // 0x101 yields 0, so the slaves keep their old request during the clock phase and are first
  // asked for PREOP at 0x102.
  switch (target) {
    case 0x102:
    case 0x302:
    case 0x402:
      return 2;
    case 0x201:
    case 0x301:
    case 0x401:
      return 1;
    case 0x202:
    case 0x403:
      return 4;
    case 0x303:
      return 8;
    default:
      return 0;
  }
}

// The transition a slave runs from current towards requested.
uint16_t SlaveTransition(uint16_t current, uint16_t requested) {
  // Upwards a slave takes one state at a time whatever is requested: from 1 towards 8 it runs
  // 0x0001, 0x0002, then 0x0010 on successive calls. Downwards it goes directly, as 8 to 1 with
  // 0x0100.
  switch (current) {
    case 1:
      return 0x0001;
    case 2:
      return requested == 1 ? 0x0004 : 0x0002;
    case 4:
      return requested == 1 ? 0x0020 : requested == 2 ? 0x0008 : 0x0010;
    case 8:
      return requested == 1 ? 0x0100 : requested == 2 ? 0x0080 : 0x0040;
    default:
      return 0;
  }
}

}  // namespace

uint16_t TransitionTargetState(uint16_t code) {
  switch (code) {
    case 0x0001:
    case 0x0008:
    case 0x0080:
      return 2;
    case 0x0002:
    case 0x0040:
      return 4;
    case 0x0004:
    case 0x0020:
    case 0x0100:
    case 0x0400:
      return 1;
    case 0x0010:
      return 8;
    case 0x0200:
      return 3;
    default:
      return 0;
  }
}

void EcatSlave::OnResponse(uint32_t status, uint32_t context, const EcatAnswer* answer) {
  // The mailbox sees the answer first; only one it does not claim is matched against the slave's
  // own init command.
  if (mailbox != nullptr && mailbox->OnAnswer(status, context, answer)) return;
  machine->SlaveResponse(*this, status, context, answer);
}

EcatStateMachine::EcatStateMachine(const EcatConfiguration& config, EcatDatagramEngine& engine,
                                   EcatTimeBase& time)
    : config_(config),
      engine_(engine),
      time_(time),
      slaves_(config.slaves.size()),
      clock_(config, engine) {
  // slaves_ keeps its size from here on: Send passes pointers to its elements, and SlaveStep works
  // out a slave's number from its address.
  for (size_t i = 0; i < slaves_.size(); ++i) {
    slaves_[i].machine = this;
    slaves_[i].config = &config.slaves[i];
  }
  engine_.SetMasterOwner(this);
}

void EcatStateMachine::RequestState(uint16_t state) {
  // Step reads the request only in 0x100, 0x200, 0x300 and 0x400, so a change made during a
  // transition takes effect once the next of these is reached.
  if (state == 1 || state == 2 || state == 4 || state == 8) requested_ = state;
}

uint16_t EcatStateMachine::CurrentStateBit() const {
  switch (stateWord_) {
    case 0x100:
    case 0x101:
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

uint16_t EcatStateMachine::SettledAlState() const {
  // The high byte alone decides, so 0x302 gives 4 here, while CurrentStateBit gives 2 for the same
  // word.
  switch (stateWord_ >> 8) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 8;
    default:
      return 1;
  }
}

bool EcatStateMachine::Send(EcatDatagramOwner* owner, const EcatInitCommand& c, uint16_t code,
                            uint16_t adp) {
  const uint32_t sent = engine_.AddDatagram(owner, code, c.command, adp, c.ado, c.length,
                                            c.data.empty() ? nullptr : c.data.data());
  // Callers store the negated result in sendDue, so a refused datagram is tried again on a later
  // Step.
  return sent == 0;
}

EcatStateMachine::Check EcatStateMachine::Evaluate(const EcatInitCommand& c, uint32_t status,
                                                   const EcatAnswer* answer, uint64_t deadline,
                                                   uint16_t& retries) const {
  auto retry = [&] {
    // Tested before counting down: with 2 retries, two bad answers are resent and the third fails.
    if (retries == 0) return Check::Fail;
    --retries;
    return Check::Resend;
  };
  if (status != 0 || answer == nullptr) return retry();
  if (c.workingCounter != kEcatNoWorkingCounter && answer->WorkingCounter() != c.workingCounter) {
    return retry();
  }
  if ((c.flags & kEcatValidate) == 0 || answer->length != c.length) return Check::Next;
  for (uint16_t i = 0; i < c.length; ++i) {
    uint8_t value = answer->Data()[i];
    // Only the masked bits count: a byte 0x12 under mask 0x0F is compared as 0x02. Bytes past the
    // end of the mask are compared whole.
    if ((c.flags & kEcatValidateMask) != 0 && i < c.mask.size()) value &= c.mask[i];
    if (i < c.validate.size() && value != c.validate[i]) {
      // The deadline is set when the command is first sent and resends do not extend it, so it
      // bounds the whole wait for the expected value.
      return time_.nowMs >= deadline ? Check::Fail : Check::Resend;
    }
  }
  return Check::Next;
}

// ---- the master ----

void EcatStateMachine::StartTransition(uint16_t code, uint16_t target) {
  const auto& commands = config_.initCommands;
  for (uint32_t i = master_.index; i < commands.size(); ++i) {
    const uint16_t mask = commands[i].transitions;
    // Bit 15 has to agree as well: code 0x0002 skips a command with mask 0x8002, since the and
    // gives 0x8002, while code 0x8002 takes it.
    if ((mask & (code | kEcatBeforeSlaves)) != code) continue;
    master_.index = i;
    master_.code = code;
    master_.deadline = time_.nowMs + commands[i].timeoutMs;
    master_.retries = commands[i].retries;
    master_.sendDue = !Send(nullptr, commands[i], code, commands[i].adp);
    return;
  }
  // Reached only when no further command matches, possibly on the first call. The slaves get their
  // request together with the new state word, so the next Step judges readiness against that
  // request.
  master_.index = kEcatIdleIndex;
  if (const uint16_t state = SlaveStateFor(target)) {
    for (EcatSlave& slave : slaves_) slave.requested = state;
  }
  stateWord_ = target;
}

void EcatStateMachine::MasterNext(uint16_t code) {
  ++master_.index;
  StartTransition(code, MasterTarget(code));
}

void EcatStateMachine::OnResponse(uint32_t status, uint32_t context, const EcatAnswer* answer) {
  const auto code = static_cast<uint16_t>(context);
  // Drops answers that belong to no running command, such as a late one from an earlier
  // transition.
  if (!IsTransitionCode(code) || master_.index == kEcatIdleIndex || code != master_.code) return;
  const EcatInitCommand& c = config_.initCommands[master_.index];
  switch (Evaluate(c, status, answer, master_.deadline, master_.retries)) {
    case Check::Next:
      MasterNext(code);
      break;
    case Check::Resend:
      master_.sendDue = !Send(nullptr, c, code, c.adp);
      break;
    case Check::Fail:
      // The state word is left alone. In a settled word such as 0x200 the old request would make
      // the next Step start the same commands again, hence the overwrite below.
      master_.index = kEcatIdleIndex;
      requested_ = SettledAlState();  // stay where the master is
      break;
  }
}

void EcatStateMachine::Step() {
  bool ready = true;
  // SlaveStep stands left of the && so that it runs for each slave, even after one was found not
  // ready.
  for (EcatSlave& slave : slaves_) ready = SlaveStep(slave) && ready;
  if (master_.index != kEcatIdleIndex) {
    if (master_.sendDue) {
      const EcatInitCommand& c = config_.initCommands[master_.index];
      master_.sendDue = !Send(nullptr, c, master_.code, c.adp);
    }
    return;
  }
  // StartTransition scans from this index, so a new transition begins at the first command. If
  // nothing starts, the last line of Step puts the idle value back.
  master_.index = 0;
  bool started = false;
  auto start = [&](uint16_t code, uint16_t target) {
    started = true;
    StartTransition(code, target);
  };
  switch (stateWord_) {
    case 0x100:
      if (requested_ != 1) {
        clock_.Begin();
        start(0x8001, 0x101);
      }
      break;
    case 0x101:
      if (!ready) break;
      if (config_.clockMode == 0) {
        clock_.ReadFeatures();
        start(0xFFFF, 0x102);
      } else if (clock_.Run()) {
        start(0xFFFF, 0x102);
      }
      break;
    case 0x102:
      if (ready) start(0x0001, 0x200);
      break;
    case 0x200:
      if (requested_ == 1) start(0x8004, 0x201);
      // A request for OP also passes through SAFEOP; 0x300 then reads the request again and goes
      // on with 0x8010.
      if (requested_ == 4 || requested_ == 8) start(0x8002, 0x202);
      break;
    case 0x201:
      if (ready) start(0x0004, 0x100);
      break;
    case 0x202:
      if (ready) start(0x0002, 0x300);
      break;
    case 0x300:
      if (requested_ == 1) start(0x8020, 0x301);
      if (requested_ == 2) start(0x8008, 0x302);
      if (requested_ == 8) start(0x8010, 0x303);
      break;
    case 0x301:
      if (ready) start(0x0020, 0x100);
      break;
    case 0x302:
      if (ready) start(0x0008, 0x200);
      break;
    case 0x303:
      if (ready) start(0x0010, 0x400);
      break;
    case 0x400:
      if (requested_ == 1) start(0x8100, 0x401);
      if (requested_ == 2) start(0x8080, 0x402);
      if (requested_ == 4) start(0x8040, 0x403);
      if (requested_ == 8) clock_.RunPeriodic();
      break;
    case 0x401:
      if (ready) start(0x0100, 0x100);
      break;
    case 0x402:
      if (ready) start(0x0080, 0x200);
      break;
    case 0x403:
      if (ready) start(0x0040, 0x300);
      break;
    default:
      break;
  }
  if (!started) master_.index = kEcatIdleIndex;
}

// ---- the slaves ----

bool EcatStateMachine::SlaveStep(EcatSlave& slave) {
  const bool mailboxRunning = slave.mailbox != nullptr && slave.mailbox->InitRunning();
  // While the mailbox runs its init commands the slave's index can be idle, and without this test
  // the transition would be started a second time.
  if (slave.current != slave.requested && !mailboxRunning) {
    if (slave.index == kEcatIdleIndex) {
      SlaveNext(slave, SlaveTransition(slave.current, slave.requested));
    } else if (slave.sendDue) {
      const EcatInitCommand& c = slave.config->initCommands[slave.index];
      slave.sendDue = !Send(&slave, c, slave.code, c.adp);
    }
  }
  const auto index = static_cast<size_t>(&slave - slaves_.data());
  return slave.current == slave.requested && !mailboxRunning && !clock_.Pending(index);
}

void EcatStateMachine::MailboxInitDone(EcatSlave& slave, uint16_t code) {
  // On this transition the mailbox commands come last, so the state is entered here. For the other
  // codes the slave's own commands still follow, and the true argument keeps the mailbox from
  // being asked again.
  if (code == 0x0001) {
    slave.index = kEcatIdleIndex;
    if (const uint16_t state = TransitionTargetState(code)) slave.current = state;
    return;
  }
  SlaveNext(slave, code, true);
}

void EcatStateMachine::SlaveNext(EcatSlave& slave, uint16_t code, bool mailboxDone) {
  const bool mailboxFirst = code != 0x0001;
  // The idle index marks the start of a transition; calls after an answer have an index set and
  // skip the mailbox. When it takes over, MailboxInitDone resumes the work.
  if (slave.mailbox != nullptr && !mailboxDone && mailboxFirst && slave.index == kEcatIdleIndex &&
      slave.mailbox->NextInitCommand(code)) {
    return;
  }
  const auto& commands = slave.config->initCommands;
  const uint32_t from = slave.index == kEcatIdleIndex ? 0 : slave.index + 1;
  for (uint32_t i = from; i < commands.size(); ++i) {
    // One shared bit is enough here, unlike the master's comparison, which also tells before-slave
    // from after-slave commands.
    if ((commands[i].transitions & code) == 0) continue;
    slave.index = i;
    slave.code = code;
    slave.deadline = time_.nowMs + commands[i].timeoutMs;
    slave.retries = commands[i].retries;
    slave.sendDue = !Send(&slave, commands[i], code, commands[i].adp);
    return;
  }
  slave.index = kEcatIdleIndex;
  // current stays at INIT until MailboxInitDone, which keeps the master waiting in 0x102.
  if (slave.mailbox != nullptr && !mailboxFirst && slave.mailbox->NextInitCommand(code)) return;
  if (const uint16_t state = TransitionTargetState(code)) slave.current = state;
}

void EcatStateMachine::SlaveResponse(EcatSlave& slave, uint32_t status, uint32_t context,
                                     const EcatAnswer* answer) {
  const auto code = static_cast<uint16_t>(context);
  if (!IsTransitionCode(code) || slave.index == kEcatIdleIndex || code != slave.code) return;
  const EcatInitCommand& c = slave.config->initCommands[slave.index];
  switch (Evaluate(c, status, answer, slave.deadline, slave.retries)) {
    case Check::Next:
      SlaveNext(slave, code);
      break;
    case Check::Resend:
      slave.sendDue = !Send(&slave, c, code, c.adp);
      break;
    case Check::Fail:
      slave.index = kEcatIdleIndex;
      // The slave now counts as settled, so the master can go on without it. One that fails 0x0002
      // stays at 2 while the master reaches 0x300; a later request for 8 makes it try 0x0002
      // again.
      slave.requested = slave.current;
      break;
  }
}
