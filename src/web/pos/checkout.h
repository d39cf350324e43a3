#pragma once
// The checkout: one cart from a till becomes one numbered sale document with its lines, stock
// movements and payments, written in a single transaction or not at all.
#include <cstdint>
#include <string_view>

#include "store/db.h"
#include "web/pos/pos_common.h"

namespace lojix::web::pos {

// The permission a document type needs at the till; empty for types the till may not issue.
struct DocPermission {
  std::string_view doc_type;
  std::string_view perm;
};
inline constexpr DocPermission DOC_PERMISSIONS[] = {
    {"talao", "doc_talao"},
    {"fatura", "doc_fatura"},
    {"recibo", "doc_recibo"},
    {"fatura_recibo", "doc_fatura_recibo"},
    {"orcamento", "doc_orcamento"},
};
std::string_view doc_permission(std::string_view doc_type);

// The customer's discount percent: its own rate, else its type's default from the settings.
double customer_discount_rate(const store::Row& customer, double vip_rate, double wholesale_rate);

// The body of POST /api/pos/checkout, priced, checked and recorded. Refusals come back as
// answers; a value of the wrong type throws (HTTP 500) before anything is committed.
Answer checkout(store::Db& db, const json& body, const Actor& actor);

}  // namespace lojix::web::pos
