#pragma once
// The kernel master's state machine: the master and its slaves walked through INIT, PREOP,
// SAFEOP and OP by the configuration's init commands, one state at a time. A transition runs
// the master's before-slave commands (mask with 0x8000), hands the slaves their new requested
// state, waits until each slave has run its own commands for it, then runs the master's
// after-slave commands. Master state words: 0x100 INIT, 0x200 PREOP, 0x300 SAFEOP, 0x400 OP,
// with a low byte while a transition runs (0x101, 0x102, 0x202, 0x303 ...).
//
// An init command's answer is checked: a working counter other than the expected one, or a
// lost datagram, is resent while its retries last; a validation mismatch is resent until the
// command's time-out without using retries. A command that fails leaves its slave (or the
// master) where it is, with requested = current, so nothing waits for ever.
//
// A mailbox slave runs its mailbox init commands (ec_mailbox.h) before its own commands of a
// transition, except on INIT to PREOP, where the mailbox works only once its own commands
// have set it up and reached PREOP: there they run after.
//
// With a clock mode the master measures the distributed clocks in 0x101 before the slaves go
// to PREOP (driver/ethercat/ec_clock.h), and in mode 3 again every 10000 ticks in OP; a slave
// whose clock datagram is unanswered is not ready.
#include <cstdint>
#include <vector>

#include "driver/ethercat/ec_clock.h"
#include "driver/ethercat/ec_configuration.h"
#include "driver/ethercat/ec_mailbox.h"
#include "driver/ethercat/ec_master.h"
#include "driver/ethercat/ec_sequencer.h"

inline constexpr uint32_t kEcatIdleIndex = 0xFFFF;

// The AL state a slave transition ends in (0x0001 I->P: 2, ...), 0 for none.
uint16_t TransitionTargetState(uint16_t code);

class EcatStateMachine;

struct EcatSlave final : EcatDatagramOwner {
  EcatStateMachine* machine = nullptr;
  const EcatSlaveConfig* config = nullptr;
  uint16_t current = 1;
  uint16_t requested = 1;
  uint32_t index = kEcatIdleIndex;
  uint16_t code = 0;
  uint64_t deadline = 0;
  uint16_t retries = 0;
  bool sendDue = false;            // the engine had no room: send again on the next step
  EcatMailbox* mailbox = nullptr;  // kind 2, owned by the master's mailbox hub

  void OnResponse(uint32_t status, uint32_t context, const EcatAnswer* answer) override;
};

class EcatStateMachine final : public EcatDatagramOwner {
 public:
  EcatStateMachine(const EcatConfiguration& config, EcatDatagramEngine& engine, EcatTimeBase& time);
  EcatStateMachine(const EcatStateMachine&) = delete;
  EcatStateMachine& operator=(const EcatStateMachine&) = delete;

  // AL state 1, 2, 4 or 8; anything else is ignored.
  void RequestState(uint16_t state);
  uint16_t Requested() const { return requested_; }
  uint16_t StateWord() const { return stateWord_; }
  // The AL state bit whose cyclic commands run: the lower of the two states in the word.
  uint16_t CurrentStateBit() const;
  // One tick.
  void Step();

  const std::vector<EcatSlave>& Slaves() const { return slaves_; }
  EcatSlave& SlaveAt(size_t i) { return slaves_.at(i); }
  // The slave's mailbox init commands of code have all run.
  void MailboxInitDone(EcatSlave& slave, uint16_t code);
  const EcatClock& Clock() const { return clock_; }

  // The master's own datagrams.
  void OnResponse(uint32_t status, uint32_t context, const EcatAnswer* answer) override;

 private:
  friend struct EcatSlave;

  struct Runner {
    uint32_t index = kEcatIdleIndex;
    uint16_t code = 0;
    uint64_t deadline = 0;
    uint16_t retries = 0;
    bool sendDue = false;
  };
  enum class Check { Next, Resend, Fail };

  bool SlaveStep(EcatSlave& slave);
  void SlaveNext(EcatSlave& slave, uint16_t code, bool mailboxDone = false);
  void SlaveResponse(EcatSlave& slave, uint32_t status, uint32_t context, const EcatAnswer* answer);
  void StartTransition(uint16_t code, uint16_t target);
  void MasterNext(uint16_t code);
  bool Send(EcatDatagramOwner* owner, const EcatInitCommand& command, uint16_t code, uint16_t adp);
  Check Evaluate(const EcatInitCommand& command, uint32_t status, const EcatAnswer* answer,
                 uint64_t deadline, uint16_t& retries) const;
  uint16_t SettledAlState() const;

  const EcatConfiguration& config_;
  EcatDatagramEngine& engine_;
  EcatTimeBase& time_;
  std::vector<EcatSlave> slaves_;
  EcatClock clock_;
  uint16_t stateWord_ = 0x100;
  uint16_t requested_ = 1;
  Runner master_;
};

// The master as the device and the sequencer see it: the engine and the state machine of one
// configuration, on one device.
class EcatBusMaster final : public EcatDeviceMaster, public EcatSequencedMaster {
 public:
  EcatBusMaster(const EcatConfiguration& config, EcatDevice& device, EcatTimeBase& time)
      : engine_(config, device, time), mailboxes_(engine_, time), machine_(config, engine_, time) {
    mailboxes_.Attach(machine_, config.mailboxStateAddress, config.mailboxStateBits);
  }

  uint32_t Bind(EcatDevice&) override {
    const uint32_t bound = engine_.Bind();
    if (bound == 0) machine_.RequestState(2);
    return bound;
  }
  void StateMachineStep() override { machine_.Step(); }
  void Timer(uint32_t tick) override {
    mailboxes_.Timer(tick);
    engine_.Timer();
  }
  void QueueCyclicFrames(EcatDevice&) override { engine_.SendCyclic(machine_.CurrentStateBit()); }
  bool ReceiveFrame(EcatRxFrame* frame, bool& kept) override {
    return engine_.Receive(frame, kept);
  }
  uint16_t StateWord() const override { return machine_.StateWord(); }
  void RequestState(uint16_t state) override { machine_.RequestState(state); }

  EcatDatagramEngine& Engine() { return engine_; }
  EcatStateMachine& Machine() { return machine_; }
  EcatMailboxHub& Mailboxes() { return mailboxes_; }

 private:
  EcatDatagramEngine engine_;
  EcatMailboxHub mailboxes_;
  EcatStateMachine machine_;
};
