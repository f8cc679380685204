// quoted_text: a piece of a file's text shown in a one-line message.
#ifndef MPICG_QUOTED_TEXT_H
#define MPICG_QUOTED_TEXT_H

#include <cstddef>
#include <string>

// Up to 40 bytes of text[0, length), bytes outside printable ASCII written
// as \xNN and "..." after a longer text, so that the message stays one
// readable line whatever the file holds.
inline std::string quotedText(const char *text, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string shown;
  for (size_t i = 0; i < length && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += digits[c >> 4];
      shown += digits[c & 15];
    }
  }
  if (length > 40) shown += "...";
  return shown;
}

#endif
