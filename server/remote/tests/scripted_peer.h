#pragma once
// A scripted mail peer (a Python script of this folder) for one connection on 127.0.0.1 and
// a free port, which it prints first; its received lines logged; ended by its pid.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32/tests/fakes/temp_folder.h"

extern char** environ;

namespace server_testing {

// The peer for one connection, ended by its pid.
class ScriptedPeer {
 public:
  ScriptedPeer(const std::string& script, const std::string& scenario) {
    std::string json = folder_.Write("scenario.json", scenario);
    log_ = folder_.File("commands.log");
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = std::string(SERVER_TEST_DATA) + "/../../remote/tests/" + script;
    data_ = folder_.File("data.eml");
    const char* argv[] = {"/usr/bin/python3", path.c_str(),  json.c_str(),
                          log_.c_str(),       data_.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 20000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~ScriptedPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  std::string Commands() const { return ReadAll(log_); }
  // What an SMTP peer received after DATA, still dot-stuffed.
  std::string Data() const { return ReadAll(data_); }

 private:
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  win32::testing::TempFolder folder_;
  std::string log_;
  std::string data_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace server_testing
