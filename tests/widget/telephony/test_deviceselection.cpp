// Line discovery and the line selection dialog: ports probed for a voice
// modem, one line taken silently, none or several asked for.
#include "devicetestkit.h"
#include "runtime/exceptions.h"
#include "telephony/deviceselectionform.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace orlavo;
using namespace orlavo::test;
using emu::FarEnd;
using emu::Scenario;
using Kind = emu::Event::Kind;
using namespace std::chrono_literals;

namespace
{
// Stands in for the operator: it keeps every list it was shown, so a test can count how often it
// was asked, and returns the preset answer. Left unset, the answer means no line was picked.
struct ScriptedChooser final : LineChooser {
    std::vector<std::vector<LineInfo>> shown;
    std::optional<QString> answer;
    std::optional<QString> choose(const std::vector<LineInfo> &lines) override
    {
        shown.push_back(lines);
        return answer;
    }
};

EmulatorLine answering()
{
    return EmulatorLine(emu::Personality::A, Scenario().otherwise(FarEnd::answer(150)));
}
} // namespace

TEST(LineProbe, FindsVoiceModemsAndSkipsWhatDoesNotAnswer)
{
    EmulatorLine a = answering();
    EmulatorLine b(emu::Personality::B, Scenario());
    SerialLineProvider provider({a.port, b.port, QStringLiteral("/dev/nonexistent-modem")}, 500ms);
    const auto lines = provider.discover();
    // The missing device is dropped without an error, and the found lines keep the order in which
    // the ports were given.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].port, a.port);
    EXPECT_EQ(lines[1].port, b.port);
    EXPECT_TRUE(lines[0].voice && lines[1].voice);
    EXPECT_FALSE(lines[0].model.isEmpty());
    EXPECT_FALSE(provider.probe(QStringLiteral("/dev/nonexistent-modem")).has_value());
}

TEST(LineSelection, OneVoiceLineIsTakenWithoutAsking)
{
    EmulatorLine line = answering();
    TelephonyDevice device;
    NoticeLog log(device);
    auto chooser = std::make_shared<ScriptedChooser>();
    device.setLineChooser(chooser);
    // Only one of the two paths leads to a modem, so discovery leaves a single voice line and
    // there is nothing to ask.
    device.setLineProvider(std::make_shared<SerialLineProvider>(
        QStringList{line.port, "/dev/nonexistent-modem"}, 500ms));
    device.setLineTiming(quickTiming());
    device.setEnableVoice(true);
    device.dial("1");
    // Checked as soon as dial() returns, since the line is settled within that call and not later
    // with the connect.
    EXPECT_TRUE(chooser->shown.empty());
    ASSERT_TRUE(device.selectedLine().has_value());
    EXPECT_EQ(device.selectedLine()->port, line.port);
    ASSERT_TRUE(log.waitFor("connect", 3000));
    device.cancelCall();
}

