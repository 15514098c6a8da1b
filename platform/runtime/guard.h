#pragma once
// Every event handler runs inside guarded(): an exception ends the handler
// and is shown in the exception box; none ever reaches Qt's event loop.
#include "dialogs.h"
#include "exceptions.h"

#include <exception>
#include <utility>

namespace orlavo {

void showException(const QString &message);

template <class F> void guarded(F &&handler) noexcept
{
    try {
        std::forward<F>(handler)();
    } catch (const Exception &e) {
        showException(e.message());
    } catch (const std::bad_alloc &) {
        showException(QStringLiteral("Out of memory"));
    } catch (const std::exception &e) {
        showException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showException(QStringLiteral("Unknown error"));
    }
}

} // namespace orlavo
