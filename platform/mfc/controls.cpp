/*
 * Gives Qt widgets the control ids, style words and dialog units of Windows forms, and two base
 * classes whose painting is done by virtuals. Ids and styles are dynamic properties of the widget,
 * so they live and die with it and need no table.
 */
#include "platform/mfc/controls.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

namespace mfc {
namespace {
constexpr const char* kIdProperty = "mfcControlId";
constexpr const char* kStyleProperty = "mfcStyle";
}  // namespace

unsigned long GetWindowStyle(const QWidget* widget) {
  if (widget == nullptr) return 0;
  const QVariant style = widget->property(kStyleProperty);
  return style.isValid() ? style.value<qulonglong>() : 0;
}

void SetWindowStyle(QWidget* widget, unsigned long style) {
  if (widget) widget->setProperty(kStyleProperty, QVariant::fromValue<qulonglong>(style));
}

bool EnumChildWindows(QWidget* parent, EnumChildProc proc, intptr_t param) {
  // Nothing to enumerate counts as a finished enumeration, not a stopped one.
  if (parent == nullptr || proc == nullptr) return true;
  // The list is taken before the first call: a child that proc adds is not visited, and proc must
  // not delete one still to come.
  for (QWidget* child : parent->findChildren<QWidget*>())
    if (!proc(child, param)) return false;
  return true;
}

void SetDlgCtrlID(QWidget* widget, int id) {
  if (widget) widget->setProperty(kIdProperty, id);
}

int GetDlgCtrlID(const QWidget* widget) {
  if (widget == nullptr) return 0;
  const QVariant id = widget->property(kIdProperty);
  return id.isValid() ? id.toInt() : 0;
}

QWidget* GetDlgItem(const QWidget* parent, int id) {
  if (parent == nullptr) return nullptr;
  // Direct children only, so an equal id inside a nested page is not picked up.
  for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (GetDlgCtrlID(child) == id) return child;
  }
  return nullptr;
}

QRect DluRect(int x, int y, int width, int height) {
  // Position and size are scaled alike: (4, 8, 40, 16) becomes (6, 13, 60, 26).
  return QRect(DluToPixelsX(x), DluToPixelsY(y), DluToPixelsX(width), DluToPixelsY(height));
}

OwnerDrawButton::OwnerDrawButton(QWidget* parent) : QAbstractButton(parent) {
  // The lambda calls the virtual at click time, so a derived class's override is reached.
  connect(this, &QAbstractButton::clicked, this, [this] { OnClicked(); });
}

void OwnerDrawButton::SetState(bool pushed) { setDown(pushed); }

void OwnerDrawButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  DrawItemState state;
  state.rect = CRect{0, 0, width(), height()};
  state.selected = isDown();
  state.disabled = !isEnabled();
  state.focus = hasFocus();
  DrawItem(painter, state);
}

void OwnerDrawButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) OnLButtonDown(event->position().toPoint());
  QAbstractButton::mousePressEvent(event);
}

void OwnerDrawButton::mouseReleaseEvent(QMouseEvent* event) {
  // Must come before the base call, which emits clicked and so runs OnClicked.
  if (event->button() == Qt::LeftButton) OnLButtonUp(event->position().toPoint());
  QAbstractButton::mouseReleaseEvent(event);
}

CustomDrawSlider::CustomDrawSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

CRect CustomDrawSlider::ChannelRect() const {
  QStyleOptionSlider option;
  initStyleOption(&option);
  return CRect::FromQRect(
      style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this));
}

CRect CustomDrawSlider::ThumbRect() const {
  QStyleOptionSlider option;
  initStyleOption(&option);
  return CRect::FromQRect(
      style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this));
}

void CustomDrawSlider::paintEvent(QPaintEvent*) {
  MemDC dc;
  // Without a bitmap nothing is drawn and AfterDraw is not called.
  if (!dc.Create(width(), height())) return;
  {
    // Tick marks and background by the style; channel and thumb by the owner.
    QPainter p(&dc.Image());
    QStyleOptionSlider option;
    initStyleOption(&option);
    p.fillRect(rect(), palette().window());
    // Leaves groove and handle out, or the style's own would show beneath the owner's. The painter
    // ends with this block because Qt allows one active painter per device.
    option.subControls = QStyle::SC_SliderTickmarks;
    style()->drawComplexControl(QStyle::CC_Slider, &option, &p, this);
  }
  DrawChannel(dc, ChannelRect());
  DrawThumb(dc, ThumbRect(), ThumbSelected());
  QPainter screen(this);
  dc.BitBlt(screen, 0, 0);
  // The screen painter is still open here, so an override cannot begin another on this widget.
  AfterDraw();
}

}  // namespace mfc
