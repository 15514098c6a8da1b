#pragma once
#include <QByteArray>
#include <QString>

namespace orlavo::test {
// Writes bytes to path, creating folders; returns false on failure.
bool writeFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);
// Path of a file in tests/fixtures.
QString fixture(const QString &name);
} // namespace orlavo::test
