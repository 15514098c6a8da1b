#pragma once
// Text on disk and on the line is GBK bytes; the windows show QString.
// GB18030 is a superset of GBK, so every GBK byte string decodes and
// anything typed can still be encoded.
#include <QByteArray>
#include <QString>

namespace orlavo {
QByteArray toGbk(const QString &text);
QString fromGbk(const QByteArray &bytes);
// Each byte A..Z becomes a..z, every other byte stays.
QByteArray lowerAscii(QByteArray bytes);
QString lowerAscii(const QString &text);
} // namespace orlavo
