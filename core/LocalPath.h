#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <string>

namespace core {

// A file name as the file system holds it (bytes in the locale's encoding) and as Qt shows it,
// both ways, without losing a byte that does not decode.
inline QString FromLocal(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
}
inline std::string ToLocal(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

}  // namespace core
