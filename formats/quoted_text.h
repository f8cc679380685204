// quoted_text: a piece of a file's text, or a file's name, shown in a
// one-line message.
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

// A file's name as a message shows it: whole, with each control character
// (0x00 to 0x1f, 0x7f) written as \xNN, so that the message stays one line
// whatever the name holds; other bytes, UTF-8 included, as they are.
inline std::string shownName(const std::string &name) {
  static const char digits[] = "0123456789abcdef";
  std::string shown;
  for (const char byte : name) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c != 0x7f) {
      shown += byte;
    } else {
      shown += "\\x";
      shown += digits[c >> 4];
      shown += digits[c & 15];
    }
  }
  return shown;
}

#endif
