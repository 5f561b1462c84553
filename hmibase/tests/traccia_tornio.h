#pragma once
// A writer of the lathe plotter's trace files for the tests (no component writes them): records
// of 32 doubles, 256 bytes each.
#include <array>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tavix::testing {

struct Traccia {
  std::vector<std::array<double, 32>> records;
  // One record: element index and value, the others 0.
  Traccia& Add(std::initializer_list<std::pair<int, double>> values) {
    std::array<double, 32> r{};
    for (const auto& [i, v] : values) r[static_cast<size_t>(i)] = v;
    records.push_back(r);
    return *this;
  }
  // extraBytes after the records make a short last record.
  void Write(const std::string& path, size_t extraBytes = 0) const {
    std::ofstream out(path, std::ios::binary);
    for (const auto& r : records) out.write(reinterpret_cast<const char*>(r.data()), 256);
    out << std::string(extraBytes, '\x01');
  }
};

}  // namespace tavix::testing
