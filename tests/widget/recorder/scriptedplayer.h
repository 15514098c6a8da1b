/*
 * The overrides all go through one private function, which logs the name, runs the onCall hook and
 * only then raises if the name equals failAt. A failing operation therefore still appears in the
 * log, and the hook can look at files at the moment of the call.
 */
#pragma once
// A media device that only logs the operations and fails where told.
#include "media/mediadevice.h"
#include "runtime/exceptions.h"

#include <QStringList>
#include <functional>

class ScriptedPlayer final : public orlavo::MediaDevice
{
public:
    QStringList log;
    QString failAt; // the operation that raises
    std::function<void(const QString &)> onCall;

    void open() override { call(QStringLiteral("open")); }
    void startRecording() override { call(QStringLiteral("startRecording")); }
    void play() override { call(QStringLiteral("play")); }
    void stop() override { call(QStringLiteral("stop")); }
    void save() override { call(QStringLiteral("save")); }
    void close() override { call(QStringLiteral("close")); }

private:
    void call(const QString &op)
    {
        log << op;
        if (onCall)
            onCall(op);
        if (op == failAt)
            throw orlavo::EMCIDeviceError(QStringLiteral("scripted failure of ") + op);
    }
};
