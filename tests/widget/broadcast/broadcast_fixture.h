#pragma once
// A main window wired to the modem emulator through the real telephony
// device, with the dialog seam scripted. The pause timer is checked and
// fired by hand instead of waited for.
#include "Unit2.h"
#include "ui_Unit2.h"

#include "modem-emulator/emulator.h"
#include "runtime/dialogs.h"
#include "telephony/lines.h"
#include "testutil.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <memory>

namespace orlavo::test {

// A short tone as the message, 8 kHz mono 16 bit.
QString writeTone(const QString &path, int ms);

// What a refused start must leave as it was.
struct BroadcastState {
    bool importEnabled, startEnabled, stopEnabled, stopRequested;
    qint32 dialIndex;
    QString panel3, panel4;
    int rows;
    bool operator==(const BroadcastState &) const = default;
};
void PrintTo(const BroadcastState &s, std::ostream *os);

class BroadcastFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    ScopedDialogs scope{&dialogs};
    std::unique_ptr<emu::ModemEmulator> modem;
    std::unique_ptr<TForm1> form;
    QString message;
    // The emulator's waits, read by start().
    emu::Timing modemTiming = emu::Timing{}.scaled(0.05);
    // Set before start(): the window knows the port by a link of its own, which
    // unplug() removes. A vanished pty's number is soon reused by another test's
    // emulator; a link that is gone keeps the line from reaching that one.
    bool linkPort = false;
    void unplug();

    // On a failure, what the modem saw and what the window showed.
    void TearDown() override;
    // Starts the emulator with scenario and a window whose device knows only its port.
    void start(emu::Scenario scenario, emu::Personality personality = emu::Personality::A,
               int messageMs = 200);
    // Imports bytes as the number list through the open dialog.
    void import(const QByteArray &bytes);
    // The same through the second import button, from a file of its own.
    void reimport(const QByteArray &bytes);
    void clickStart() { form->ui()->SpeedButton2->click(); }
    void clickStop() { form->ui()->SpeedButton3->click(); }
    // Waits for the row of call n (1-based), then fires the pause after it.
    bool rowThenPause(int n, int ms = 10000);
    // Waits (processing events) until cond holds; false on time-out.
    bool waitFor(const std::function<bool()> &cond, int ms = 10000);
    // Waits for the pause after a call, checks it is the 8 s one-shot, fires it.
    bool firePause(int ms = 10000);
    int rows() const { return form->ui()->ListView1->topLevelItemCount(); }
    QString row(int i, int col) const { return form->ui()->ListView1->topLevelItem(i)->text(col); }
    QString panel4() const { return form->panelText(4); }
    BroadcastState state() const;
    // The broadcast mark is off and stop is disabled.
    bool idle() const;
    // Events of one kind from the emulator, in order.
    std::vector<emu::Event> events(emu::Event::Kind kind) const;
    QStringList dialed() const;
};

} // namespace orlavo::test
