/*
 * Small file helpers for the tests, which write and read whole files and find fixtures below the
 * folder named in ORLAVO_SOURCE_DIR.
 */
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace orlavo::test {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // An unopenable file gives the same empty result as an empty one.
    return f.readAll();
}

QString fixture(const QString &name)
{
    return QString::fromLocal8Bit(qgetenv("ORLAVO_SOURCE_DIR")) + QStringLiteral("/tests/fixtures/") + name;
}

} // namespace orlavo::test
