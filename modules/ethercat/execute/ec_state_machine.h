#pragma once
// The master's state machine: the network brought through INIT, PREOP, SAFEOP and OP one
// state at a time, each transition the master's init commands before and after every
// slave's, all as acyclic datagrams.
#include <cstdint>

#include "modules/ethercat/execute/ec_mailbox.h"
#include "modules/ethercat/execute/ec_transport.h"

namespace ethercat {

// State words of the master.
inline constexpr std::uint32_t kWordInit = 0x100;
inline constexpr std::uint32_t kWordPreop = 0x200;
inline constexpr std::uint32_t kWordSafeop = 0x300;
inline constexpr std::uint32_t kWordOp = 0x400;
inline constexpr std::uint16_t kCursorIdle = 0xFFFF;

// 1, 2, 4 or 8 for a state word (the lower state during a transition); 0 for any other.
int ReportedState(std::uint32_t stateWord);
// Stores a request of 1, 2, 4 or 8 (the low 16 bits); ignores any other. Returns 1.
int RequestStateMasterExecute(EcMasterExecute& master, std::uint32_t state);
inline int GetStateMachineMasterExecute(const EcMasterExecute& master) {
  return ReportedState(master.stateWord);
}

// One master: its step each tick and the answers to its and its slaves' init commands.
// Owns the acyclic transport those travel on and the slaves' mailboxes. A mailbox slave's
// mailbox init commands run after its register init commands on INIT to PREOP (those set up
// the mailbox), before them on every other transition.
class EcStateMachine : public EcTransportClient {
 public:
  explicit EcStateMachine(EcClock& clock);

  EcTransport& Transport() { return transport_; }
  EcMailboxEngines& Mailboxes() { return mailboxes_; }
  // 0 when the master stands in the requested stable state with every slave ready, else 1.
  int Step(EcMasterExecute& master);

  void SlaveInitCmd(EcSlaveExecute& slave, int result, std::uint32_t tag,
                    const EcDatagramView* datagram) override;
  void SlaveMailbox(EcSlaveExecute& slave, int result, std::uint32_t tag,
                    const EcDatagramView* datagram) override {
    mailboxes_.Done(slave, result, tag, datagram);
  }
  void MailboxRead(EcMailboxExecute& mailbox) override { mailboxes_.Read(mailbox); }
  void MailboxStep(EcMailboxExecute& mailbox, std::uint32_t pass) override {
    mailboxes_.Step(mailbox, pass);
  }
  void MasterInitCmd(EcMasterExecute& master, int result, std::uint32_t tag,
                     const EcDatagramView* datagram) override;

 private:
  void RunMaster(EcMasterExecute& master);
  void SendMaster(EcMasterExecute& master);
  void DriveSlave(EcSlaveExecute& slave);
  void NextSlaveCommand(EcSlaveExecute& slave, std::uint16_t code);
  void SendSlave(EcSlaveExecute& slave, std::uint16_t code);
  void MailboxInitCmdsEnded(EcSlaveExecute& slave, std::uint16_t code);

  EcClock& clock_;
  EcTransport transport_;
  EcMailboxEngines mailboxes_;
  std::uint16_t runCode_ = 0;      // the master command run's transition code
  std::uint32_t runNextWord_ = 0;  // and the word it ends in
};

}  // namespace ethercat
