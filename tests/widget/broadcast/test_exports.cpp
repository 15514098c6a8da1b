/*
 * Checks the two export buttons by the exact bytes they write, during a broadcast and after one. A
 * helper scripts the answer to the save dialog, clicks the button and reads the file back. The
 * tests cover the order and the raw form of the exported numbers, reading an export back in as a
 * new list, the case with nothing to export, and a target that cannot be written.
 */
#include "broadcast_fixture.h"

#include <QFileInfo>

using namespace orlavo;
using namespace orlavo::test;
using emu::FarEnd;
using emu::Scenario;

namespace {

class Exports : public BroadcastFixture {
protected:
    // Exports through the save dialog to a fresh file; its bytes, or nullopt when none was written.
    std::optional<QByteArray> exportWith(QAbstractButton *button, const QString &name)
    {
        const QString path = dir.filePath(name);
        // The answer has to be queued before the click, which shows the dialog and returns only
        // after it has been answered.
        dialogs.fileAnswers.push_back(path);
        button->click();
        // If no save dialog came up, the answer is still queued and would go to the next dialog of
        // the test.
        dialogs.fileAnswers.clear();
        // Whether a file was written is judged by its existence, so each call needs a name not
        // used before in the same test.
        if (!QFileInfo::exists(path))
            return std::nullopt;
        return readFile(path);
    }
};

TEST_F(Exports, MidBroadcastBothListsInDialOrderAsTheyStandInTheFile)
{
    // The first three numbers are dialed, ending as a row with a key, a busy call and a row
    // without keys. The last two stay undialed and carry blanks, a tab and non-ASCII bytes to test
    // the raw export.
    start(Scenario()
              .on("111", FarEnd::answerWithoutRingback().key(50, '5'))
              .on("222", FarEnd::busy())
              .otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n222\r\n 333 \r\n  444\t\r\n\xb5\xe7" "555\r\n");
    clickStart();
    ASSERT_TRUE(rowThenPause(1));
    ASSERT_TRUE(waitFor([&] { return form->Timer2->isActive(); })); // 222 busy
    ASSERT_TRUE(firePause());
    ASSERT_TRUE(waitFor([&] { return rows() == 2 && form->Timer2->isActive(); }));
    ASSERT_FALSE(idle());

    const auto feedback = exportWith(form->ui()->SpeedButton4, QStringLiteral("feedback.txt"));
    ASSERT_TRUE(feedback);
    // 111 is left out because it has a key. 333 appears without the blanks it has in the list.
    EXPECT_EQ(*feedback, QByteArray("222\r\n333\r\n")); // keyless row and busy, by dial order
    const auto &request = dialogs.shown.back().file;
    EXPECT_EQ(request.kind, FileDialogRequest::Kind::Save);
    EXPECT_TRUE(request.overwritePrompt);
    EXPECT_EQ(request.defaultSuffix, QStringLiteral("txt"));

    const auto undialed = exportWith(form->ui()->SpeedButton6, QStringLiteral("undialed.txt"));
    ASSERT_TRUE(undialed);
    // Undialed entries keep their blanks, tab and non-ASCII bytes exactly as imported, each
    // followed by CR LF.
    EXPECT_EQ(*undialed, QByteArray("  444\t\r\n\xb5\xe7" "555\r\n"));
    EXPECT_TRUE(dialogs.exceptions().isEmpty());

    // The written file reads back as a list for a second round.
    clickStop();
    // The pending pause is run out and idle() confirmed before the new list is imported.
    ASSERT_TRUE(firePause());
    ASSERT_TRUE(idle());
    import(*undialed);
    EXPECT_EQ(form->TotalCount, 2);
    EXPECT_EQ(form->NumberList.at(0), QByteArray("  444\t"));
    // Nothing of the new list has been dialed yet, whatever the old broadcast's counter says.
    const auto fresh = exportWith(form->ui()->SpeedButton6, QStringLiteral("fresh.txt"));
    ASSERT_TRUE(fresh);
    // Three numbers were dialed before, more than the two in the new list. An export that skipped
    // by the old counter would find nothing left to write.
    EXPECT_EQ(*fresh, *undialed);
}

TEST_F(Exports, NothingToExportSaysSoAndWritesNoFile)
{
    // The only number is dialed and answers with a key, so it belongs in neither export.
    start(Scenario().otherwise(FarEnd::answerWithoutRingback().key(50, '1')));
    import("111\r\n");
    clickStart();
    ASSERT_TRUE(rowThenPause(1));
    ASSERT_EQ(row(0, 1), QStringLiteral("1"));
    // The casts give the list a single element type, which the loop needs to deduce it.
    for (QAbstractButton *b : {static_cast<QAbstractButton *>(form->ui()->SpeedButton4),
                               static_cast<QAbstractButton *>(form->ui()->SpeedButton6)}) {
        SCOPED_TRACE(b->objectName().toStdString());
        // Cleared for each button, so that the count of shown dialogs covers this click alone.
        dialogs.clear();
        EXPECT_FALSE(exportWith(b, QStringLiteral("empty.txt")));
        ASSERT_EQ(dialogs.shown.size(), 1u); // no save dialog
        EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Kind::Message);
    }
}

TEST_F(Exports, AFailedWriteIsAnIoError)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n");
    // Nothing has been dialed, so there is a number to export and the save dialog is reached. The
    // write then fails because the folder does not exist.
    dialogs.fileAnswers.push_back(dir.filePath(QStringLiteral("no-such-folder/undialed.txt")));
    form->ui()->SpeedButton6->click();
    EXPECT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("Invalid filename.")});
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("no-such-folder"))));
}

} // namespace
