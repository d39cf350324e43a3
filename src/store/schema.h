#pragma once
// Preparing the database at every start, the installation check and document numbering.
#include <optional>
#include <string>
#include <string_view>

#include "common/shop_settings.h"
#include "store/db.h"

namespace lojix::store {

// Sale document types: key, display name, number prefix, printed title; whether the type is a
// formal document (a verified customer, a customer snapshot on the sale), and the permission that
// issues it at the till (empty: never issued at the till).
struct DocType {
  std::string_view key;
  std::string_view name;
  std::string_view prefix;
  std::string_view title;
  bool formal;
  std::string_view perm;
};
inline constexpr DocType DOC_TYPES[] = {
    {"talao", "小票", "TL", "TALÃO DE VENDA", false, "doc_talao"},
    {"fatura", "发票", "FT", "FATURA", true, "doc_fatura"},
    {"recibo", "收据", "RC", "RECIBO", true, "doc_recibo"},
    {"fatura_recibo", "发票/收据", "FR", "FATURA-RECIBO", true, "doc_fatura_recibo"},
    {"orcamento", "预算单", "OR", "ORÇAMENTO", false, "doc_orcamento"},
    {"nota_credito", "红字退回单", "NC", "NOTA DE CRÉDITO", false, ""},
};
// The entry of a key, or nullptr when the key is not a document type.
const DocType* find_doc_type(std::string_view key);
// The printed title of a key; unknown keys print as "FATURA-RECIBO".
std::string_view doc_title(std::string_view key);

// The e-Fatura DFE service base address of this installation: the default of the settings
// column efatura_api_base (schema.sql and the migration write the same text).
inline constexpr std::string_view DEFAULT_EFATURA_API_BASE = "https://services.efatura.cv";

// Creates data/, runs schema.sql and the migrations, and on a new file with a business type
// performs the demo installation. Returns whether the database file was new. Throws on failure.
bool init_db(const std::optional<std::string>& business_type = std::nullopt);
// Brings an open database's columns up to date and commits.
void _migrate(Db& db);
// The settings row 1 exists and its business_type is not empty.
bool is_installed(Db& db);
// The settings row, typed (all empty when the row is missing).
ShopSettings read_shop_settings(Db& db);
// The next number "PREFIX-YYYYMMDD-NNNN" for the prefix, taken inside the caller's transaction.
std::string next_doc_no(Db& db, std::string_view prefix);

}  // namespace lojix::store
