#pragma once
// The settings file: Windows INI text in GBK bytes. A bare name lives in the
// user's config folder ($XDG_CONFIG_HOME, else ~/.config); a name with a
// folder is used as it stands.
#include <QByteArray>
#include <QString>

namespace orlavo {

class IniFile final {
public:
    static constexpr int kMaxValueBytes = 2047;

    explicit IniFile(QString name);

    // The stored value, cut to kMaxValueBytes; def only where the file, the
    // section or the key is missing, or the file cannot be read. Never throws.
    QByteArray readString(const QByteArray &section, const QByteArray &key,
                          const QByteArray &def) const;
    // Creates file, section and key as needed; an empty value stays as a key.
    // Throws EIniFileException("Unable to write to <name>") when refused.
    void writeString(const QByteArray &section, const QByteArray &key, const QByteArray &value);

    const QString &name() const { return m_name; }
    QString path() const;
    static QString configFolder();

private:
    QString m_name;
};

} // namespace orlavo
