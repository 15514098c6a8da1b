/*
 * Checks a number character by character before it is dialled and returns only its dial
 * characters. It is all or nothing: the first forbidden byte raises an exception, and no partial
 * number is returned.
 */
#include "telephony/dialstring.h"

#include "runtime/exceptions.h"

namespace orlavo
{

namespace
{
// Letters count in upper case only; a lower-case 'w' or 'p' is refused.
bool isDialCharacter(char c)
{
    if (c >= '0' && c <= '9')
        return true;
    switch (c) {
    case '*':
    case '#':
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case ',':
    case 'W':
    case '@':
    case '!':
    case 'P':
    case 'T':
        return true;
    default:
        return false;
    }
}

bool isSeparator(char c)
{
    return c == ' ' || c == '-' || c == '(' || c == ')' || c == '.';
}

QString describe(char c)
{
    // The unsigned cast keeps bytes from 0x80 up positive, so 0xD6 prints as "0xd6".
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7f)
        return QStringLiteral("“%1”").arg(QLatin1Char(c));
    return QStringLiteral("0x%1").arg(u, 2, 16, QLatin1Char('0'));
}
} // namespace

QByteArray filterDialString(const QByteArray &dialString)
{
    QByteArray out;
    out.reserve(dialString.size());
    for (const char c : dialString) {
        if (isDialCharacter(c))
            out.append(c);
        else if (!isSeparator(c))
            throw ETapiCallUnavail(
                QStringLiteral("号码中含有不能拨出的字符 %1，已拒绝拨号（只允许数字、*、#、A-D 和 "
                               ", W @ ! P T）。")
                    .arg(describe(c)));
    }
    // Input of separators alone, such as "--", also ends here, while "(010) 555-12" passes as
    // "01055512".
    if (out.isEmpty())
        throw ETapiCallUnavail(QStringLiteral("号码为空，无法拨号。"));
    return out;
}

} // namespace orlavo