TEST(LineSelection, SeveralLinesOrNoneAskTheOperator)
{
    EmulatorLine a = answering();
    EmulatorLine b = answering();
    const struct {
        QStringList ports;
        size_t listed;
    } cases[] = {
        {{a.port, b.port}, 2},
        {{"/dev/nonexistent-modem"}, 0},
    };
    // Both emulators serve both rounds, so their event lists add up over the loop, while device
    // and chooser are new each time.
    for (const auto &c : cases) {
        TelephonyDevice device;
        auto chooser = std::make_shared<ScriptedChooser>();
        device.setLineChooser(chooser);
        device.setLineProvider(std::make_shared<SerialLineProvider>(c.ports, 500ms));
        device.setLineTiming(quickTiming());
        try {
            // The chooser has no answer yet, so dial() must throw and leave neither a line nor a
            // call behind.
            device.dial("1");
            ADD_FAILURE() << "dialled without a line";
        } catch (const ETapiNoSelect &e) {
            EXPECT_FALSE(e.message().isEmpty());
        }
        ASSERT_EQ(chooser->shown.size(), 1u);
        // With no modem found, the chooser is still called, with an empty list, so that a path can
        // be typed.
        EXPECT_EQ(chooser->shown[0].size(), c.listed);
        EXPECT_FALSE(device.selectedLine().has_value());
        EXPECT_FALSE(device.callActive());
        // asked again next time; a typed path is probed and holds for the run
        chooser->answer = b.port;
        NoticeLog log(device);
        device.dial("1");
        ASSERT_TRUE(log.waitFor("connect", 3000));
        device.cancelCall();
        EXPECT_EQ(device.selectedLine()->port, b.port);
        // Without this, the connect of the first call would satisfy the wait for the second.
        log.clear();
        device.dial("2");
        ASSERT_TRUE(log.waitFor("connect", 3000));
        device.cancelCall();
        // Two in all: the refused request and the answered one. The dial to "2" used the line
        // already chosen.
        EXPECT_EQ(chooser->shown.size(), 2u);
    }
    EXPECT_TRUE(a.events(Kind::Dial).empty());
    // Two calls in each of two rounds. The other emulator was listed in the first round but never
    // dialled.
    EXPECT_EQ(b.events(Kind::Dial).size(), 4u);
}

TEST(SelectionForm, ListsLinesAndTakesATypedPath)
{
    const std::vector<LineInfo> lines = {{"/dev/ttyACM0", "Voice 56K", true},
                                         {"/dev/ttyS1", "Data 33K", false}};
    TDeviceSelectionForm form(lines);
    EXPECT_EQ(form.objectName(), "TDeviceSelectionForm");
    ASSERT_EQ(form.lineList()->count(), 2);
    EXPECT_TRUE(form.lineList()->item(0)->text().contains("/dev/ttyACM0"));
    // The text says that voice is not supported. Such a line is marked but can still be chosen, as
    // the next steps show.
    EXPECT_TRUE(form.lineList()->item(1)->text().contains(QStringLiteral("不支持语音")));
    // The first row is selected from the start, without any click.
    EXPECT_EQ(form.chosenPort(), "/dev/ttyACM0");
    form.lineList()->setCurrentRow(1);
    EXPECT_EQ(form.chosenPort(), "/dev/ttyS1");
    // A typed path wins over the selected row, and the spaces around it are trimmed.
    QTest::keyClicks(form.pathEdit(), " /dev/pts/9 ");
    EXPECT_EQ(form.chosenPort(), "/dev/pts/9");

    TDeviceSelectionForm empty({});
    QPushButton *ok = empty.buttons()->button(QDialogButtonBox::Ok);
    EXPECT_FALSE(ok->isEnabled()); // nothing to choose yet
    QTest::keyClicks(empty.pathEdit(), "/dev/pts/3");
    EXPECT_TRUE(ok->isEnabled());
    empty.pathEdit()->clear();
    EXPECT_FALSE(ok->isEnabled());
}

TEST(SelectionForm, DialogChooserReturnsWhatTheOperatorDid)
{
    const std::vector<LineInfo> lines = {{"/dev/ttyACM0", "Voice 56K", true},
                                         {"/dev/ttyACM1", "Voice 56K", true}};
    DialogLineChooser chooser;
    for (const bool accept : {true, false}) {
        // choose() blocks in the dialog's own event loop, so the click has to be queued beforehand
        // and fires once that loop runs.
        QTimer::singleShot(0, [accept] {
            auto *form = qobject_cast<TDeviceSelectionForm *>(QApplication::activeModalWidget());
            ASSERT_NE(form, nullptr);
            // Row 1 and not the preselected row 0, so the accepted result proves that the
            // selection is read. On Cancel the same selection must be dropped.
            form->lineList()->setCurrentRow(1);
            form->buttons()
                ->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)
                ->click();
        });
        const auto port = chooser.choose(lines);
        if (accept)
            EXPECT_EQ(port, QStringLiteral("/dev/ttyACM1"));
        else
            EXPECT_FALSE(port.has_value());
    }
}
