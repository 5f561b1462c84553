#pragma once
// Runs a call with the process's file-size limit at bytes (SIGXFSZ ignored), so a write past
// it fails even for root; the limit and the signal are restored after.
#include <signal.h>
#include <sys/resource.h>

#include <functional>

namespace server_testing {

inline bool WithFileSizeLimit(rlim_t bytes, const std::function<void()>& call) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit savedLimit{};
  ::getrlimit(RLIMIT_FSIZE, &savedLimit);
  rlimit small = savedLimit;
  small.rlim_cur = bytes;
  const bool limited = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  if (limited) call();
  ::setrlimit(RLIMIT_FSIZE, &savedLimit);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  return limited;
}

}  // namespace server_testing
