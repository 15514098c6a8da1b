/*
 * Runs a long broadcast against an emulated modem that vanishes near the end, then checks that
 * each number was accounted for exactly once. A script of far-end behaviours is built first, with
 * the outcome expected of each kept beside it. The loop then drives the broadcast from pause to
 * pause by calling the timer's handler itself instead of waiting the pause out. Afterwards the
 * rows, the failed calls and the undialed numbers are tallied together and compared with the
 * expectations and with what the modem was asked to dial.
 */
#include "broadcast_fixture.h"

#include "runtime/guard.h"

#include <QElapsedTimer>
#include <map>
#include <set>

using namespace orlavo;
using namespace orlavo::test;
using emu::FarEnd;
using emu::Scenario;

namespace {

// ORLAVO_SOAK_NUMBERS sets the length of the list (default 1000).
int soakNumbers()
{
    // An unset or non-numeric variable reads as 0, so it falls back to 1000 just as a negative
    // value does.
    const int n = qEnvironmentVariableIntValue("ORLAVO_SOAK_NUMBERS");
    return n > 0 ? n : 1000;
}

// The outcome expected of a number that is dialed. Row checks only that a row exists, RowWithKeys
// also compares the keys in its second column, and Failed looks in failedCalls().
enum class Expect { Row, RowWithKeys, Failed };

class Soak : public BroadcastFixture {};

TEST_F(Soak, EveryNumberEndsInARowTheFailedSetOrTheUndialed)
{
    const int n = soakNumbers();
    // The last twentieth of the list, at least one number, starts at the vanishing call. For 1000
    // numbers that is index 950, which leaves 49 to follow it; for 10 numbers it is index 9, the
    // last.
    const int vanishAt = n - std::max(1, n / 20);
    Scenario scenario;
    std::map<QByteArray, std::pair<Expect, QString>> expect;
    QByteArray list;
    std::vector<QByteArray> numbers;
    for (int i = 0; i < n; ++i) {
        // Numbers must be unique, since the maps below use them as keys and the tally expects each
        // exactly once.
        const QByteArray number = QByteArray::number(100000 + i);
        numbers.push_back(number);
        list += number + "\r\n";
        FarEnd f;
        Expect e = Expect::Row;
        QString keys;
        // The vanishing call takes precedence over the pattern of ten: index 950 would otherwise
        // be a plain answer.
        if (i == vanishAt) {
            f = FarEnd::vanish();
            e = Expect::Failed;
        } else {
            switch (i % 10) {
            case 0: f = FarEnd::answerWithoutRingback(); break;
            case 1: f = FarEnd::answer(15); break;
            case 2: f = FarEnd::answer(0); break;
            case 3: f = FarEnd::answerWithoutRingback().key(10, '7'); keys = "7"; e = Expect::RowWithKeys; break;
            case 4: f = FarEnd::busy(); e = Expect::Failed; break;
            case 5: f = FarEnd::noAnswer(); e = Expect::Failed; break;
            case 6: f = FarEnd::answerWithoutRingback().hangupAfter(15, 'b'); break;
            case 7: f = FarEnd::answer(15).hangupAfter(15, 'l'); break;
            case 8: f = FarEnd::answerWithoutRingback().hangupAfter(15, 'N'); break;
            case 9:
                f = FarEnd::answerWithoutRingback().key(5, '#', true);
                keys = "#";
                e = Expect::RowWithKeys;
                break;
            }
        }
        scenario.on(number, f);
        expect[number] = {e, keys};
    }

    modemTiming = emu::Timing{}.scaled(0.01);
    linkPort = true;
    start(std::move(scenario), emu::Personality::A, 20);
    // The timing is read, changed in two fields and written back, so the other fields keep the
    // values they had.
    LineTiming timing = form->ApdTapiDevice1->lineTiming();
    timing.connect = std::chrono::milliseconds(150); // bounds the unanswered calls
    timing.ringbackNeverSeconds = 2;
    form->ApdTapiDevice1->setLineTiming(timing);
    import(list);
    ASSERT_EQ(form->TotalCount, n);

    QElapsedTimer clock;
    clock.start();
    clickStart();
    int pauses = 0;
    bool unplugged = false;
    // The broadcast is over only when no call, pause or other work is left and either the list is
    // used up or panel 4 reports an abort. Checking idle() alone would not tell why it stopped.
    while (!(idle() && !form->Timer2->isActive() && form->ApdTapiDevice1->callActive() == false &&
             (form->DialIndex >= n || panel4().startsWith(QStringLiteral("广播中止："))))) {
        // Kept so that the end of the loop can tell whether this round dialed anything.
        const qint32 before = form->DialIndex;
        // An active Timer2 marks the pause after a call, however that call ended. If no pause
        // comes within 15 seconds the broadcast is stuck, and the test gives up here instead of
        // looping forever.
        ASSERT_TRUE(waitFor([&] { return form->Timer2->isActive(); }, 15000))
            << "stalled after " << before << " dials, panel 4 " << panel4().toStdString();
        if (!unplugged && !events(emu::Event::Kind::Vanish).empty()) {
            unplug(); // the device node of a vanished modem goes with it
            unplugged = true;
        }
        // The handler is called directly, which ends the pause at once and takes the next dial
        // step.
        guarded([&] { form->Timer2Timer(form->Timer2); });
        ++pauses;
        if (idle() && form->DialIndex == before)
            break; // the dial step after the last call: nothing left
    }
    fprintf(stderr, "  %d numbers, %d pauses, %lld ms, %d rows, %zu failed, %zu undialed, panel 4 %s\n", n,
            pauses, static_cast<long long>(clock.elapsed()), rows(), form->failedCalls().size(),
            form->numbersNotDialed().size(), qPrintable(panel4()));

    // Setting SOAK_DUMP, even to an empty value, prints the modem's events for calls 1 to 11 to
    // stderr.
    if (qEnvironmentVariableIsSet("SOAK_DUMP"))
        for (const auto &e : modem->events())
            if (e.call >= 1 && e.call <= 11)
                fprintf(stderr, "  modem %8lld call %d %s %s\n", static_cast<long long>(e.ms), e.call,
                        emu::kindName(e.kind), e.detail.constData());
    EXPECT_TRUE(idle());
    EXPECT_TRUE(panel4() == QStringLiteral("广播全部结束！") || panel4().startsWith(QStringLiteral("广播中止：")))
        << panel4().toStdString();

    // Counts how often a number turns up across the three places it can end in: rows, failed calls
    // and undialed numbers. A lost number counts 0, one reported twice counts 2.
    std::map<QByteArray, int> seen;
    std::map<QByteArray, QString> rowKeys;
    for (int i = 0; i < rows(); ++i) {
        const QByteArray number = row(i, 0).toLatin1();
        ++seen[number];
        rowKeys[number] = row(i, 1);
    }
    std::set<QByteArray> failed;
    for (const auto &f : form->failedCalls()) {
        ++seen[f.number];
        failed.insert(f.number);
        // dialIndex is the zero-based position in the list, so it must lead back to the same
        // number.
        EXPECT_EQ(numbers[size_t(f.dialIndex)], f.number);
    }
    for (const QByteArray &u : form->numbersNotDialed())
        ++seen[u];
    for (const QByteArray &number : numbers) {
        // Looking up a missing number inserts it with 0, so after this loop seen holds at least
        // the whole list. The size check below relies on that: a larger size means a foreign
        // number.
        EXPECT_EQ(seen[number], 1) << number.constData();
        // The reference points into the vector's own storage, so subtracting its start gives the
        // list index. Numbers at or beyond DialIndex have no outcome to compare.
        if (form->DialIndex <= int(&number - numbers.data()))
            continue; // never dialed
        // A copy, so changing e below leaves the table as it was.
        auto [e, keys] = expect[number];
        if (int(&number - numbers.data()) > vanishAt)
            e = Expect::Failed; // dialed into the port that is gone
        switch (e) {
        case Expect::Row: EXPECT_TRUE(rowKeys.count(number)) << number.constData(); break;
        // A missing row fails here as well, because the lookup then yields an empty string and the
        // expected keys are never empty.
        case Expect::RowWithKeys: EXPECT_EQ(rowKeys[number], keys) << number.constData(); break;
        case Expect::Failed: EXPECT_TRUE(failed.count(number)) << number.constData(); break;
        }
    }
    EXPECT_EQ(seen.size(), numbers.size()); // nothing that was not in the list
    const QStringList atModem = dialed();
    // The modem sees the calls up to and including the vanishing one, 951 for a list of 1000.
    // Later dials go to a port that is gone and must not show up here. The assertion also keeps
    // the indexing below in range.
    ASSERT_EQ(atModem.size(), vanishAt + 1);
    for (int i = 0; i <= vanishAt; ++i)
        ASSERT_EQ(atModem[i], QString::fromLatin1(numbers[size_t(i)])) << "dial " << i;
    // The vanished port is the only thing that ends the broadcast early.
    EXPECT_GE(form->DialIndex, vanishAt + 1);
}

} // namespace
