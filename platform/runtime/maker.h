#pragma once
// The maker's addresses, kept in one place.
#include <QString>

namespace orlavo {
inline const QString kMakerWebAddress = QStringLiteral("http://www.example.com/");
inline const QString kMakerSecondWebAddress = QStringLiteral("http://www.example.org/orlavo/");
inline const QString kMakerMailAddress = QStringLiteral("support@example.com");
} // namespace orlavo
