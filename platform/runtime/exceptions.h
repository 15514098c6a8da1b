#pragma once
// The program's one exception hierarchy. Every failure that the operator is
// told about travels as one of these, up to the guard around the handler.
#include <QString>
#include <exception>

namespace orlavo {

class Exception : public std::exception {
public:
    explicit Exception(QString message);
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

#define ORLAVO_EXCEPTION(Name, Base)                                                               \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        using Base::Base;                                                                          \
    };

// A failed run-time file operation; the code follows the old DOS numbering
// that the messages are keyed on (2 not found, 3 bad path, 5 denied, ...).
class EInOutError : public Exception {
public:
    explicit EInOutError(int code);
    EInOutError(int code, const QString &message);
    int code() const noexcept { return m_code; }
    static QString messageFor(int code);
    // Maps the errno of a failed operation on path to the code above.
    static int codeFromErrno(int err, const QString &path = QString());
    static EInOutError fromErrno(int err, const QString &path = QString());

private:
    int m_code;
};

ORLAVO_EXCEPTION(EFOpenError, Exception)
ORLAVO_EXCEPTION(EStringListError, Exception)
ORLAVO_EXCEPTION(EConvertError, Exception)
ORLAVO_EXCEPTION(EInvalidOperation, Exception)
ORLAVO_EXCEPTION(EIniFileException, Exception)
ORLAVO_EXCEPTION(EMCIDeviceError, Exception)

// Telephony refusals; the telephony layer supplies their texts.
ORLAVO_EXCEPTION(ETapiError, Exception)
ORLAVO_EXCEPTION(EPortNotAssigned, ETapiError)
ORLAVO_EXCEPTION(ETapiNotSet, ETapiError)
ORLAVO_EXCEPTION(ETapiBusy, ETapiError)
ORLAVO_EXCEPTION(ETapiNoSelect, ETapiError)
ORLAVO_EXCEPTION(ETapiVoiceNotSupported, ETapiError)
ORLAVO_EXCEPTION(ETapiCallUnavail, ETapiError)
ORLAVO_EXCEPTION(ETapiWaveFail, ETapiError)

#undef ORLAVO_EXCEPTION

[[noreturn]] void raiseInOutError(int err, const QString &path = QString());

} // namespace orlavo
