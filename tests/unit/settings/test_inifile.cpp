/*
 * Checks reading and writing of one INI file, both through IniFile and as raw bytes on disk. Each
 * test gets its own temporary folder from the fixture and builds an IniFile on a path in it.
 * Writes reach the disk before the call returns, so a test can compare the file's bytes straight
 * away. A refused write shows up as an exception, not as a return value.
 */
#include "runtime/exceptions.h"
#include "settings/inifile.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace orlavo;
using orlavo::test::readFile;
using orlavo::test::writeFile;

class IniFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString &name = QStringLiteral("caller.ini")) const { return dir.filePath(name); }
};

TEST_F(IniFileTest, DefaultOnlyForMissingFileSectionOrKey)
{
    // The default stands in only for something absent: "wave=" is present and reads as empty.
    // Section and key match in any letter case, a bare LF ends a line too, spaces around the value
    // stay, and the value starts after the first '=', so "wave=a=b" gives "a=b".
    const struct {
        const char *content; // nullptr: no file
        const char *expect;
    } rows[] = {
        {nullptr, "def"},
        {"[other]\r\nwave=x\r\n", "def"},
        {"[config]\r\nprefix=9\r\n", "def"},
        {"[config]\r\nwave=\r\n", ""},
        {"[config]\r\nwave=/a/b.wav\r\n", "/a/b.wav"},
        {"[CONFIG]\nWave=/lf/only.wav\n", "/lf/only.wav"},
        {"[config]\r\nwave= spaced \r\n", " spaced "},
        {"[config]\r\nwave=a=b\r\n", "a=b"},
    };
    for (const auto &r : rows) {
        // Clears the previous row's file, so a row without content really has none.
        QFile::remove(path());
        if (r.content)
            ASSERT_TRUE(writeFile(path(), r.content));
        IniFile ini(path());
        EXPECT_EQ(ini.readString("config", "wave", "def"), QByteArray(r.expect))
            << (r.content ? r.content : "(no file)");
    }
}

TEST_F(IniFileTest, ValuesReadBackAtMost2047Bytes)
{
    IniFile ini(path());
    ini.writeString("config", "wave", QByteArray(5000, 'x'));
    // 5000 bytes come back as the first 2047; a value of exactly 2047 is the longest that returns
    // whole.
    EXPECT_EQ(ini.readString("config", "wave", ""), QByteArray(2047, 'x'));
    ini.writeString("config", "wave", QByteArray(2047, 'y'));
    EXPECT_EQ(ini.readString("config", "wave", ""), QByteArray(2047, 'y'));
}

TEST_F(IniFileTest, WriteCreatesFileSectionAndKeysInOrderAndKeepsEmptyValues)
{
    IniFile ini(path());
    ini.writeString("config", "wave", "");
    ini.writeString("config", "prefix", "");
    EXPECT_EQ(readFile(path()), QByteArray("[config]\r\nwave=\r\nprefix=\r\n"));
    ini.writeString("config", "wave", "/x/varnis.wav");
    ini.writeString("config", "prefix", "0,");
    // New values replace the old ones on their own lines, so wave stays ahead of prefix.
    EXPECT_EQ(readFile(path()), QByteArray("[config]\r\nwave=/x/varnis.wav\r\nprefix=0,\r\n"));
    EXPECT_EQ(ini.readString("config", "prefix", "def"), QByteArray("0,"));
}

TEST_F(IniFileTest, OtherSectionsAndKeysSurviveAWrite)
{
    ASSERT_TRUE(writeFile(path(), "[keep]\r\na=1\r\n\r\n[config]\r\nother=2\r\n"));
    IniFile ini(path());
    ini.writeString("config", "wave", "w");
    EXPECT_EQ(ini.readString("keep", "a", ""), QByteArray("1"));
    EXPECT_EQ(ini.readString("config", "other", ""), QByteArray("2"));
    EXPECT_EQ(ini.readString("config", "wave", ""), QByteArray("w"));
}

TEST_F(IniFileTest, LineBreakInValueCannotCreateASecondKey)
{
    IniFile ini(path());
    ini.writeString("config", "wave", "a.wav\r\nprefix=999");
    ini.writeString("config", "prefix", "1");
    EXPECT_EQ(ini.readString("config", "prefix", ""), QByteArray("1"));
    // Counted in the raw bytes, because a lookup returns one value and would not reveal a
    // duplicate line.
    int prefixLines = 0;
    for (const QByteArray &line : readFile(path()).split('\n'))
        prefixLines += line.startsWith("prefix=");
    EXPECT_EQ(prefixLines, 1);
}

TEST_F(IniFileTest, GbkBytesStayAsTheyAre)
{
    // Not valid UTF-8, so a pass through UTF-8 decoding would change these bytes.
    const QByteArray gbk("\xC9\xF9\xD2\xF4/\xB2\xE2\xCA\xD4.wav");
    IniFile ini(path());
    ini.writeString("config", "wave", gbk);
    EXPECT_EQ(ini.readString("config", "wave", ""), gbk);
}

TEST_F(IniFileTest, RefusedWriteRaisesWithTheName)
{
    // A folder where the file should be: the rename over it fails even for root.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("blocked.ini"))));
    IniFile ini(path(QStringLiteral("blocked.ini")));
    try {
        ini.writeString("config", "wave", "x");
        FAIL() << "no exception";
    } catch (const EIniFileException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unable to write to %1").arg(path(QStringLiteral("blocked.ini"))));
    }
}

TEST_F(IniFileTest, BareNameLivesInTheConfigFolder)
{
    // Points the config folder at the temporary one before the IniFile is built; the setting holds
    // for the whole process.
    qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit());
    IniFile ini(QStringLiteral("orlavo.ini"));
    EXPECT_EQ(ini.path(), dir.filePath(QStringLiteral("orlavo.ini")));
    ini.writeString("config", "wave", "v");
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("orlavo.ini"))));
}
