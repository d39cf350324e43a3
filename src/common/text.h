#pragma once
// Text helpers shared by every module: trimming, base64, and the escaping of data texts placed into
// HTML (and Pango markup, which reads the same entities).
#include <optional>
#include <string>
#include <string_view>

namespace lojix {

// & < > " ' as entities; everything else as it is.
std::string escape_html(std::string_view text);
// Like escape_html for ASCII (the apostrophe stays), and every other character as a numeric
// character reference: such text is left alone by the page translation.
std::string character_references(std::string_view text);

// The text as searches compare it: ASCII letters in lower case, and the accented Latin letters
// (U+00C0 to U+017F) as their plain letters ("Água" -> "agua", "Óleo" -> "oleo", "ß" -> "ss");
// every other character as it is.
std::string fold_for_search(std::string_view text);

// Surrounding ASCII white space (space, tab, CR, LF, FF, VT) removed.
std::string trim(std::string_view text);

// Base64 through libsodium. Decoding is strict: only the variant's alphabet, padding exactly where
// the variant wants it, nothing after it; nullopt otherwise.
enum class Base64 { standard, url, url_unpadded };
std::string base64_encode(std::string_view bytes, Base64 variant = Base64::standard);
std::optional<std::string> base64_decode(std::string_view text, Base64 variant = Base64::standard);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace lojix
