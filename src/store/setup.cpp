/*
 * Installs a shop: the settings row, an administrator, the terminals and a demo catalogue chosen
 * by business type. setup_business opens the connection and the transaction, then passes that
 * connection to _seed_catalog, so one commit covers everything. Each step first looks at what the
 * database already holds, so a repeated setup updates the settings row and adds only what is
 * lacking. The demo tables are tied together by text: products name their category, and one
 * product is picked out by its name to receive variants.
 */
#include "store/setup.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <cstdlib>
#include <string>

#include "common/password.h"

namespace lojix::store {

// The category names must match the category column of the demo tables below exactly, since
// _seed_catalog finds a product's category id by this text.
const std::vector<BusinessType> BUSINESS_TYPES = {
    {"retail", "百货 / 服装 / 超市", "🏪", "食品百货、服装鞋帽、日用品，条码收银 + 称重",
     {"超市百货", "服装", "饮料酒水", "个人护理", "食品"}},
    {"hardware", "建材 / 五金", "🔩", "建材、五金、电工水暖，多单位换算（米/根/包）",
     {"建材", "五金工具", "电工", "水暖", "油漆涂料"}},
    {"restaurant", "餐馆 / 酒吧", "🍽️", "菜品酒水快速点单，堂食/外卖", {"主菜", "小食", "饮品", "酒水", "甜点"}},
};

// The match is exact. The pointer refers to an element of BUSINESS_TYPES, so the caller must not
// free it; an unknown key gives nullptr.
const BusinessType* find_business_type(std::string_view key) {
  for (const auto& type : BUSINESS_TYPES)
    if (type.key == key) return &type;
  return nullptr;
}

namespace {

// unit2 is a larger pack and unit2_ratio the number of units in it: "un", "caixa", 12 means a box
// of twelve. Products without a pack carry the ratio 0.
struct DemoProduct {
  std::string_view name;
  std::string_view category;
  std::string_view barcode;
  std::string_view unit;
  std::string_view unit2;
  double unit2_ratio;
  // Not implied by the unit: the tomatoes and onions sold by kg have 1, while the nails and
  // screws, also by kg, have 0.
  int weight_item;
  double price;
  double cost;
  double stock;
};

// The shirt at the end has stock 0 because its stock is entered per variant.
constexpr DemoProduct DEMO_RETAIL[] = {
    {"Arroz 5kg", "超市百货", "5600001000011", "saco", "", 0, 0, 620, 550, 40},
    {"Óleo Soja 1L", "超市百货", "5600001000028", "un", "caixa", 12, 0, 350, 300, 60},
    {"Água Mineral 1.5L", "超市百货", "5600001000035", "un", "caixa", 6, 0, 90, 70, 120},
    {"Tomate (kg)", "超市百货", "5600001000042", "kg", "", 0, 1, 150, 110, 25.5},
    {"Cebola (kg)", "超市百货", "5600001000059", "kg", "", 0, 1, 120, 85, 18.3},
    {"Cerveja Strela", "饮料酒水", "5600001000066", "un", "caixa", 24, 0, 130, 105, 96},
    {"Coca-Cola 1.5L", "饮料酒水", "5600001000073", "un", "caixa", 6, 0, 220, 180, 36},
    {"Sabonete", "个人护理", "5600001000080", "un", "caixa", 48, 0, 65, 50, 200},
    {"Pão (un)", "食品", "5600001000189", "un", "", 0, 0, 25, 15, 80},
    {"Leite 1L", "食品", "5600001000196", "un", "caixa", 12, 0, 180, 150, 48},
    {"Camisa Polo (变体)", "服装", "5600001000141", "un", "", 0, 0, 1200, 850, 0},
};

constexpr DemoProduct DEMO_HARDWARE[] = {
    {"Cimento 50kg", "建材", "5600001000097", "saco", "", 0, 0, 950, 820, 30},
    {"Areia (m³)", "建材", "5600001000202", "m3", "", 0, 0, 3200, 2800, 12},
    {"Tubo PVC 50mm", "建材", "5600001000103", "m", "barra", 6, 0, 120, 95, 180},
    {"Tinta Branca 18L", "油漆涂料", "5600001000127", "lata", "", 0, 0, 3800, 3200, 8},
    {"Verniz 1L", "油漆涂料", "5600001000219", "un", "caixa", 12, 0, 650, 520, 24},
    {"Prego 7cm (kg)", "五金工具", "5600001000110", "kg", "caixa", 25, 0, 260, 210, 12},
    {"Martelo", "五金工具", "5600001000226", "un", "caixa", 24, 0, 450, 360, 20},
    {"Parafuso (kg)", "五金工具", "5600001000233", "kg", "caixa", 20, 0, 380, 300, 15},
    {"Fio Elétrico 2.5mm (m)", "电工", "5600001000134", "m", "rolo", 100, 0, 85, 65, 500},
    {"Interruptor", "电工", "5600001000240", "un", "caixa", 50, 0, 120, 90, 150},
    {"Torneira", "水暖", "5600001000257", "un", "caixa", 10, 0, 1500, 1200, 16},
};

// Cerveja Strela has the same barcode here as in DEMO_RETAIL. The two do not meet, because one
// call seeds a single catalogue and only into an empty products table.
constexpr DemoProduct DEMO_RESTAURANT[] = {
    {"Cachupa (prato)", "主菜", "5600001000264", "un", "", 0, 0, 400, 220, 50},
    {"Bifana", "主菜", "5600001000271", "un", "", 0, 0, 250, 130, 40},
    {"Peixe Grelhado", "主菜", "5600001000288", "un", "", 0, 0, 850, 520, 20},
    {"Pastel de Bacalhau", "小食", "5600001000295", "un", "", 0, 0, 100, 55, 60},
    {"Batatas Fritas", "小食", "5600001000301", "dose", "", 0, 0, 200, 90, 45},
    {"Sumo Natural", "饮品", "5600001000318", "un", "", 0, 0, 180, 90, 30},
    {"Água 0.5L", "饮品", "5600001000325", "un", "caixa", 24, 0, 60, 40, 100},
    {"Cerveja Strela", "酒水", "5600001000066", "un", "caixa", 24, 0, 150, 105, 96},
    {"Grogue (dose)", "酒水", "5600001000332", "dose", "garrafa", 12, 0, 100, 60, 80},
    {"Vinho Tinto (garrafa)", "酒水", "5600001000349", "garrafa", "caixa", 6, 0, 900, 650, 12},
    {"Bolo (fatia)", "甜点", "5600001000356", "un", "", 0, 0, 150, 80, 25},
};

// The count is stored because a pointer to the first product no longer knows the length of its
// array.
struct DemoCatalogue {
  std::string_view business_type;
  const DemoProduct* products;
  size_t count;
};
constexpr DemoCatalogue DEMO_PRODUCTS[] = {
    {"retail", DEMO_RETAIL, std::size(DEMO_RETAIL)},
    {"hardware", DEMO_HARDWARE, std::size(DEMO_HARDWARE)},
    {"restaurant", DEMO_RESTAURANT, std::size(DEMO_RESTAURANT)},
};

// Must equal the product's name in DEMO_RETAIL to the letter: the comparison sets has_variants and
// selects the product that the variants are attached to.
constexpr std::string_view DEMO_VARIANTS_PRODUCT = "Camisa Polo (变体)";

struct DemoVariant {
  std::string_view size;
  std::string_view color;
};
// A chosen selection, not every size in every colour: Preto exists only in L and XL. The position
// in this list also determines the variant's barcode, so reordering the entries changes the codes.
constexpr DemoVariant DEMO_VARIANTS[] = {
    {"S", "Azul"}, {"S", "Vermelho"}, {"M", "Azul"}, {"M", "Vermelho"},
    {"L", "Azul"}, {"L", "Vermelho"}, {"L", "Preto"}, {"XL", "Preto"},
};
// Price and cost repeat those of the shirt itself. The stock is per variant, so eight variants
// give 80 shirts.
constexpr double DEMO_VARIANT_PRICE = 1200, DEMO_VARIANT_COST = 850, DEMO_VARIANT_STOCK = 10;

struct DemoCustomer {
  std::string_view name;
  std::string_view nif;
  std::string_view phone;
  std::string_view type;
  std::string_view industry;
  double discount_rate;
};
constexpr DemoCustomer DEMO_CUSTOMERS[] = {
    {"Cliente Normal", "987654321", "+238 999 0001", "normal", "retalho", 0},
    {"Cliente VIP", "987654322", "+238 999 0002", "vip", "retalho", 10},
    {"Construção Mindelo Lda", "556677889", "+238 999 0003", "wholesale", "construção", 0},
    {"Restaurante Sol", "123123123", "+238 999 0004", "wholesale", "restauração", 5},
};

// Should several categories share a name, the one with the lowest id is taken.
constexpr std::string_view SQL_FIND_CATEGORY = "SELECT id FROM categories WHERE name = ? ORDER BY id LIMIT 1";
constexpr std::string_view SQL_INSERT_CATEGORY = "INSERT INTO categories (name, kind) VALUES (?, 'general')";
constexpr std::string_view SQL_ANY_PRODUCT = "SELECT EXISTS (SELECT 1 FROM products)";
constexpr std::string_view SQL_INSERT_PRODUCT =
    "INSERT INTO products (barcode, name, category_id, unit, unit2, unit2_ratio, weight_item, price, cost, "
    "min_stock, has_variants) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 10, ?)";
constexpr std::string_view SQL_INSERT_STOCK = "INSERT INTO stock (product_id, variant_id, qty) VALUES (?, ?, ?)";
constexpr std::string_view SQL_INSERT_VARIANT =
    "INSERT INTO product_variants (product_id, sku, barcode, options_json, price, cost) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view SQL_ANY_CUSTOMER = "SELECT EXISTS (SELECT 1 FROM customers)";
constexpr std::string_view SQL_INSERT_CUSTOMER =
    "INSERT INTO customers (name, nif, phone, type, industry, discount_rate) VALUES (?, ?, ?, ?, ?, ?)";
// Wholesale customers pay 88 % of the price, rounded by SQLite to whole escudos.
constexpr std::string_view SQL_WHOLESALE_PRICES =
    "UPDATE products SET wholesale_price = ROUND(price * 0.88) "
    "WHERE name IN ('Cimento 50kg', 'Tubo PVC 50mm', 'Arroz 5kg', 'Cerveja Strela')";

// Changes only the letters a to z, whatever the locale; the bytes of accented UTF-8 letters pass
// through untouched.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A variable that is set but empty counts as not set and yields the fallback.
std::string setting_from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

constexpr std::string_view SQL_SETTINGS_COUNT = "SELECT COUNT(*) FROM settings";
constexpr std::string_view SQL_INSERT_SETTINGS =
    "INSERT INTO settings (id, company_name, business_type, nif, address, phone, paper_size, vat_rate) "
    "VALUES (1, ?, ?, ?, ?, ?, 'A4', ?)";
constexpr std::string_view SQL_UPDATE_SETTINGS =
    "UPDATE settings SET company_name = ?, business_type = ?, nif = ?, address = ?, phone = ?, vat_rate = ? "
    "WHERE id = 1";
constexpr std::string_view SQL_USER_EXISTS = "SELECT EXISTS (SELECT 1 FROM users WHERE username = ?)";
constexpr std::string_view SQL_INSERT_ADMIN =
    "INSERT INTO users (username, password_hash, full_name, role, pin) VALUES (?, ?, 'Administrador', 'admin', ?)";
constexpr std::string_view SQL_TERMINAL_COUNT = "SELECT COUNT(*) FROM terminals";
constexpr std::string_view SQL_INSERT_TERMINAL = "INSERT INTO terminals (name, machine_id) VALUES (?, '')";

}  // namespace

std::string default_admin_password() { return setting_from_env("LOJIX_ADMIN_PASSWORD", "admin123"); }
std::string initial_admin_pin() { return setting_from_env("LOJIX_ADMIN_PIN", "0000"); }

// Opens no transaction of its own; the caller supplies one if the seeding is to be all or nothing.
// Existing categories are reused, and products and customers are each inserted only while their
// table is empty.
void _seed_catalog(Db& db, std::string_view business_type) {
  const BusinessType* type = find_business_type(business_type);
  if (!type) type = find_business_type("retail");

  std::unordered_map<std::string, int64_t> category_ids;
  for (auto name : type->categories) {
    Value found = db.scalar(SQL_FIND_CATEGORY, {name});
    int64_t id;
    if (found.is_null()) {
      db.execute(SQL_INSERT_CATEGORY, {name});
      id = db.last_insert_id();
    } else {
      id = found.as_int();
    }
    category_ids.emplace(std::string(name), id);
  }

  // A single product of any origin is enough to skip the whole demo catalogue, variants included.
  if (db.scalar(SQL_ANY_PRODUCT).as_int() == 0) {
    const DemoCatalogue* catalogue = nullptr;
    for (const auto& entry : DEMO_PRODUCTS)
      if (entry.business_type == business_type) catalogue = &entry;
    int64_t variant_product = 0;
    // Testing the pointer first ends the loop at once when no catalogue belongs to the business
    // type.
    for (size_t i = 0; catalogue && i < catalogue->count; ++i) {
      const DemoProduct& product = catalogue->products[i];
      bool with_variants = product.name == DEMO_VARIANTS_PRODUCT;
      Value category;
      if (auto found = category_ids.find(std::string(product.category)); found != category_ids.end())
        category = Value(static_cast<long long>(found->second));
      db.execute(SQL_INSERT_PRODUCT, {product.barcode, product.name, category, product.unit, product.unit2,
                                      product.unit2_ratio, product.weight_item, product.price, product.cost,
                                      with_variants ? 1 : 0});
      // The id must be read before the stock row is inserted, because that insert sets a new last
      // id.
      int64_t id = db.last_insert_id();
      // Variant id 0 marks the stock of the product itself, as opposed to that of one of its
      // variants.
      db.execute(SQL_INSERT_STOCK, {static_cast<long long>(id), 0, product.stock});
      if (with_variants) variant_product = id;
    }
    if (business_type == "retail" && variant_product) {
      for (size_t i = 0; i < std::size(DEMO_VARIANTS); ++i) {
        const DemoVariant& variant = DEMO_VARIANTS[i];
        // substr counts bytes, so a colour needs three plain ASCII letters at its start. Size S in
        // "Azul" gives "AZU" and the sku "CAM-S-AZU".
        std::string colour3 = upper_ascii(variant.color.substr(0, 3));
        std::string sku = "CAM-" + std::string(variant.size) + "-" + colour3;
        // The index runs from 0 to 7, giving 5600001000150 to 5600001000157, a range that no
        // product in DEMO_RETAIL uses.
        std::string barcode = "5600001000" + std::to_string(150 + i);
        // The JSON is joined by hand without escaping, which holds as long as sizes and colours in
        // DEMO_VARIANTS contain no quotes or backslashes.
        std::string options =
            "{\"size\":\"" + std::string(variant.size) + "\",\"color\":\"" + std::string(variant.color) + "\"}";
        db.execute(SQL_INSERT_VARIANT, {static_cast<long long>(variant_product), sku, barcode, options,
                                        DEMO_VARIANT_PRICE, DEMO_VARIANT_COST});
        int64_t variant_id = db.last_insert_id();
        db.execute(SQL_INSERT_STOCK,
                   {static_cast<long long>(variant_product), static_cast<long long>(variant_id), DEMO_VARIANT_STOCK});
      }
    }
  }

  if (db.scalar(SQL_ANY_CUSTOMER).as_int() == 0) {
    for (const auto& customer : DEMO_CUSTOMERS)
      db.execute(SQL_INSERT_CUSTOMER, {customer.name, customer.nif, customer.phone, customer.type,
                                       customer.industry, customer.discount_rate});
  }

  // Runs even when no product was inserted; names absent from the catalogue match no row. As the
  // result is computed from price, repeating it does not compound: 950 gives 836 each time, and
  // 120 gives 105.6, rounded to 106.
  db.execute(SQL_WHOLESALE_PRICES);
}

void setup_business(const BusinessSetup& setup) {
  Db db = get_db();
  Tx tx(db);
  // One parameter list serves both statements, so their placeholders must keep the same order.
  // Only the INSERT sets the paper size, which means a repeated setup leaves that choice alone.
  Params business = {setup.company_name, setup.business_type, setup.nif, setup.address, setup.phone, setup.vat_rate};
  if (db.scalar(SQL_SETTINGS_COUNT).as_int() == 0)
    db.execute(SQL_INSERT_SETTINGS, business);
  else
    db.execute(SQL_UPDATE_SETTINGS, business);

  // A user who already has this name is left as is, password and PIN included, so a repeated setup
  // does not reset the sign-in. For a new one only the hash of the password is stored.
  if (db.scalar(SQL_USER_EXISTS, {setup.admin_user}).as_int() == 0) {
    std::string password = setup.admin_password.empty() ? default_admin_password() : setup.admin_password;
    db.execute(SQL_INSERT_ADMIN, {setup.admin_user, hash_password(password), initial_admin_pin()});
  }

  int64_t existing = db.scalar(SQL_TERMINAL_COUNT).as_int();
  // At least one terminal is wanted, even if the setup asks for zero or fewer.
  int64_t wanted = std::max(1, setup.terminal_count);
  // Only adds the difference: with one terminal present and three wanted, numbers 2 and 3 are
  // created. With more present than wanted the loop does not run, and no terminal is removed.
  for (int64_t k = existing + 1; k <= wanted; ++k)
    db.execute(SQL_INSERT_TERMINAL, {"收银台 " + std::to_string(k)});

  _seed_catalog(db, setup.business_type);
  tx.commit();
}

}  // namespace lojix::store
