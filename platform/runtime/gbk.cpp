/*
 * Converts between QString and GB18030 bytes through iconv, with UTF-8 as the middle step, and
 * lowers ASCII letters. Both directions share one helper that reports no errors: a byte it cannot
 * convert becomes a replacement mark, and when iconv has no converter for the pair the input comes
 * back unconverted.
 */
#include "gbk.h"

#include <cerrno>
#include <iconv.h>

namespace orlavo {
namespace {

QByteArray convert(const char *to, const char *from, const QByteArray &in)
{
    if (in.isEmpty())
        return {};
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return in;
    QByteArray out(in.size() * 4 + 16, Qt::Uninitialized);
    char *inp = const_cast<char *>(in.constData());
    size_t inLeft = size_t(in.size());
    char *outp = out.data();
    size_t outLeft = size_t(out.size());
    while (inLeft > 0) {
        if (iconv(cd, &inp, &inLeft, &outp, &outLeft) != size_t(-1))
            break;
        if (errno == E2BIG) {
            // The resize may move the buffer, so the write position is kept as an offset and
            // rebuilt. iconv has already moved inp and inLeft past what it converted, so the next
            // round resumes there.
            const qsizetype used = outp - out.data();
            out.resize(out.size() * 2);
            outp = out.data() + used;
            outLeft = size_t(out.size() - used);
        } else {
            // An undecodable byte: keep going with a replacement so no text is dropped silently.
            ++inp;
            --inLeft;
            // U+FFFD takes three bytes in UTF-8, so the room left is checked again before the
            // copy.
            const char *rep = (qstrcmp(to, "UTF-8") == 0) ? "\xEF\xBF\xBD" : "?";
            const size_t n = qstrlen(rep);
            if (outLeft < n) {
                const qsizetype used = outp - out.data();
                out.resize(out.size() * 2);
                outp = out.data() + used;
                outLeft = size_t(out.size() - used);
            }
            memcpy(outp, rep, n);
            outp += n;
            outLeft -= n;
        }
    }
    out.resize(outp - out.data());
    iconv_close(cd);
    return out;
}

} // namespace

QByteArray toGbk(const QString &text)
{
    return convert("GB18030", "UTF-8", text.toUtf8());
}

QString fromGbk(const QByteArray &bytes)
{
    return QString::fromUtf8(convert("UTF-8", "GB18030", bytes));
}

QByteArray lowerAscii(QByteArray bytes)
{
    for (char &c : bytes)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return bytes;
}

// Letters outside A..Z stay as they are, unlike with QString::toLower.
QString lowerAscii(const QString &text)
{
    QString s = text;
    for (QChar &c : s)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    return s;
}

} // namespace orlavo
