#pragma once
// tshark as the wire tests' independent oracle: what it prints for a dump, given its
// arguments ("(tshark did not run)" when it could not be started).
#include <cstdio>
#include <memory>
#include <string>

namespace sim::ethercat::testing {

inline std::string Tshark(const std::string& arguments) {
  const std::string command = "tshark " + arguments + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return "(tshark did not run)";
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe.get())) out += chunk;
  return out;
}

}  // namespace sim::ethercat::testing
