#pragma once
// Text that comes from outside (the cloud's answers, the module's and the system's error messages)
// as a screen shows it: plain characters, never taken as formatting, on one paragraph of bounded
// length that can break anywhere it must. The log keeps the whole text; only screens shorten it.

#include <QString>

class QLabel;

namespace zvservices {

/// The longest outside text a screen shows, in characters, the ellipsis included.
inline constexpr int kZVScreenTextMaxLength = 200;

/// Outside text as plain text for a label, a message box or a table cell: an HTML page reduced
/// to its text, runs of white space (line breaks too) made one space, cut at
/// kZVScreenTextMaxLength with an ellipsis, and a break opportunity (a zero-width space) inside
/// every long unbroken run so that a word-wrapped label never widens for it.
QString ZVScreenText(const QString &outside);

/// ZVScreenText as a tool tip: tool tips take text that looks like HTML as HTML, so such text is
/// escaped (and shown wrapped); other text is the same as ZVScreenText.
QString ZVToolTipText(const QString &outside);

/// Makes label fit to show outside text: plain text, wrapped at the label's width, and no wider
/// than its layout gives it (a long line never widens the window).
void ZVPrepareOutsideTextLabel(QLabel *label);

}  // namespace zvservices
