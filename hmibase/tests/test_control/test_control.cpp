// TestControl, the control plug-in of the page tests: keys 1, 2 and 5 configured, a press
// answered by a new caption on the key and a text on the message line. Every call is kept
// in the widget's "calls" property for the tests. Built a second time without a member
// table (TestControlNoTable).
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>
#include <iterator>

#include "hmibase/controllo_plugin.h"

namespace {

enum : int {
  kButtonPressed = 11,
  kConfigButton = 12,
  kChangeStatus = 13,
  kChangeButton = 21,
  kWriteMessage = 22
};

constexpr MembroControllo kMembri[] = {
    {"ButtonPressed", kButtonPressed}, {"ConfigButton", kConfigButton},
    {"ChangeStatus", kChangeStatus},   {"changebutton", 99},  // names match exactly
    {"ChangeButton", kChangeButton},   {"WriteMessage", kWriteMessage}};

#ifdef TEST_CONTROL_NO_TABLE
constexpr bool kSenzaTabella = true;
#else
constexpr bool kSenzaTabella = false;
#endif

constexpr long Rgb(int r, int g, int b) { return r | (g << 8) | (b << 16); }

class TestControl : public IControlloPlugin {
 public:
  explicit TestControl(QWidget* parent) : widget_(new QLabel("TestControl", parent)) {
    widget_->setObjectName("TestControl");
  }
  QWidget* Finestra() override { return widget_; }
  const MembroControllo* Membri(size_t* numero) const override {
    if (kSenzaTabella) {
      *numero = 0;
      return nullptr;
    }
    *numero = std::size(kMembri);
    return kMembri;
  }
  bool Invoca(int id, ArgomentiControllo& a) override {
    Record(QString("%1(%2)").arg(id).arg(a.nTasto));
    switch (id) {
      case kConfigButton:
        if (a.nTasto != 1 && a.nTasto != 2 && a.nTasto != 5) return false;
        a.strTesto = a.nTasto == 1 ? "Uno" : a.nTasto == 2 ? "Due" : "Cinque";
        a.lColoreTesto = Rgb(0, 0, 255);
        a.lColoreF = Rgb(255, 0, 0);
        // Key 1 on the button face, a system colour.
        a.lColoreSfondo = a.nTasto == 1 ? -2147483633L : Rgb(0, 128, 0);
        return true;
      case kButtonPressed: {
        if (!evento_) return true;
        ArgomentiControllo tasto;
        tasto.nTasto = a.nTasto;
        tasto.strTesto = "Premuto";
        tasto.lColoreTesto = Rgb(255, 255, 255);
        tasto.lColoreF = Rgb(0, 0, 0);
        tasto.lColoreSfondo = Rgb(128, 0, 0);
        evento_(kChangeButton, tasto);
        ArgomentiControllo messaggio;
        messaggio.strTesto = "Tasto premuto";
        messaggio.lColoreTesto = Rgb(255, 255, 0);
        messaggio.lColoreSfondo = Rgb(0, 0, 128);
        messaggio.lLampeggio = 0;
        evento_(kWriteMessage, messaggio);
        ArgomentiControllo ignoto;
        evento_(77, ignoto);  // an event of no member
        return true;
      }
      case kChangeStatus:
        return true;
      default:
        return false;
    }
  }
  void Avvisa(Evento evento) override { evento_ = std::move(evento); }

 private:
  void Record(const QString& call) {
    QStringList calls = widget_->property("calls").toStringList();
    calls << call;
    widget_->setProperty("calls", calls);
  }
  QLabel* widget_;
  Evento evento_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IControlloPlugin* CreaControllo(QWidget* parent) {
  return new TestControl(parent);
}
