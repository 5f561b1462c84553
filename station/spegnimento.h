#pragma once
// Switching the machine off at exit when the global data asks for it: logind's PowerOff on
// the system bus. Tests give a recorder; the real one is never run by a test.
#include <memory>
#include <string>

class Spegnimento {
 public:
  virtual ~Spegnimento() = default;
  // true when the request was accepted.
  virtual bool Spegni() = 0;
};

// org.freedesktop.login1.Manager.PowerOff(false).
std::unique_ptr<Spegnimento> SpegnimentoLogind();
