// The cursor's reading of a line in the read-out band.
#include "chart/draw.h"
#include "chart/line.h"

namespace diagrex {

void CDraw::ShowCursorText(double x, const CLine& line) {
  if (dc_ == nullptr) return;
  // Called ahead of the empty-format and width checks, so it runs even when no new reading gets
  // written.
  HideCursorText();
  const std::string& format = line.GetCursorFormatText();
  if (format.empty()) return;
  // The font has to be selected before GetTextExtent, because the measured width depends on it.
  SelFont(fontSize_, fontName_.c_str(), fontBold_);
  const double y = line.GetYFromX(x);
  const int decimals = line.GetDecimals() < 0 ? cursorDecimalsY_ : line.GetDecimals();
  unsigned long user = 0;
  const LabelFunction own = line.GetLabelFunction(&user);
  std::string yText;
  if (own != nullptr) {
    // The callback is told 32 and byte 31 is then forced to zero, so the text has at most 31
    // characters even if the callback left it unterminated.
    char text[33] = {};
    own(text, 32, y, decimals, user);
    text[31] = '\0';
    yText = text;
  } else {
    yText = CallLabelFunctionY(y, decimals, 32);
  }
  const CursorReadout readout =
      ComposeCursorReadout(format, CallLabelFunctionX(x, cursorDecimalsX_, 32), yText);
  const std::string whole = readout.Whole();
  mfc::CRect band;
  GetCursorTextRect(band);
  const int width = dc_->GetTextExtent(whole).width();
  if (width > band.Width()) return;
  const int half = (band.Width() - width) / 2;
  dc_->MoveTo(half < 0 ? band.left : band.left + half, band.bottom);
  // With TA_UPDATECP, TextOut ignores its coordinates, draws at the current position set by MoveTo
  // and advances it, so the pieces below join up without being measured one by one.
  const unsigned keptAlign = dc_->SetTextAlign(mfc::TA_BOTTOM | mfc::TA_UPDATECP);
  const bool keptMode = dc_->SetBkTransparent(true);
  const COLORREF keptColour = dc_->SetTextColor(ColorOrBlack(cursorTextColor_));
  if (cursorTextColor_ != cursorNumberColor_ && readout.placeholders > 0) {
    // There is one more word than values: two placeholders write words 0, 1 and 2 with values 0
    // and 1 between them, and the break stops before values[2].
    for (int k = 0; k <= readout.placeholders; ++k) {
      dc_->SetTextColor(ColorOrBlack(cursorTextColor_));
      dc_->TextOut(0, 0, readout.words[k]);
      if (k == readout.placeholders) break;
      dc_->SetTextColor(ColorOrBlack(cursorNumberColor_));
      dc_->TextOut(0, 0, readout.values[k]);
    }
  } else {
    dc_->TextOut(0, 0, whole);
  }
  dc_->SetTextColor(keptColour);
  dc_->SetBkTransparent(keptMode);
  dc_->SetTextAlign(keptAlign);
}

}  // namespace diagrex
