// Byte text at the Qt edge: Latin-1 both ways, so bytes 1-255 survive a widget.
#pragma once

#include <QString>

#include "util/short_string.h"

namespace v6tunnel::platform {

inline QString ToQString(const ShortString& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Characters outside Latin-1 become '?'; the result is cut at 255 bytes.
inline ShortString FromQString(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  return ShortString(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace v6tunnel::platform
