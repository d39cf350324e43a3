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
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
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
  std::string out(sodium_base64_encoded_len(bytes.size(), code), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), code);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 variant) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, &end, sodium_variant(variant)) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace lojix
