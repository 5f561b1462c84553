// Colouring a 100 000-line part program: the editor's ParseLine highlighter against a
// QSyntaxHighlighter of QRegularExpression rules for the same keywords, comments and
// numbers, each rehighlighting the same text; median over a few runs in the same run.
#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QTextDocument>
#include <QWidget>
#include <cstdio>
#include <string>

#include "hmibase/bench/bench_support.h"
#include "hmibase/super_edit.h"

namespace {

constexpr int kLines = 100000;
constexpr int kRuns = 5;

// Writable arrays, because the list takes char* and C++ does not let a string literal initialise
// one.
char kG00[] = "G00";
char kG01[] = "G01";
char kG02[] = "G02";
char kG03[] = "G03";
char kM03[] = "M03";
char* kKeywords[] = {kG00, kG01, kG02, kG03, kM03, nullptr};

QString Program() {
  QString text;
  for (int i = 0; i < kLines; ++i) {
    switch (i % 4) {
      case 0:
        text += QString("N%1 G01 X%2 Y%3 F1200 ; feed\n").arg(i).arg(i * 0.5).arg(i * 0.25);
        break;
      case 1:
        text += QString("N%1 G00 X0 Y0 Z5.5\n").arg(i);
        break;
      case 2:
        text += QString("N%1 G02 X10 Y10 I5 J0 ; arc\n").arg(i);
        break;
      default:
        text += QString("N%1 M03 S1500 0x1F\n").arg(i);
    }
  }
  return text;
}

// The rules run one after the other and a later setFormat replaces an earlier one, so the comment
// rule must stay last to win over keywords and numbers behind a semicolon.
class RegexHighlighter : public QSyntaxHighlighter {
 public:
  explicit RegexHighlighter(QTextDocument* document)
      : QSyntaxHighlighter(document),
        keyword_("\\b(G00|G01|G02|G03|M03)\\b"),
        number_("\\b(0x[0-9A-Fa-f]+|[0-9][0-9.eE+-]*)\\b"),
        comment_(";.*$") {}

 protected:
  void highlightBlock(const QString& text) override {
    for (auto it = keyword_.globalMatch(text); it.hasNext();) {
      const auto m = it.next();
      setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()),
                QColor(0, 0, 255));
    }
    for (auto it = number_.globalMatch(text); it.hasNext();) {
      const auto m = it.next();
      setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()),
                QColor(0, 0, 0));
    }
    // One match is enough, as the pattern runs from the first semicolon to the end of the line.
    const auto m = comment_.match(text);
    if (m.hasMatch())
      setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()),
                QColor(0, 128, 0));
  }

 private:
  QRegularExpression keyword_, number_, comment_;
};

}  // namespace

int main(int argc, char** argv) {
  tavix_bench::Offscreen();
  // Has to exist before the first widget is made.
  QApplication app(argc, argv);
  const QString text = Program();

  QWidget parent;
  CSuperEdit edit;
  edit.SetKeywordList(kKeywords);
  if (!edit.Crea({0, 0, 600, 400}, &parent, nullptr)) return 1;
  // Loaded before the clock starts, so that only the InvalidateLines calls are timed.
  edit.Buffer()->Document()->setPlainText(text);
  const double ours = tavix_bench::MedianNs(kRuns, [&] { edit.InvalidateLines(); });

  QTextDocument document;
  document.setPlainText(text);
  RegexHighlighter regex(&document);
  // rehighlight colours the whole document before it returns, so no event loop is needed for the
  // work to count.
  const double theirs = tavix_bench::MedianNs(kRuns, [&] { regex.rehighlight(); });

  std::printf("highlighting %d lines: %.1f ms (regular expressions %.1f ms)\n", kLines, ours / 1e6,
              theirs / 1e6);
  // Below 1 the editor is faster: 80 ms against 100 ms prints 0.80. A zero reference time prints 0
  // instead of dividing.
  std::printf("editor: %.0f vs %.0f ns = ratio %.2f (target at most 1.0)\n", ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
