/*
 * Enumerates what the call signals report and declares both types to Qt's meta-type system, so a
 * QVariant can hold them.
 */
#pragma once
#include <QMetaType>

namespace orlavo
{

enum class TWaveMessage {
    waPlayOpen = 0,
    waPlayDone = 1,
    waPlayClose = 2,
    waRecordOpen = 3,
    waRecordDone = 4,
    waRecordClose = 5
};
enum class CallFailure { Busy, NoAnswer, NoDialTone, Failed, PortLost };

} // namespace orlavo

Q_DECLARE_METATYPE(orlavo::TWaveMessage)
Q_DECLARE_METATYPE(orlavo::CallFailure)
