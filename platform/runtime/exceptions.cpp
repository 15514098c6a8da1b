#include "exceptions.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>

namespace orlavo {

Exception::Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8())
{
}

EInOutError::EInOutError(int code) : Exception(messageFor(code)), m_code(code) {}

EInOutError::EInOutError(int code, const QString &message) : Exception(message), m_code(code) {}

QString EInOutError::messageFor(int code)
{
    switch (code) {
    case 2: return QStringLiteral("File not found");
    case 3: return QStringLiteral("Invalid filename");
    case 4: return QStringLiteral("Too many open files");
    case 5: return QStringLiteral("File access denied");
    case 100: return QStringLiteral("Read beyond end of file");
    case 101: return QStringLiteral("Disk full");
    case 106: return QStringLiteral("Invalid numeric input");
    default: return QStringLiteral("I/O error %1").arg(code);
    }
}

int EInOutError::codeFromErrno(int err, const QString &path)
{
    switch (err) {
    case ENOENT:
        // Linux says ENOENT for a missing folder too; the old table tells them apart.
        if (!path.isEmpty()) {
            const QFileInfo fi(path);
            if (!fi.absoluteDir().exists())
                return 3;
        }
        return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
        return 3;
    case EMFILE:
    case ENFILE:
        return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return 5;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return 101;
    default:
        return err;
    }
}

EInOutError EInOutError::fromErrno(int err, const QString &path)
{
    const int code = codeFromErrno(err, path);
    // An errno outside the table keeps its own text even where its number
    // equals a code of the table (EIO is 5, "File access denied" is 5 too).
    if (code == err && err != ENOENT)
        return EInOutError(code, QStringLiteral("I/O error %1").arg(err));
    return EInOutError(code);
}

void raiseInOutError(int err, const QString &path)
{
    throw EInOutError::fromErrno(err, path);
}

} // namespace orlavo
