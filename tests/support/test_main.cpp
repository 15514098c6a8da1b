#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "runtime/dialogs.h"

int main(int argc, char **argv)
{
    // Settings must never touch the developer's own config folder.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // Test processes draw off screen; e2e tests start the real program on Xvfb themselves.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("ORLAVO_SOURCE_DIR"))
        qputenv("ORLAVO_SOURCE_DIR", ORLAVO_SOURCE_DIR_PATH);
    if (qEnvironmentVariableIsEmpty("ORLAVO_BINARY_DIR"))
        qputenv("ORLAVO_BINARY_DIR", ORLAVO_BINARY_DIR_PATH);
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    orlavo::setApplicationTitle(QStringLiteral("Orlavo电话广播 V2.2"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
