#include "zvservices/ui/ZVScreenText.h"

#include <QLabel>
#include <QTextDocumentFragment>

namespace zvservices {

namespace {

// An unbroken run longer than this gets a break opportunity after every this many characters.
constexpr int kLongestUnbrokenRun = 30;
constexpr QChar kZeroWidthSpace(0x200B);
constexpr QChar kEllipsis(0x2026);

// Text that holds a known HTML tag, opening or closing, or a doctype: taken as an HTML page. (Qt
// reads only the first line; a page from the cloud comes after the reason's words.)
bool looksLikeHtml(const QString &text) {
    for (qsizetype open = text.indexOf(QLatin1Char('<')); open >= 0; open = text.indexOf(QLatin1Char('<'), open + 1)) {
        qsizetype at = open + 1;
        if (at < text.size() && (text[at] == QLatin1Char('/') || text[at] == QLatin1Char('!')))
            ++at;
        const qsizetype nameStart = at;
        while (at < text.size() && at - nameStart < 16 && text[at].isLetterOrNumber())
            ++at;
        const QString name = text.mid(nameStart, at - nameStart);
        if (name.isEmpty() || at == text.size())
            continue;
        if (name.compare(QLatin1String("doctype"), Qt::CaseInsensitive) == 0)
            return true;
        const QChar after = text[at];
        if ((after.isSpace() || after == QLatin1Char('>') || after == QLatin1Char('/')) &&
            Qt::mightBeRichText(QStringLiteral("<%1>").arg(name)))
            return true;
    }
    return false;
}

}  // namespace

QString ZVScreenText(const QString &outside) {
    QString text = looksLikeHtml(outside) ? QTextDocumentFragment::fromHtml(outside).toPlainText() : outside;
    // Break opportunities already in the text count as white space.
    text.replace(kZeroWidthSpace, QLatin1Char(' '));
    text = text.simplified();
    if (text.size() > kZVScreenTextMaxLength) {
        text.truncate(kZVScreenTextMaxLength - 1);
        // A surrogate pair is never cut in half.
        if (text.back().isHighSurrogate())
            text.chop(1);
        text = text.trimmed() + kEllipsis;
    }
    QString shown;
    shown.reserve(text.size() + text.size() / kLongestUnbrokenRun);
    int run = 0;
    for (const QChar c : text) {
        if (c.isSpace()) {
            run = 0;
        } else if ((run >= kLongestUnbrokenRun && !c.isLowSurrogate()) ||
                   (run >= kLongestUnbrokenRun - 1 && c.isHighSurrogate())) {  // a pair stays whole
            shown += kZeroWidthSpace;
            run = 0;
        }
        if (!c.isSpace())
            ++run;
        shown += c;
    }
    return shown;
}

QString ZVToolTipText(const QString &outside) {
    const QString text = ZVScreenText(outside);
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<qt>%1</qt>").arg(text.toHtmlEscaped());
}

void ZVPrepareOutsideTextLabel(QLabel *label) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QSizePolicy policy = label->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    label->setSizePolicy(policy);
}

}  // namespace zvservices
