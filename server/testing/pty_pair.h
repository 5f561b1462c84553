#pragma once
// A pseudo-terminal pair for the serial-port tests: the port under test opens the slave by
// its name, the test plays the peer on the master.
#include <pty.h>
#include <unistd.h>

#include <string>

namespace server_testing {

class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) slaveName_ = name;
  }
  ~PtyPair() {
    if (master_ >= 0) (void)close(master_);
    if (slave_ >= 0) (void)close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int Master() const { return master_; }
  const std::string& SlaveName() const { return slaveName_; }
  // Every byte written to the master in one write.
  bool Send(const std::string& bytes) const {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // The test's own slave descriptor closed: the port's is then the only one.
  void DropSlave() {
    (void)close(slave_);
    slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
};

}  // namespace server_testing
