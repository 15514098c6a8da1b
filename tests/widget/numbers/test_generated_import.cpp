// A file written by the generator window imports with one counted line and
// one entry per line that the window reported as written.
#include "qelkit.h"

#include "runtime/dialogs.h"
#include "runtime/gbk.h"
#include "textfile/numberfile.h"
#include "textfile/numberlist.h"

#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace orlavo;

TEST(GeneratedImport, CountAndEntriesMatchTheLinesWritten)
{
    // The rows cover a large range (0 to 99999, 100000 lines), a negative start with Chinese text
    // and outer spaces, and an empty range.
    const struct {
        const char16_t *front, *start, *end, *rear;
    } rows[] = {
        {u"138", u"0", u"99999", u""},
        {u" 号码", u"-150", u"250", u"转8 "},
        {u"7", u"5", u"4", u""},
    };
    QTemporaryDir dir;
    ScriptedDialogs d;
    ScopedDialogs scope(&d);
    TqelForm form;
    for (const auto &r : rows) {
        // The same name for each row, so a run that failed to replace the older file would give
        // too many lines.
        const QString path = dir.filePath(QStringLiteral("list.txt"));
        const QString front = QString::fromUtf16(r.front), rear = QString::fromUtf16(r.rear);
        const qint32 first = QString::fromUtf16(r.start).toInt();
        const qint32 last = QString::fromUtf16(r.end).toInt();
        form.findChild<QLineEdit *>(QStringLiteral("Edit1"))->setText(front);
        form.findChild<QLineEdit *>(QStringLiteral("Edit2"))->setText(QString::fromUtf16(r.start));
        form.findChild<QLineEdit *>(QStringLiteral("Edit3"))->setText(QString::fromUtf16(r.end));
        form.findChild<QLineEdit *>(QStringLiteral("Edit4"))->setText(rear);
        QLabel *label2 = form.findChild<QLabel *>(QStringLiteral("Label2"));
        // An empty range leaves Label2 untouched; starting from "0" makes that row read as none
        // written.
        label2->setText(QStringLiteral("0"));
        d.fileAnswers.push_back(path);
        form.findChild<QToolButton *>(QStringLiteral("SpeedButton1"))->click();
        ASSERT_TRUE(d.exceptions().isEmpty()) << d.exceptions().join(u'\n').toStdString();

        const qint32 written = label2->text().toInt();
        // Both ends count: -150 to 250 gives 250 + 150 + 1 = 401.
        EXPECT_EQ(written, last < first ? 0 : last - first + 1);
        // No count can be -1, so a match proves that countLines set it.
        qint32 totalCount = -1;
        countLines(path, totalCount);
        EXPECT_EQ(totalCount, written);
        NumberList list;
        list.loadFromFile(path);
        ASSERT_EQ(list.count(), written);
        for (qint32 i = 0; i < written; ++i) {
            const QString expected = front + QString::number(first + i) + rear;
            // Entries are GBK bytes with their spaces kept, such as " 号码-150转8 ".
            ASSERT_EQ(list.at(i), toGbk(expected)) << i;
        }
    }
}
