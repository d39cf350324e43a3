#pragma once
// CSV and PDF exports of the main back-office lists. Each list is one entry of EXPORT_CONFIGS:
// its key (the address /export/<key>), the permission that guards it, its title, its SQL and
// the columns written, in order. An export always covers the whole list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace lojix::exporter {

struct ExportColumn {
  std::string_view member;  // the result column that fills it
  std::string_view label;   // written as is, in every interface language
};

struct ExportConfig {
  std::string_view key;
  std::string_view permission;
  std::string_view title;
  std::string_view sql;
  std::span<const ExportColumn> columns;
};

inline constexpr ExportColumn PRODUCT_COLUMNS[] = {
    {"barcode", "条码"}, {"name", "名称"},      {"price", "售价"},       {"wholesale_price", "批发价"},
    {"cost", "进价"},    {"min_stock", "最低库存"}, {"expiry_date", "保质期"}, {"cat", "分类"},
    {"active", "启用"},
};
inline constexpr ExportColumn STOCK_COLUMNS[] = {
    {"name", "名称"}, {"barcode", "条码"}, {"price", "售价"}, {"qty", "库存数量"}, {"min_stock", "最低库存"},
};
inline constexpr ExportColumn SALES_COLUMNS[] = {
    {"receipt_no", "单号"},    {"doc_type", "类型"},       {"total", "金额"},    {"created_at", "时间"},
    {"customer_name", "客户"}, {"customer_nif", "客户NIF"}, {"cashier", "收银员"},
};
inline constexpr ExportColumn PURCHASE_COLUMNS[] = {
    {"doc_no", "单号"}, {"created_at", "时间"}, {"supplier", "供应商"}, {"total", "金额"}, {"status", "状态"},
};
inline constexpr ExportColumn CUSTOMER_COLUMNS[] = {
    {"name", "名称"},    {"nif", "NIF"},  {"phone", "电话"},          {"email", "邮箱"},
    {"address", "地址"}, {"type", "类型"}, {"discount_rate", "折扣%"},
};
inline constexpr ExportColumn EMPLOYEE_COLUMNS[] = {
    {"name", "姓名"},        {"nif", "NIF"},           {"position", "职位"},       {"phone", "电话"},
    {"base_salary", "基本工资"}, {"hire_date", "入职日期"}, {"inps_number", "INPS号"}, {"active", "在职"},
};
inline constexpr ExportColumn DAILY_COLUMNS[] = {
    {"doc_no", "单号"},         {"day", "日期"},      {"sales_total", "销售总额"}, {"cash_total", "现金"},
    {"card_total", "刷卡"},     {"transfer_total", "转账"}, {"sales_count", "笔数"},     {"created_at", "生成时间"},
};
inline constexpr ExportColumn PAYROLL_COLUMNS[] = {
    {"doc_no", "单号"},        {"year_month", "月份"},  {"emp_name", "员工"},        {"nif", "NIF"},
    {"base_salary", "基本工资"}, {"bonus", "奖金"},      {"leave_pay", "休假"},       {"inps_deduct", "INPS扣"},
    {"advance_deduct", "预支扣"}, {"net_salary", "实发"}, {"paid", "已付"},
};
inline constexpr ExportColumn WASTAGE_COLUMNS[] = {
    {"doc_no", "单号"}, {"created_at", "时间"}, {"total_cost", "成本"},
    {"reason", "原因"}, {"note", "备注"},       {"username", "经办人"},
};
inline constexpr ExportColumn TAX_QUEUE_COLUMNS[] = {
    {"receipt_no", "单号"},    {"doc_type", "类型"},   {"total", "金额"},      {"created_at", "时间"},
    {"customer_name", "客户"}, {"customer_nif", "NIF"}, {"terminal", "收银台"},
};
inline constexpr ExportColumn USER_COLUMNS[] = {
    {"username", "用户名"}, {"full_name", "姓名"}, {"role", "角色"}, {"active", "启用"}, {"created_at", "创建时间"},
};

