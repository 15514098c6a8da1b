/*
 * Reads and writes single values of an INI file, going back to the disk on each call, so no parsed
 * state is kept between calls. Both directions split the file into lines and walk them with a flag
 * that tells whether the current section is the wanted one. Section and key names match without
 * regard to case, and the first matching key wins. A write changes or inserts one line and then
 * replaces the whole file.
 */
#include "inifile.h"

#include "runtime/exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <optional>
#include <vector>

namespace orlavo {
namespace {

struct Line {
    QByteArray text;
};

// Accepts LF and CRLF endings, even mixed, and returns the lines without them. Blank lines are
// kept, since writeString puts the same list back on disk; a final line break adds no empty line,
// so "a\r\nb\r\n" gives two lines.
std::vector<QByteArray> splitLines(const QByteArray &data)
{
    std::vector<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < data.size(); ++i) {
        if (data[i] == '\n') {
            qsizetype end = i;
            if (end > start && data[end - 1] == '\r')
                --end;
            lines.push_back(data.mid(start, end - start));
            start = i + 1;
        }
    }
    if (start < data.size()) {
        QByteArray last = data.mid(start);
        if (last.endsWith('\r'))
            last.chop(1);
        lines.push_back(last);
    }
    return lines;
}

// The section name of a header line "[name]", or nothing.
std::optional<QByteArray> sectionOf(const QByteArray &line)
{
    const QByteArray t = line.trimmed();
    if (t.size() >= 2 && t.front() == '[') {
        const qsizetype close = t.indexOf(']');
        if (close > 0)
            return t.mid(1, close - 1).trimmed();
    }
    return std::nullopt;
}

bool sameName(const QByteArray &a, const QByteArray &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// key=value lines: the key is trimmed, the value kept as written.
bool splitKey(const QByteArray &line, QByteArray *key, QByteArray *value)
{
    // Only the first '=' separates, so "a=b=c" is key "a" with value "b=c".
    const qsizetype eq = line.indexOf('=');
    if (eq < 0)
        return false;
    *key = line.left(eq).trimmed();
    *value = line.mid(eq + 1);
    // A line with an empty key or a leading ';' is no entry, but both outputs have been
    // overwritten by then, so they count only when the result is true.
    return !key->isEmpty() && !key->startsWith(';');
}

} // namespace

IniFile::IniFile(QString name) : m_name(std::move(name)) {}

QString IniFile::configFolder()
{
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the result would depend on the working directory.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(xdg)))
        return QString::fromLocal8Bit(xdg);
    return QDir::homePath() + QStringLiteral("/.config");
}

QString IniFile::path() const
{
    if (m_name.contains(u'/'))
        return m_name;
    return configFolder() + u'/' + m_name;
}

QByteArray IniFile::readString(const QByteArray &section, const QByteArray &key,
                               const QByteArray &def) const
{
    QFile f(path());
    if (!f.open(QIODevice::ReadOnly))
        return def;
    const auto lines = splitLines(f.readAll());
    bool inSection = false;
    for (const auto &line : lines) {
        if (auto s = sectionOf(line)) {
            inSection = sameName(*s, section);
            continue;
        }
        QByteArray k, v;
        if (inSection && splitKey(line, &k, &v) && sameName(k, key))
            return v.left(kMaxValueBytes);
    }
    return def;
}

void IniFile::writeString(const QByteArray &section, const QByteArray &key,
                          const QByteArray &value)
{
    // A line break in a value would start a key of its own.
    QByteArray clean = value;
    // "a\r\nb" is stored as "a  b", with one space for each of the two characters.
    clean.replace('\r', ' ').replace('\n', ' ');

    const QString p = path();
    std::vector<QByteArray> lines;
    {
        QFile f(p);
        if (f.open(QIODevice::ReadOnly))
            lines = splitLines(f.readAll());
    }

    const QByteArray entry = key + '=' + clean;
    bool inSection = false;
    bool done = false;
    // Stays -1 until the section is found. Blank lines do not move it, so a new key lands before
    // the gap that precedes the next section: with "[a]", "x=1", "", "[b]" it ends at 2 and the
    // key goes between "x=1" and the blank line.
    qsizetype sectionEnd = -1; // index after the last line of the section
    for (qsizetype i = 0; i < qsizetype(lines.size()) && !done; ++i) {
        if (auto s = sectionOf(lines[size_t(i)])) {
            inSection = sameName(*s, section);
            if (inSection)
                sectionEnd = i + 1;
            continue;
        }
        if (!inSection)
            continue;
        QByteArray k, v;
        if (splitKey(lines[size_t(i)], &k, &v) && sameName(k, key)) {
            lines[size_t(i)] = entry;
            done = true;
        } else if (!lines[size_t(i)].trimmed().isEmpty()) {
            sectionEnd = i + 1;
        }
    }
    if (!done) {
        if (sectionEnd < 0) {
            // A new section is set off by one blank line, unless the file is empty or already ends
            // in one.
            if (!lines.empty() && !lines.back().trimmed().isEmpty())
                lines.emplace_back();
            lines.push_back('[' + section + ']');
            lines.push_back(entry);
        } else {
            lines.insert(lines.begin() + sectionEnd, entry);
        }
    }

    // Every line is written with CRLF, so a file that had bare LF endings is converted by its
    // first write.
    QByteArray out;
    for (const auto &l : lines)
        out += l + "\r\n";

    // Written beside the file and renamed over it: a crash never leaves half a file.
    QDir().mkpath(QFileInfo(p).absolutePath());
    QSaveFile sf(p);
    // The old file is replaced only in commit(); if an earlier step fails, the QSaveFile is
    // destroyed uncommitted and the old content remains.
    if (!sf.open(QIODevice::WriteOnly) || sf.write(out) != out.size() || !sf.commit())
        throw EIniFileException(QStringLiteral("Unable to write to %1").arg(m_name));
}

} // namespace orlavo
