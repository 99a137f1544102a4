// The texts the program shows or logs (its string literals) carry none of the misspellings once
// found in them; the words otherwise stay as they are.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace {

// The texts of every source file of the program and its helper, comments left out.
QStringList programTexts(QStringList *files) {
    const QString root = QStringLiteral(QT_TESTCASE_SOURCEDIR "/../..");
    const QRegularExpression comment(QStringLiteral("//[^\\n]*"));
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
            for (auto match = literal.globalMatch(source); match.hasNext();)
                texts << match.next().captured(1);
        }
    }
    return texts;
}

TEST(ProgramTexts, CarryNoKnownMisspelling) {
    QStringList files;
    const QStringList texts = programTexts(&files);
    ASSERT_GT(files.size(), 100) << "the sources were not found";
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
