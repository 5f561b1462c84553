#pragma once
// Pages for the tests and the mouse as the tests move it.
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hmibase/pagina.h"
#include "hmibase/tasto.h"

namespace tavix::testing {

// Polls until done or the deadline (generous: a loaded machine only makes it slower).
inline bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A page with as many keys as captions, recording its key events.
class RecordingPage : public CPagina {
 public:
  RecordingPage(CDatiGlobali* dati, const char* modulo, std::vector<CString> captions,
                int bitmap = -1)
      : CPagina(dati, modulo), captions_(std::move(captions)), bitmap_(bitmap) {}

  using CPagina::AbilitaTasto;
  using CPagina::SetTastoColoreF;
  using CPagina::SetTastoColoreSfondo;
  using CPagina::SetTastoColoreTesto;
  using CPagina::SetTastoStringa;
  using CPagina::SetToolTipTasto;
  using CPagina::SKBistableDOWN;
  using CPagina::SKBistableUP;

  std::vector<std::string> events;
  HINSTANCE resourcesAtCreate = nullptr;

 protected:
  bool OnCreate() override {
    if (!CPagina::OnCreate()) return false;
    resourcesAtCreate = mfc::AfxGetResourceHandle();
    CreaTasti(captions_, bitmap_);
    return true;
  }
  void OnTasto(int key) override { events.push_back("OnTasto(" + std::to_string(key) + ")"); }
  bool OnTastoGiu(int key) override {
    events.push_back("OnTastoGiu(" + std::to_string(key) + ")");
    return true;
  }
  bool OnTastoSu(int key) override {
    events.push_back("OnTastoSu(" + std::to_string(key) + ")");
    return true;
  }

 private:
  std::vector<CString> captions_;
  int bitmap_;
};

// One of the library's own page classes: its form comes from the library's resources.
class LibraryPage : public RecordingPage {
 public:
  LibraryPage(CDatiGlobali* dati, const char* modulo) : RecordingPage(dati, modulo, {"A"}) {
    m_bPaginaLibreria = true;
  }
};

inline void Mouse(QWidget* widget, QEvent::Type type, QPoint at) {
  const Qt::MouseButtons buttons =
      type == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::NoButton;
  QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)), Qt::LeftButton, buttons,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

inline void Click(QWidget* widget, QPoint at) {
  Mouse(widget, QEvent::MouseButtonPress, at);
  Mouse(widget, QEvent::MouseButtonRelease, at);
}

// Clicks key until read() gives one value before and after the click, so that what the click
// showed is that value (an axis that the servo still settles moves across a click); the value
// at rest, nullopt when it never rests within attempts.
inline std::optional<double> ClickAtRest(QWidget* key, const std::function<double()>& read,
                                         int attempts = 600) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const double before = read();
    Click(key, QPoint(20, 20));
    const double after = read();
    if (before == after) return after;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// TestPage's key 2 clicked with X at rest: what its label 1100 shows, and the text it should
// show for the position read() gives; nullopt when X never rests or there is no label. The
// servo holds a standing axis within a count, so X can stand a count off for the page's own
// read between two equal ones: such a click (its label one count off the reads) is made
// again, and the last one is returned when none of attempts shows the reads' value. Any other
// difference is returned at once: a label a click behind must not pass on a later click.
inline std::optional<std::pair<std::string, std::string>> ShownXAtRest(
    CPagina* page, const std::function<double()>& read, int attempts = 600) {
  auto* label = dynamic_cast<QLabel*>(page->DammiDlgItem(1100));
  if (label == nullptr) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> shown;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (const std::optional<double> rest = ClickAtRest(page->Tasto(1), read, 1)) {
      CString expected;
      expected.Format("X %.3lf", *rest);
      shown = std::pair{label->text().toStdString(), std::string(expected.Str())};
      if (shown->first == shown->second) return shown;
      double shownX = 0.0;
      if (std::sscanf(shown->first.c_str(), "X %lf", &shownX) != 1 ||
          std::abs(shownX - *rest) > 0.0016) {
        return shown;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return shown;
}

// The first descendant of parent of class T (classes of the library, which a plug-in's
// page places in its form).
template <class T>
T* FindChild(QWidget* parent) {
  for (QWidget* child : parent->findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<T*>(child)) return found;
  }
  return nullptr;
}

// The pixels of a widget as it paints itself.
inline QImage Grab(QWidget* widget) {
  return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline int CountColour(const QImage& image, QRgb colour, QRect area = QRect()) {
  if (area.isNull()) area = image.rect();
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) ++n;
  return n;
}

// Rows of area holding the colour.
inline std::vector<int> RowsWith(const QImage& image, QRgb colour, QRect area) {
  std::vector<int> rows;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    if (CountColour(image, colour, QRect(area.left(), y, area.width(), 1)) > 0) rows.push_back(y);
  }
  return rows;
}

}  // namespace tavix::testing
