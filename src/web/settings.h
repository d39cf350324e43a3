#pragma once
// Pieces of the settings page that other parts of the program use too.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace lojix::web {

// The document header built from the company data, used while receipt_header is empty: the
// company name, "NIF: " + nif, the address and "Tel: " + phone, each only when not empty,
// joined by line feeds.
std::string auto_receipt_header(const store::Row& settings);

// The extension of an uploaded logo's name (after its last dot, lower-cased) when it is one of
// png, jpg, jpeg, webp; nullopt otherwise. Only the name's extension is ever used, never its path.
std::optional<std::string> logo_extension(std::string_view file_name);

// A language's own name for an option of a language choice, written as character references so
// that it stays in its own script whatever language the page is translated into.
std::string language_label_html(std::string_view label);

}  // namespace lojix::web
