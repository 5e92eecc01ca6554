#pragma once

#include <QString>
#include <ostream>

// Qt strings in test failure messages as text rather than bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
