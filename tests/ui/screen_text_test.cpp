// Outside text (the cloud's answers, error messages) as the screens show it: plain, bounded, and
// breakable anywhere it must be.
#include "tests/ui/UiTestSupport.h"

#include "zvservices/ui/ZVScreenText.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

using namespace zvservices;

namespace {

constexpr QChar kZeroWidthSpace(0x200B);

QString withoutBreaks(QString text) { return text.remove(kZeroWidthSpace); }

// The longest run of characters that gives no break opportunity.
qsizetype longestUnbrokenRun(const QString &text) {
    qsizetype longest = 0, run = 0;
    for (const QChar c : text) {
        run = c.isSpace() || c == kZeroWidthSpace ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

const QString kNginx502 =
    QStringLiteral("Error: Bad Gateway, <html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                   "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n");

TEST(ScreenText, OutsideTextBecomesBoundedPlainText) {
    struct Case {
        const char *name;
        QString outside;
        QString shown;  // with the break opportunities removed; empty: only the bounds are checked
    };
    const QString token(5000, QLatin1Char('x'));
    const QString words = QStringLiteral("word ").repeated(100);
    const std::vector<Case> cases{
        {"plain text stays", "Error: Internal Server Error, down", "Error: Internal Server Error, down"},
        {"an HTML page gives its text", kNginx502, "Error: Bad Gateway, 502 Bad Gateway nginx"},
        {"a pre line in a page", "Error: Bad Gateway, <html><body><pre>" + token + "</pre></body></html>", QString()},
        {"entities are characters", "<p>a &lt;b&gt; &amp; c</p>", "a <b> & c"},
        {"a lone angle bracket is no page", "expected <id> or 3 < 4", "expected <id> or 3 < 4"},
        {"line breaks and runs of spaces", "one\n\ntwo\r\n\tthree    four", "one two three four"},
        {"a long token", token, token.left(kZVScreenTextMaxLength - 1) + QChar(0x2026)},
        {"long text", words, words.left(kZVScreenTextMaxLength - 1).trimmed() + QChar(0x2026)},
        {"empty", QString(), QString()},
        {"only white space", " \n\t ", QString()},
        {"a run of characters outside the basic plane", "a" + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(100),
         QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString shown = ZVScreenText(c.outside);
        EXPECT_LE(withoutBreaks(shown).size(), kZVScreenTextMaxLength);
        EXPECT_LE(longestUnbrokenRun(shown), 30);
        EXPECT_FALSE(shown.contains(QLatin1Char('\n')));
        EXPECT_FALSE(shown.contains(QStringLiteral("<pre")));
        if (!c.shown.isEmpty() || c.outside.trimmed().isEmpty()) {
            EXPECT_EQ(withoutBreaks(shown), c.shown);
        }
    }
    // A character outside the basic plane is never cut in half.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(300);
    const QString cut = withoutBreaks(ZVScreenText(emoji));
    EXPECT_FALSE(cut.chopped(1).back().isHighSurrogate());
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
}

// A tool tip takes text that looks like HTML as HTML: such text comes escaped; other text is
// the plain text itself.
TEST(ScreenText, AToolTipNeverDrawsTheCloudsMarkup) {
    EXPECT_EQ(ZVToolTipText("Error: Bad Gateway"), "Error: Bad Gateway");
    EXPECT_EQ(ZVToolTipText(kNginx502), "Error: Bad Gateway, 502 Bad Gateway nginx");
    const QString escaped = ZVToolTipText("<pre>&lt;b&gt;bold&lt;/b&gt;</pre>");
    EXPECT_EQ(escaped, "<qt>&lt;b&gt;bold&lt;/b&gt;</qt>");
}

// A label made for outside text, in a window: however long its text, the window keeps its width.
TEST(ScreenText, ALabelForOutsideTextNeverWidensItsWindow) {
    for (const QString &outside :
         {kNginx502, QString(5000, QLatin1Char('x')),
          "Error: Bad Gateway, <html><body><pre>" + QString(5000, QLatin1Char('y')) + "</pre></body></html>"}) {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *label = new QLabel(&window);
        ZVPrepareOutsideTextLabel(label);
        label->setText(ZVScreenText(outside));
        layout->addWidget(label);
        window.resize(600, 400);
        window.show();
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_LT(window.sizeHint().width(), 2000);
        EXPECT_LT(window.minimumSizeHint().width(), 2000);
        EXPECT_LE(window.width(), 600);
    }
}

}  // namespace
