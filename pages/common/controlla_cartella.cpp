#include "pages/common/controlla_cartella.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>

namespace {
constexpr uint32_t kNomi = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A rename's two halves are queued one after the other: a batch that ends between them waits
// this long for the second, so that one rename is one call.
constexpr int kSecondaMetaMs = 20;
}  // namespace

ControllaCartellaProgrammi::ControllaCartellaProgrammi(std::string cartellaHost,
                                                       std::function<void()> notifica)
    : cartella_(std::move(cartellaHost)), notifica_(std::move(notifica)) {
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inotify_ < 0 || stop_ < 0 || cartella_.empty() || !Osserva(cartella_)) return;
  OsservaSotto(cartella_);
  attivo_ = true;
  codice_ = kFermato;
  thread_ = std::thread([this] { Esegui(); });
  handle_ = thread_.native_handle();
  // Idle from its start: the watcher never takes time from the station's own threads.
  const sched_param parametro{};
  pthread_setschedparam(handle_, SCHED_IDLE, &parametro);
}

ControllaCartellaProgrammi::~ControllaCartellaProgrammi() {
  if (thread_.joinable()) {
    const uint64_t uno = 1;
    (void)!write(stop_, &uno, sizeof uno);
    thread_.join();
  }
  if (inotify_ >= 0) close(inotify_);
  if (stop_ >= 0) close(stop_);
}

int ControllaCartellaProgrammi::Politica() const {
  if (!attivo_) return -1;
  int politica = -1;
  sched_param parametro{};
  return pthread_getschedparam(handle_, &politica, &parametro) == 0 ? politica : -1;
}

bool ControllaCartellaProgrammi::Osserva(const std::string& cartella) {
  const int w = inotify_add_watch(inotify_, cartella.c_str(), kNomi | IN_ONLYDIR);
  if (w >= 0) cartelle_[w] = cartella;
  return w >= 0;
}

// Every folder below, however deep; one that cannot be read is passed over.
void ControllaCartellaProgrammi::OsservaSotto(const std::string& cartella) {
  namespace fs = std::filesystem;
  std::error_code errore;
  for (auto it = fs::recursive_directory_iterator(
           cartella, fs::directory_options::skip_permission_denied, errore);
       !errore && it != fs::recursive_directory_iterator(); it.increment(errore)) {
    if (it->is_directory(errore) && !it->is_symlink(errore)) Osserva(it->path().string());
  }
}

void ControllaCartellaProgrammi::Esegui() {
  pollfd attese[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    if (poll(attese, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (attese[1].revents != 0) return;
    lotto_.clear();
    bool cambiata = false;
    std::set<uint32_t> spostamenti;  // cookies of renames whose second half is still to come
    for (bool leggi = true; leggi;) {
      const ssize_t letti = read(inotify_, buffer, sizeof buffer);
      if (letti > 0) cambiata = LeggiLotto(buffer, letti, spostamenti) || cambiata;
      pollfd altro = {inotify_, POLLIN, 0};
      leggi = !spostamenti.empty() && poll(&altro, 1, kSecondaMetaMs) > 0;
    }
    if (cambiata && notifica_) notifica_();
  }
}

bool ControllaCartellaProgrammi::LeggiLotto(const char* buffer, ssize_t letti,
                                            std::set<uint32_t>& spostamenti) {
  bool cambiata = false;
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= letti;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    if (e->mask & IN_IGNORED) {
      cartelle_.erase(e->wd);  // a watched folder went
      continue;
    }
    // An overflowed queue lost changes: the list is read again all the same.
    if (!(e->mask & (kNomi | IN_Q_OVERFLOW))) continue;
    cambiata = true;
    if (e->len > 0) lotto_.emplace_back(e->name);
    if (e->mask & IN_MOVED_FROM) spostamenti.insert(e->cookie);
    if (e->mask & IN_MOVED_TO) spostamenti.erase(e->cookie);
    if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len > 0) {
      const auto c = cartelle_.find(e->wd);
      if (c == cartelle_.end()) continue;
      const std::string nuova = c->second + "/" + e->name;
      if (Osserva(nuova)) OsservaSotto(nuova);  // it may hold folders already
    }
  }
  return cambiata;
}
