/*
 * Escapes text for HTML, trims it, converts base64, folds it for searching, and checks or repairs
 * UTF-8. The functions keep no state and work on bytes. Both base64 directions take their
 * libsodium variant from one mapping, and the UTF-8 check and repair share one sequence reader, so
 * they agree on what is well formed. The numeric references and the search folding decode
 * characters themselves, without that full check.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <sodium.h>

namespace lojix {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string character_references(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead == '<') out += "&lt;";
      else if (lead == '>') out += "&gt;";
      else if (lead == '&') out += "&amp;";
      else if (lead == '"') out += "&quot;";
      else out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The length comes from the lead byte alone, so the input should already be valid UTF-8; a
    // sequence cut off at the end is read only as far as the text goes.
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte. For "é" (C3 A9) the length is 2, the mask
    // 0x1F and the start value 3; adding the low six bits of A9 gives 0xE9, written as "&#233;".
    uint32_t code = lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += "&#" + std::to_string(code) + ";";
    i += length;
  }
  return out;
}

std::string trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  size_t start = text.find_first_not_of(SPACE);
  // Empty or all-blank text ends here, so the search from the end below always finds a character.
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(SPACE);
  return std::string(text.substr(start, end - start + 1));
}

namespace {

int sodium_variant(Base64 variant) {
  switch (variant) {
    case Base64::standard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::url: return sodium_base64_VARIANT_URLSAFE;
    case Base64::url_unpadded: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64 variant) {
  int code = sodium_variant(variant);
  // The length libsodium reports includes a terminating NUL, which the resize below cuts off
  // again.
  std::string out(sodium_base64_encoded_len(bytes.size(), code), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), code);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 variant) {
  // Four characters give three bytes, and the extra 3 covers an unpadded remainder: 7 characters
  // need 5 bytes and get 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, &end, sodium_variant(variant)) != 0)
    return std::nullopt;
  // Because an end pointer is passed, libsodium stops at the first character it cannot use without
  // reporting an error; this comparison rejects such leftovers.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(size);
  return out;
}

namespace {

// The plain letters of U+00C0..U+00FF and U+0100..U+017F; '*' keeps the character, '2' marks a
// letter written with two ('Æ', 'ß', 'Ĳ', 'Œ').
constexpr std::string_view LATIN1_FOLD = "aaaaaa2ceeeeiiiidnooooo*ouuuuy*2aaaaaa2ceeeeiiiidnooooo*ouuuuy*y";
// Indexed by code point minus 0x100, so it needs exactly 128 characters in code point order; one
// added or dropped would shift every later letter.
constexpr std::string_view EXTENDED_A_FOLD =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii22jjkkklllllll"
    "lllnnnnnnnnnoooooo22rrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";

// Meant only for characters marked '2' in the tables; any other would come out as "oe".
std::string_view two_letters(char32_t c) {
  switch (c) {
    case 0xC6: case 0xE6: return "ae";
    case 0xDF: return "ss";
    case 0x132: case 0x133: return "ij";
    default: return "oe";   // U+0152, U+0153
  }
}

}  // namespace

std::string fold_for_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
      ++i;
      continue;
    }
    // Two-byte sequences cover U+0080..U+07FF, where every folded letter lies.
    if ((byte & 0xE0) == 0xC0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // "Á" is C3 81: 3 shifted left by 6, plus 1, is 0xC1, which is index 1 of the Latin-1 table
      // and gives "a".
      char32_t c = (static_cast<char32_t>(byte & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      char plain = '*';
      if (c >= 0xC0 && c <= 0xFF) plain = LATIN1_FOLD[c - 0xC0];
      else if (c >= 0x100 && c <= 0x17F) plain = EXTENDED_A_FOLD[c - 0x100];
      if (plain == '2') out += two_letters(c);
      else if (plain != '*') out += plain;
      else out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    // Longer sequences and stray bytes are copied one byte at a time. Continuation bytes never
    // look like a two-byte lead, so longer characters pass through unchanged.
    out += static_cast<char>(byte);
    ++i;
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when there is none.
size_t utf8_sequence(std::string_view bytes) {
  // The caller must pass at least one byte, since the lead is read without a size check.
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t length;
  // The allowed range of the second byte, narrowed below for four leads: E0 and F0 would otherwise
  // admit overlong forms, ED surrogates (ED A0 80 is U+D800), and F4 values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else return 0;
  if (bytes.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t length = utf8_sequence(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t length = utf8_sequence(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so reading resumes at the very next one and a valid character
      // after a broken one survives. A cut-off E2 82 therefore becomes two replacement characters.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.data(), length);
      bytes.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace lojix
