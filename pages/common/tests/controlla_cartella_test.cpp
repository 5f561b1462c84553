// The folder watcher on a scratch folder: one call for each change of a name in the folder or
// below it, a folder made later watched too, none for a content write; a folder that cannot
// be watched starts no thread.
#include "pages/common/controlla_cartella.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Nomi = std::vector<std::string>;

class ControllaCartellaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string modello = (fs::temp_directory_path() / "controlla_XXXXXX").string();
    ASSERT_NE(mkdtemp(modello.data()), nullptr);
    radice_ = modello;
    fs::create_directories(radice_ / "sub" / "fondo");
  }
  void TearDown() override {
    watcher_.reset();
    fs::remove_all(radice_);
    fs::remove_all(radice_.string() + "_fuori");
  }
  void Avvia() {
    watcher_ = std::make_unique<ControllaCartellaProgrammi>(radice_.string(), [this] {
      const std::lock_guard<std::mutex> lock(m_);
      lotti_.push_back(self_.load()->Lotto());
      cv_.notify_all();
    });
    self_ = watcher_.get();
  }
  // The calls one step made that name any of its names: a new name at the top after it is the
  // mark whose call ends the step (the watcher reads the kernel's changes in order).
  int CalledBy(const Nomi& nomi, const std::function<void()>& passo) {
    {
      const std::lock_guard<std::mutex> lock(m_);
      lotti_.clear();
    }
    passo();
    const std::string segno = "segno" + std::to_string(segni_++);
    std::ofstream{radice_ / segno};
    std::unique_lock<std::mutex> lock(m_);
    const auto nomina = [](const Nomi& lotto, const std::string& nome) {
      return std::find(lotto.begin(), lotto.end(), nome) != lotto.end();
    };
    // A guard against a hang, never a speed.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return !lotti_.empty() && nomina(lotti_.back(), segno); }))
        << "the mark " << segno << " was not seen";
    return static_cast<int>(std::count_if(lotti_.begin(), lotti_.end(), [&](const Nomi& lotto) {
      return std::any_of(nomi.begin(), nomi.end(),
                         [&](const std::string& n) { return nomina(lotto, n); });
    }));
  }

  fs::path radice_;
  std::unique_ptr<ControllaCartellaProgrammi> watcher_;
  std::atomic<ControllaCartellaProgrammi*> self_{nullptr};  // no change comes before it is set
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Nomi> lotti_;
  int segni_ = 0;
};

TEST_F(ControllaCartellaTest, EachNameChangeBelowTheFolderCallsOnceAndAContentWriteNone) {
  Avvia();
  ASSERT_TRUE(watcher_->Attivo());
  EXPECT_EQ(watcher_->Politica(), SCHED_IDLE);
  const fs::path fondo = radice_ / "sub" / "fondo";
  EXPECT_EQ(CalledBy({"A.PRG"}, [&] { std::ofstream(fondo / "A.PRG") << "G0 X0"; }), 1);
  EXPECT_EQ(CalledBy({"A.PRG"},
                     [&] {
                       for (int i = 0; i < 20; ++i)
                         std::ofstream(fondo / "A.PRG", std::ios::app) << " X" << i;
                     }),
            0);
  EXPECT_EQ(CalledBy({"A.PRG", "B.PRG"}, [&] { fs::rename(fondo / "A.PRG", fondo / "B.PRG"); }), 1);
  EXPECT_EQ(CalledBy({"B.PRG"}, [&] { fs::remove(fondo / "B.PRG"); }), 1);
  // A folder made later, and one moved in with a folder inside: watched as they come.
  EXPECT_EQ(CalledBy({"nuova"}, [&] { fs::create_directory(radice_ / "nuova"); }), 1);
  EXPECT_EQ(CalledBy({"C.PRG"}, [&] { std::ofstream(radice_ / "nuova" / "C.PRG"); }), 1);
  const fs::path fuori = radice_.string() + "_fuori";
  fs::create_directories(fuori / "dentro");
  EXPECT_EQ(CalledBy({"spostata"}, [&] { fs::rename(fuori, radice_ / "spostata"); }), 1);
  EXPECT_EQ(CalledBy({"D.PRG"}, [&] { std::ofstream(radice_ / "spostata" / "dentro" / "D.PRG"); }),
            1);
  // Moved out of the tree: its first half alone, still one call.
  EXPECT_EQ(CalledBy({"C.PRG"}, [&] { fs::rename(radice_ / "nuova" / "C.PRG", fuori); }), 1);
  EXPECT_EQ(watcher_->CodiceUscita(), ControllaCartellaProgrammi::kFermato);
  // Stopped: joined, so no call can come after.
  watcher_.reset();
}

TEST_F(ControllaCartellaTest, AFolderThatCannotBeWatchedStartsNoThread) {
  int chiamate = 0;
  for (const std::string& cartella : {(radice_ / "manca").string(), std::string()}) {
    const ControllaCartellaProgrammi watcher(cartella, [&] { ++chiamate; });
    EXPECT_FALSE(watcher.Attivo()) << cartella;
    EXPECT_EQ(watcher.CodiceUscita(), ControllaCartellaProgrammi::kNonOsservabile);
    EXPECT_EQ(watcher.Politica(), -1);
  }
  EXPECT_EQ(chiamate, 0);
}

}  // namespace
