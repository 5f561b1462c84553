#pragma once
// The program folder watcher of the pages that list a folder: one thread sleeps in poll on an
// inotify descriptor watching the folder and every folder below it for names made, removed or
// renamed, and on an eventfd that stops it; each batch of such changes the kernel hands over
// calls the page's callback once, from that thread (the page posts itself a message there); a
// rename's two halves make one batch. Writing into a file changes no name and calls nothing.
//
// The watches are made in the constructor, so a change made once it has returned is seen; a
// folder made later is watched as soon as its creation is read. The thread runs at the idle
// scheduling class and is stopped and joined by the destructor: no call comes after it.
#include <pthread.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

class ControllaCartellaProgrammi {
 public:
  static constexpr int kFermato = 0;         // stopped by the page
  static constexpr int kNonOsservabile = 1;  // the folder cannot be watched: no thread

  ControllaCartellaProgrammi(std::string cartellaHost, std::function<void()> notifica);
  ~ControllaCartellaProgrammi();
  ControllaCartellaProgrammi(const ControllaCartellaProgrammi&) = delete;
  ControllaCartellaProgrammi& operator=(const ControllaCartellaProgrammi&) = delete;

  // False when the folder could not be watched (the exit code is then kNonOsservabile).
  bool Attivo() const { return attivo_; }
  int CodiceUscita() const { return codice_; }
  // The watcher thread's scheduling policy (SCHED_IDLE), -1 without a thread.
  int Politica() const;
  // The names of the batch being notified, for the callback alone (it runs on the thread that
  // fills them).
  const std::vector<std::string>& Lotto() const { return lotto_; }

 private:
  void Esegui();
  bool Osserva(const std::string& cartella);
  void OsservaSotto(const std::string& cartella);
  bool LeggiLotto(const char* buffer, ssize_t letti, std::set<uint32_t>& spostamenti);

  std::string cartella_;
  std::function<void()> notifica_;
  std::map<int, std::string>
      cartelle_;  // watch descriptor -> its folder; the thread's once it runs
  std::vector<std::string> lotto_;
  int inotify_ = -1;
  int stop_ = -1;
  bool attivo_ = false;
  int codice_ = kNonOsservabile;
  std::thread thread_;
  pthread_t handle_{};  // thread_'s, for its scheduling policy
};
