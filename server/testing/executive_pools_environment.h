#pragma once
// The executive's pools and start-up lists for a test, with the layer hooks the start-up
// installs (process/layer_hooks.h): created as the global set-up does, deleted at the end as
// teardown does. Checks on the way out that every block the pools allocated has gone back.
#include <cstdint>

#include "server/records/command_lists.h"
#include "server/records/record_pools.h"

namespace server_testing {

class ExecutivePoolsEnvironment {
 public:
  ExecutivePoolsEnvironment();
  ~ExecutivePoolsEnvironment();
  ExecutivePoolsEnvironment(const ExecutivePoolsEnvironment&) = delete;
  ExecutivePoolsEnvironment& operator=(const ExecutivePoolsEnvironment&) = delete;

  // Deletes the pools now (the destructor then does nothing more).
  void Teardown();
  // Blocks allocated since the environment was built and not yet released.
  int64_t BlocksSinceStart() const;

 private:
  int64_t blocksAtStart_ = 0;
  bool torn_ = false;
};

}  // namespace server_testing
