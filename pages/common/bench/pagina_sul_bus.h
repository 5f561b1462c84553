#pragma once
// What the page benchmarks on a private bus share: a scratch installation (drive C: in a
// temporary folder, with the user folder), the bus's server side answering with an object the
// benchmark makes, the client library's proxy to it, and the medians of rounds in turn. The
// private bus itself is started by main before any thread (its daemon is forked).
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/registry_store.h"
#include "server/bench/bus_server_side.h"

namespace bench_support {

class PaginaSulBus {
 public:
  // false with the reason when the bus's server side or the client does not come up.
  bool Start(com::bus::BusServer::Factory factory, std::string* error) {
    const std::filesystem::path root = Root();
    std::filesystem::create_directories(root / "c/VelomarchStation/Utente");
    std::ofstream(root / "registry.reg")
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\"c\"\r\n";
    registry_ = std::make_unique<win32::RegistryStore>((root / "registry.reg").string(),
                                                       [](const std::string&) {});
    win32::SetCurrentRegistry(registry_.get());
    try {
      server_.Start(std::move(factory));
      started_ = true;
    } catch (const sdbus::Error& e) {
      *error = e.getName() + ": " + e.getMessage();
      return false;
    }
    return BusServerSide::Connect(&client_, error);
  }
  ~PaginaSulBus() {
    client_.reset();
    if (started_) server_.Stop();
    win32::SetCurrentRegistry(nullptr);
  }
  std::filesystem::path Root() const { return scratch_.path().toStdString(); }
  com::bus::BusVelomarchProxy* Client() const { return client_.get(); }

 private:
  QTemporaryDir scratch_;
  std::unique_ptr<win32::RegistryStore> registry_;
  BusServerSide server_;
  bool started_ = false;
  std::shared_ptr<com::bus::BusVelomarchProxy> client_;
};

inline double MedianOf(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Microseconds per run of runs runs of run().
inline double MicrosPerRun(int runs, const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) run();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         runs;
}

}  // namespace bench_support
