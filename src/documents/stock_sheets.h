#pragma once
// The back-office sheets of stock and purchasing (A4): goods received, loss and inventory.
// Each renderer takes plain values and returns the bytes of one PDF; archiving is the caller's.
#include <string>
#include <string_view>
#include <vector>

#include "common/shop_settings.h"

namespace lojix::documents {

struct SheetLine {
  std::string name;
  double qty = 0;
  double cost = 0;
};

struct PurchaseSheetDoc {
  std::string doc_no, created_at;
  double total = 0;
};

struct WastageSheetDoc {
  std::string doc_no, created_at, reason, note;
  double total_cost = 0;
};

struct InventorySheetLine {
  std::string barcode, name, unit;
  double qty = 0;
  double cost = 0;
};

// "GUIA DE ENTRADA / COMPRA"; `supplier` may be empty (printed as "—").
std::string build_purchase_pdf(const PurchaseSheetDoc& purchase, const std::vector<SheetLine>& lines,
                               std::string_view supplier, const ShopSettings& shop);
// Titled by the reason: expirado, danificado, outro, or "PERDAS" for any other.
std::string build_wastage_pdf(const WastageSheetDoc& wastage, const std::vector<SheetLine>& lines,
                              const ShopSettings& shop);
// "INVENTÁRIO" of a date, with the total value the caller computed.
std::string build_inventory_pdf(std::string_view date, const std::vector<InventorySheetLine>& lines,
                                const ShopSettings& shop, double total_value);

// The title of a loss sheet for a stored reason.
std::string_view wastage_title(std::string_view reason);

}  // namespace lojix::documents
