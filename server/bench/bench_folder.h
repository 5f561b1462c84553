#pragma once
// The scratch machine folder of a benchmark: a fresh folder under /tmp whose registry maps
// drive C: to it, with files of the sample machine copied in, removed again at the end.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench_support {

// Makes the folder from a mkdtemp pattern and writes its registry.reg; empty when it fails.
inline std::string MakeBenchFolder(char* pattern) {
  if (::mkdtemp(pattern) == nullptr) return {};
  const std::string dir = pattern;
  std::ofstream(dir + "/registry.reg", std::ios::binary)
      << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\".\"\r\n";
  return dir;
}

// A file of the sample machine folder (machineDir) copied into dir under its own name.
inline void CopyMachineFile(const char* machineDir, const std::string& dir, const char* name) {
  std::ifstream from(std::string(machineDir) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << from.rdbuf();
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes.str();
}

// The named files and the registry removed, then the folder.
inline void RemoveBenchFolder(const std::string& dir, const std::vector<const char*>& files) {
  for (const char* file : files) std::remove((dir + "/" + file).c_str());
  std::remove((dir + "/registry.reg").c_str());
  ::rmdir(dir.c_str());
}

inline double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
}

}  // namespace bench_support