inline constexpr ExportConfig EXPORT_CONFIGS[] = {
    {"products", "product_manage", "商品列表",
     "SELECT p.barcode, p.name, p.price, p.wholesale_price, p.cost, p.min_stock, p.expiry_date, c.name cat, "
     "p.active FROM products p LEFT JOIN categories c ON c.id = p.category_id ORDER BY c.name, p.name",
     PRODUCT_COLUMNS},
    {"stock", "stock_manage", "库存列表",
     "SELECT p.name, p.barcode, p.price, COALESCE(SUM(s.qty), 0) qty, p.min_stock FROM products p "
     "LEFT JOIN stock s ON s.product_id = p.id GROUP BY p.id ORDER BY p.name",
     STOCK_COLUMNS},
    {"sales", "sales_view", "销售记录",
     "SELECT s.receipt_no, s.doc_type, s.total, s.created_at, s.customer_name, s.customer_nif, s.terminal_id, "
     "u.username cashier FROM sales s LEFT JOIN users u ON u.id = s.user_id ORDER BY s.created_at DESC",
     SALES_COLUMNS},
    {"purchases", "purchase_manage", "采购入库",
     "SELECT p.doc_no, p.created_at, s.name supplier, p.total, p.status FROM purchases p "
     "LEFT JOIN suppliers s ON s.id = p.supplier_id ORDER BY p.created_at DESC",
     PURCHASE_COLUMNS},
    {"customers", "customers", "客户列表",
     "SELECT c.name, c.nif, c.phone, c.email, c.address, c.type, c.discount_rate FROM customers c ORDER BY c.name",
     CUSTOMER_COLUMNS},
    {"employees", "users", "员工列表",
     "SELECT e.name, e.nif, e.position, e.phone, e.base_salary, e.hire_date, e.inps_number, e.active "
     "FROM employees e ORDER BY e.name",
     EMPLOYEE_COLUMNS},
    {"daily", "sales_view", "日结记录",
     "SELECT d.doc_no, d.day, d.sales_total, d.cash_total, d.card_total, d.transfer_total, d.sales_count, "
     "d.created_at FROM daily_settlements d ORDER BY d.day DESC",
     DAILY_COLUMNS},
    {"payroll", "users", "工资单",
     "SELECT p.doc_no, p.year_month, e.name emp_name, e.nif, p.base_salary, p.bonus, p.leave_pay, p.inps_deduct, "
     "p.advance_deduct, p.net_salary, p.paid FROM payroll p LEFT JOIN employees e ON e.id = p.employee_id "
     "ORDER BY p.year_month DESC, e.name",
     PAYROLL_COLUMNS},
    {"wastage", "stock_manage", "消耗/坏损",
     "SELECT w.doc_no, w.created_at, w.total_cost, w.reason, w.note, u.username FROM wastage w "
     "LEFT JOIN users u ON u.id = w.user_id ORDER BY w.created_at DESC",
     WASTAGE_COLUMNS},
    {"tax_queue", "sales_view", "税务队列（待上传 e-Fatura）",
     "SELECT s.receipt_no, s.doc_type, s.total, s.created_at, s.customer_name, s.customer_nif, t.name terminal "
     "FROM sales s LEFT JOIN terminals t ON t.id = s.terminal_id WHERE s.tax_status = 'pending' "
     "ORDER BY s.created_at DESC",
     TAX_QUEUE_COLUMNS},
    {"users", "users", "用户列表",
     "SELECT u.username, u.full_name, u.role, u.active, u.created_at FROM users u ORDER BY u.username",
     USER_COLUMNS},
};

// The entry of a key, or nullptr.
const ExportConfig* find_export(std::string_view key);

// The PDF table shows at most this many rows; the CSV has them all.
inline constexpr size_t PDF_ROW_LIMIT = 200;
// Cells of the PDF are cut to this many characters.
inline constexpr size_t PDF_CELL_CHARS = 60;

// The CSV bytes of rows keyed by column name: UTF-8 with a byte-order mark, CR LF line ends,
// a header line of the labels, fields quoted only when they hold a comma, a quote or a line
// break; null and missing values are empty, integers plain digits, reals in their shortest
// form with at least one decimal.
std::string make_csv(std::span<const ExportColumn> columns, const std::vector<store::Row>& rows);
// The PDF bytes: A4 landscape, the title and the subtitle (left out when empty), a table whose
// header row repeats on every page and which holds the first PDF_ROW_LIMIT rows, then the note
// on the rows left out.
std::string make_pdf(std::span<const ExportColumn> columns, const std::vector<store::Row>& rows,
                     const std::string& title, const std::string& subtitle);

// Runs an export's SQL and writes its CSV while stepping through the rows, so the memory used
// stays close to the size of the CSV itself.
std::string export_csv(store::Db& db, const ExportConfig& config);

// What the PDF of an export needs from the database: the first PDF_ROW_LIMIT rows as cell
// texts and the number of rows of the whole list.
struct PdfRows {
  std::vector<std::vector<std::string>> cells;
  size_t total = 0;
};
PdfRows read_pdf_rows(store::Db& db, const ExportConfig& config);
// The PDF of cells already formatted (as read_pdf_rows gives them); `total` is the number of
// rows of the list, which decides the note.
std::string make_pdf_from_cells(std::span<const ExportColumn> columns, const PdfRows& rows,
                                const std::string& title, const std::string& subtitle);

// "<company> — <title>", with "Lojix" when there is no settings row or its company name is null.
std::string pdf_title(store::Db& db, const ExportConfig& config);
// "导出时间: YYYY-MM-DD HH:MM | 共 N 条".
std::string pdf_subtitle(size_t total);
// "<key>_<YYYYMMDD>.csv" or ".pdf".
std::string export_file_name(const ExportConfig& config, std::string_view extension);

}  // namespace lojix::exporter
