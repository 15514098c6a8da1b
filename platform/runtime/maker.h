#pragma once
#include <QString>

namespace orlavo
{
inline const QString kMakerWebAddress = QStringLiteral("http://www.example.com/");
}
