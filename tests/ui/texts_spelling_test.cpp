// The texts the program shows (those it translates) carry none of the misspellings once found in
// them; the words otherwise stay as they are, and so do the log lines.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace {

// The texts the program shows: every string literal given to tr() or translate() in the sources
// of the program and its helper, comments left out. Log lines keep the words they were given.
QStringList programTexts(QStringList *files) {
    const QString root = QStringLiteral(QT_TESTCASE_SOURCEDIR "/../..");
    const QRegularExpression comment(QStringLiteral("//[^\\n]*"));
    const QRegularExpression call(QStringLiteral("\\b(?:tr|translate)\\("));
    const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    QStringList texts;
    for (const char *folder : {"zvservices", "zvserviceshelper"}) {
        QDirIterator it(root + "/" + folder, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            *files << file.fileName();
            const QString source = QString::fromUtf8(file.readAll()).remove(comment);
            for (auto calls = call.globalMatch(source); calls.hasNext();) {
                // The call's arguments: up to its closing parenthesis, literals skipped whole.
                qsizetype i = calls.next().capturedEnd();
                int depth = 1;
                while (i < source.size() && depth > 0) {
                    const QChar c = source[i];
                    if (c == QLatin1Char('"')) {
                        const QRegularExpressionMatch m = literal.match(source, i);
                        if (!m.hasMatch() || m.capturedStart() != i)
                            break;
                        texts << m.captured(1);
                        i = m.capturedEnd();
                        continue;
                    }
                    depth += c == QLatin1Char('(') ? 1 : c == QLatin1Char(')') ? -1 : 0;
                    ++i;
                }
            }
        }
    }
    return texts;
}

TEST(ProgramTexts, CarryNoKnownMisspelling) {
    QStringList files;
    const QStringList texts = programTexts(&files);
    ASSERT_GT(files.size(), 100) << "the sources were not found";
    ASSERT_GT(texts.size(), 100) << "the translated texts were not found";
    const char *misspellings[] = {"occured", "feth", "greather", "firware", "firwmare", "zorvaling", "it's original"};
    for (const char *word : misspellings) {
        const QRegularExpression pattern(
            QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(QString::fromLatin1(word))),
            QRegularExpression::CaseInsensitiveOption);
        for (const QString &text : texts)
            EXPECT_FALSE(pattern.match(text).hasMatch()) << word << " in \"" << text.toStdString() << "\"";
    }
}

}  // namespace
