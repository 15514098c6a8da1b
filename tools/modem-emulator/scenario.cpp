/*
 * Builds the table that decides how each dialed number behaves, either through chained calls or
 * from text, and looks numbers up in it. The factory functions start from the FarEnd defaults and
 * set the kind; key() and hangupAfter() refine the result, and on() or otherwise() store it.
 * parse() fills the same structures line by line and gives up at the first bad line. forNumber()
 * only reads the table.
 */
#include "modem-emulator/emulator.h"

#include <QList>

namespace orlavo::emu
{

FarEnd FarEnd::answer(int ringbackMs)
{
    FarEnd f;
    f.kind = Kind::Answer;
    f.ringbackMs = ringbackMs;
    return f;
}

static FarEnd ofKind(FarEnd::Kind kind)
{
    FarEnd f;
    f.kind = kind;
    return f;
}

FarEnd FarEnd::busy()
{
    return ofKind(Kind::Busy);
}
FarEnd FarEnd::noAnswer()
{
    return ofKind(Kind::NoAnswer);
}
FarEnd FarEnd::noDialTone()
{
    return ofKind(Kind::NoDialTone);
}
FarEnd FarEnd::answerWithoutRingback()
{
    return ofKind(Kind::AnswerWithoutRingback);
}
FarEnd FarEnd::garbage()
{
    return ofKind(Kind::Garbage);
}
FarEnd FarEnd::silent()
{
    return ofKind(Kind::Silent);
}
FarEnd FarEnd::vanish()
{
    return ofKind(Kind::Vanish);
}

// Presses are kept in call order, not sorted by time. The returned reference is to this object, so
// a chain on a temporary must be copied before the full expression ends, as passing it to on()
// does.
FarEnd &FarEnd::key(int atMs, char digit, bool framed)
{
    keys.push_back({atMs, digit, framed});
    return *this;
}

FarEnd &FarEnd::hangupAfter(int ms, char signal)
{
    hangupAfterMs = ms;
    hangupSignal = signal;
    return *this;
}

Scenario &Scenario::on(const QByteArray &number, FarEnd farEnd)
{
    byNumber[number] = std::move(farEnd);
    return *this;
}

Scenario &Scenario::otherwise(FarEnd farEnd)
{
    fallback = std::move(farEnd);
    return *this;
}

// For example, "T0,555 1234" becomes "05551234".
static QByteArray withoutModifiers(const QByteArray &s)
{
    QByteArray out;
    for (char c : s)
        if (!QByteArray("TtPpWw,@!; ").contains(c))
            out += c;
    return out;
}

// The second pass strips both sides, so an entry "0,5551" matches a dialed "T05551". If several
// entries strip to the same string, the first in map order wins. The returned reference points
// into this Scenario and must not outlive it.
const FarEnd &Scenario::forNumber(const QByteArray &dialString) const
{
    if (auto it = byNumber.find(dialString); it != byNumber.end())
        return it->second;
    const QByteArray bare = withoutModifiers(dialString);
    for (const auto &[number, farEnd] : byNumber)
        if (withoutModifiers(number) == bare)
            return farEnd;
    return fallback;
}

static bool isKeyDigit(char c)
{
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

// Negative values are rejected, so a file cannot write the -1 that means no hangup; it leaves the
// option out. *out is untouched on failure.
static bool toMs(const QByteArray &s, int *out)
{
    bool ok = false;
    const int v = s.toInt(&ok);
    if (!ok || v < 0)
        return false;
    *out = v;
    return true;
}

Scenario Scenario::parse(const QByteArray &text, QString *error)
{
    static const std::map<QByteArray, FarEnd::Kind> kinds = {
        {"answer", FarEnd::Kind::Answer},
        {"busy", FarEnd::Kind::Busy},
        {"noanswer", FarEnd::Kind::NoAnswer},
        {"nodialtone", FarEnd::Kind::NoDialTone},
        {"noringback", FarEnd::Kind::AnswerWithoutRingback},
        {"garbage", FarEnd::Kind::Garbage},
        {"silent", FarEnd::Kind::Silent},
        {"vanish", FarEnd::Kind::Vanish},
    };
    Scenario result;
    const QList<QByteArray> lines = text.split('\n');
    for (int n = 0; n < lines.size(); ++n) {
        const QByteArray line = lines[n].trimmed();
        // Lines parsed before the bad one are dropped too, so a caller never gets half a table.
        auto fail = [&](const QString &why) {
            if (error)
                *error = QStringLiteral("scenario line %1: %2").arg(n + 1).arg(why);
            return Scenario{};
        };
        // A # starts a comment only when alone or followed by a blank, so a dial string such as
        // "#31#5551" can still be listed as a number.
        if (line.isEmpty() || line == "#" || line.startsWith("# ") || line.startsWith("#\t"))
            continue;
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2)
            return fail(QStringLiteral("expected \"<number> <kind>\""));
        const auto kind = kinds.find(words[1].toLower());
        if (kind == kinds.end())
            return fail(QStringLiteral("unknown kind \"%1\"").arg(QString::fromUtf8(words[1])));
        FarEnd farEnd;
        farEnd.kind = kind->second;
        for (int w = 2; w < words.size(); ++w) {
            const QByteArray &word = words[w];
            const int eq = word.indexOf('=');
            const QByteArray name = word.left(eq).toLower();
            const QByteArray value = eq < 0 ? QByteArray() : word.mid(eq + 1);
            if (eq < 0 || value.isEmpty())
                return fail(
                    QStringLiteral("expected name=value, got \"%1\"").arg(QString::fromUtf8(word)));
            if (name == "ring") {
                if (!toMs(value, &farEnd.ringbackMs))
                    return fail(
                        QStringLiteral("bad ring time \"%1\"").arg(QString::fromUtf8(value)));
            } else if (name == "keys") {
                // "1500:5f,2000:#" gives a framed 5 at 1500 ms and a plain # at 2000 ms. An empty
                // item, as after a trailing comma, fails the line. A second keys option adds to
                // the first.
                for (const QByteArray &k : value.split(',')) {
                    const int colon = k.indexOf(':');
                    KeyPress key{0, 0, false};
                    QByteArray digit = colon < 0 ? QByteArray() : k.mid(colon + 1);
                    if (digit.size() == 2 && digit[1] == 'f') {
                        key.framed = true;
                        digit.chop(1);
                    }
                    if (colon < 0 || !toMs(k.left(colon), &key.atMs) || digit.size() != 1 ||
                        !isKeyDigit(digit[0]))
                        return fail(QStringLiteral("bad key \"%1\" (want MS:D or MS:Df, D one of "
                                                   "0-9 * # A-D)")
                                        .arg(QString::fromUtf8(k)));
                    key.digit = digit[0];
                    farEnd.keys.push_back(key);
                }
            } else if (name == "hangup") {
                // "5000:N" hangs up after 5000 ms with NO CARRIER; a bare "5000" uses b. The
                // signal letter is case-sensitive.
                const int colon = value.indexOf(':');
                const QByteArray signal = colon < 0 ? QByteArray("b") : value.mid(colon + 1);
                if (!toMs(colon < 0 ? value : value.left(colon), &farEnd.hangupAfterMs) ||
                    signal.size() != 1 || !QByteArray("blN").contains(signal[0]))
                    return fail(QStringLiteral("bad hangup \"%1\" (want MS or MS:b|l|N)")
                                    .arg(QString::fromUtf8(value)));
                farEnd.hangupSignal = signal[0];
            } else {
                return fail(QStringLiteral("unknown option \"%1\"").arg(QString::fromUtf8(name)));
            }
        }
        // A later line for the same number, or a second "*", replaces the earlier one.
        if (words[0] == "*")
            result.fallback = farEnd;
        else
            result.byNumber[words[0]] = farEnd;
    }
    // Clears any text left from an earlier use, since callers take a non-empty error as failure.
    if (error)
        error->clear();
    return result;
}

} // namespace orlavo::emu
