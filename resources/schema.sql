-- Lojix base schema. Runs at every start, on new and on existing databases alike, so every
-- statement must succeed when its object already exists. It creates no rows: the settings
-- row and the first user come from the installation. Columns that older databases lack are
-- added by the migration step of the program; new databases get them here directly.
--
-- Link columns whose "no row" value is 0 carry no foreign key: foreign keys are enforced on
-- every connection and 0 matches no row. Only the lines of a document point at their
-- document with a declared key.
--
-- Tables whose rows can be deleted while their ids live on elsewhere (pushed to the hub, linked
-- from other rows, named by pages) take AUTOINCREMENT, so that an id is never handed out twice;
-- the migration rebuilds these tables of earlier databases the same way.

CREATE TABLE IF NOT EXISTS settings (
  id INTEGER PRIMARY KEY,
  company_name TEXT DEFAULT '',
  business_type TEXT DEFAULT '',
  nif TEXT DEFAULT '',
  address TEXT DEFAULT '',
  phone TEXT DEFAULT '',
  email TEXT DEFAULT '',
  vat_rate REAL DEFAULT 0,
  receipt_footer TEXT DEFAULT '',
  paper_size TEXT DEFAULT 'A4',
  logo TEXT DEFAULT '',
  receipt_header TEXT DEFAULT '',
  efatura_client_id TEXT DEFAULT '',
  efatura_client_secret TEXT DEFAULT '',
  efatura_api_base TEXT DEFAULT 'https://services.efatura.cv',
  efatura_login TEXT DEFAULT '',
  efatura_password TEXT DEFAULT '',
  vip_discount_rate REAL DEFAULT 0,
  wholesale_discount_rate REAL DEFAULT 0,
  inps_employee_rate REAL DEFAULT 8.5,
  inps_employer_rate REAL DEFAULT 16,
  absence_base_days INTEGER DEFAULT 22,
  auto_upload INTEGER DEFAULT 0,
  receipt_printer TEXT DEFAULT '',
  a4_printer TEXT DEFAULT '',
  auto_print_talao INTEGER DEFAULT 1,
  lang TEXT DEFAULT 'zh'
);

CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  username TEXT DEFAULT '' UNIQUE,
  password_hash TEXT DEFAULT '',
  full_name TEXT DEFAULT '',
  role TEXT DEFAULT '',
  pin TEXT DEFAULT '',
  active INTEGER DEFAULT 1,
  created_at TEXT DEFAULT (datetime('now','localtime')),
  lang TEXT DEFAULT '',
  permissions TEXT DEFAULT ''
);

-- One row per sign-in; the signed cookie carries the id. A revoked (or older than 30 days) session
-- no longer signs anybody in.
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  started_at TEXT DEFAULT (datetime('now','localtime')),
  started_unix INTEGER NOT NULL,
  last_seen TEXT DEFAULT '',
  last_seen_unix INTEGER DEFAULT 0,
  revoked INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id);

CREATE TABLE IF NOT EXISTS terminals (
  id INTEGER PRIMARY KEY,
  name TEXT DEFAULT '',
  machine_id TEXT DEFAULT '',
  active INTEGER DEFAULT 1,
  opening_cash REAL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS shifts (
  id INTEGER PRIMARY KEY,
  terminal_id INTEGER DEFAULT 0,
  user_id INTEGER DEFAULT 0,
  opening_cash REAL DEFAULT 0,
  status TEXT DEFAULT '',
  opened_at TEXT DEFAULT (datetime('now','localtime')),
  closed_at TEXT DEFAULT '',
  cash_sales REAL DEFAULT 0,
  card_sales REAL DEFAULT 0,
  declared_cash REAL DEFAULT 0,
  declared_card REAL DEFAULT 0,
  diff REAL DEFAULT 0,
  diff_card REAL DEFAULT 0,
  sales_total REAL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_shifts_terminal_status ON shifts(terminal_id, status);
CREATE INDEX IF NOT EXISTS idx_shifts_opened_at ON shifts(opened_at);
CREATE INDEX IF NOT EXISTS idx_shifts_closed_at ON shifts(closed_at);

CREATE TABLE IF NOT EXISTS categories (
  id INTEGER PRIMARY KEY,
  name TEXT DEFAULT '',
  kind TEXT DEFAULT 'general'
);
CREATE INDEX IF NOT EXISTS idx_categories_name ON categories(name);

CREATE TABLE IF NOT EXISTS products (
  id INTEGER PRIMARY KEY,
  barcode TEXT DEFAULT '',
  name TEXT DEFAULT '',
  category_id INTEGER,
  unit TEXT DEFAULT 'un',
  unit2 TEXT DEFAULT '',
  unit2_ratio REAL DEFAULT 0,
  weight_item INTEGER DEFAULT 0,
  price REAL DEFAULT 0,
  wholesale_price REAL DEFAULT 0,
  cost REAL DEFAULT 0,
  vat_rate REAL DEFAULT 15,
  min_stock REAL DEFAULT 0,
  expiry_date TEXT DEFAULT '',
  has_variants INTEGER DEFAULT 0,
  active INTEGER DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_products_barcode ON products(barcode);
CREATE INDEX IF NOT EXISTS idx_products_name ON products(name);

CREATE TABLE IF NOT EXISTS product_variants (
  id INTEGER PRIMARY KEY,
  product_id INTEGER REFERENCES products(id),
  sku TEXT DEFAULT '',
  barcode TEXT DEFAULT '',
  options_json TEXT DEFAULT '',
  price REAL DEFAULT 0,
  cost REAL DEFAULT 0,
  active INTEGER DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_product_variants_product ON product_variants(product_id);
CREATE INDEX IF NOT EXISTS idx_product_variants_barcode ON product_variants(barcode);

CREATE TABLE IF NOT EXISTS stock (
  product_id INTEGER NOT NULL,
  variant_id INTEGER NOT NULL DEFAULT 0,
  qty REAL DEFAULT 0,
  PRIMARY KEY (product_id, variant_id)
);

CREATE TABLE IF NOT EXISTS stock_movements (
  id INTEGER PRIMARY KEY,
  product_id INTEGER DEFAULT 0,
  variant_id INTEGER DEFAULT 0,
  delta REAL DEFAULT 0,
  qty_after REAL DEFAULT 0,
  type TEXT DEFAULT '',
  ref_id INTEGER DEFAULT 0,
  note TEXT DEFAULT '',
  user_id INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS customers (
  id INTEGER PRIMARY KEY,
  name TEXT DEFAULT '',
  nif TEXT DEFAULT '',
  phone TEXT DEFAULT '',
  email TEXT DEFAULT '',
  address TEXT DEFAULT '',
  type TEXT DEFAULT 'normal',
  industry TEXT DEFAULT '',
  discount_rate REAL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_customers_nif ON customers(nif);

CREATE TABLE IF NOT EXISTS suppliers (
  id INTEGER PRIMARY KEY,
  name TEXT DEFAULT '',
  nif TEXT DEFAULT '',
  phone TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS sales (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  receipt_no TEXT UNIQUE,
  terminal_id INTEGER DEFAULT 1,
  customer_id INTEGER,
  user_id INTEGER DEFAULT 0,
  subtotal REAL DEFAULT 0,
  discount REAL DEFAULT 0,
  vat_amount REAL DEFAULT 0,
  total REAL DEFAULT 0,
  doc_type TEXT DEFAULT 'talao',
  payment_method TEXT DEFAULT '',
  status TEXT DEFAULT 'completed',
  tax_status TEXT DEFAULT 'pending',
  created_at TEXT DEFAULT (datetime('now','localtime')),
  shift_id INTEGER DEFAULT 0,
  nc_id INTEGER DEFAULT 0,
  nc_from INTEGER DEFAULT 0,
  customer_name TEXT DEFAULT '',
  customer_nif TEXT DEFAULT '',
  customer_address TEXT DEFAULT '',
  customer_phone TEXT DEFAULT '',
  customer_email TEXT DEFAULT '',
  nif_verified INTEGER DEFAULT 0,
  converted_to INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sales_created_at ON sales(created_at);
CREATE INDEX IF NOT EXISTS idx_sales_tax_queue ON sales(tax_status, doc_type, created_at);
-- The tax queue page reads the newest pending documents: only they are in this index, newest last.
CREATE INDEX IF NOT EXISTS idx_sales_pending ON sales(id) WHERE tax_status = 'pending';
CREATE INDEX IF NOT EXISTS idx_sales_customer ON sales(customer_id);

CREATE TABLE IF NOT EXISTS sale_items (
  id INTEGER PRIMARY KEY,
  sale_id INTEGER REFERENCES sales(id),
  product_id INTEGER DEFAULT 0,
  variant_id INTEGER DEFAULT 0,
  qty REAL DEFAULT 0,
  price REAL DEFAULT 0,
  cost REAL DEFAULT 0,
  discount REAL DEFAULT 0,
  vat_rate REAL DEFAULT 15.0
);
CREATE INDEX IF NOT EXISTS idx_sale_items_sale ON sale_items(sale_id);
CREATE INDEX IF NOT EXISTS idx_sale_items_product ON sale_items(product_id);

CREATE TABLE IF NOT EXISTS sale_payments (
  id INTEGER PRIMARY KEY,
  sale_id INTEGER REFERENCES sales(id),
  method TEXT DEFAULT 'cash',
  amount REAL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sale_payments_sale ON sale_payments(sale_id);

CREATE TABLE IF NOT EXISTS suspended_carts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cart_json TEXT DEFAULT '[]',
  discount REAL DEFAULT 0,
  customer_id INTEGER DEFAULT 0,
  customer_name TEXT DEFAULT '',
  total REAL DEFAULT 0,
  item_count INTEGER DEFAULT 0,
  user_id INTEGER DEFAULT 0,
  terminal_id INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now','localtime'))
);

CREATE TABLE IF NOT EXISTS purchases (
  id INTEGER PRIMARY KEY,
  supplier_id INTEGER,
  doc_no TEXT DEFAULT '',
  total REAL DEFAULT 0,
  status TEXT DEFAULT 'received',
  user_id INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_purchases_created_at ON purchases(created_at);

CREATE TABLE IF NOT EXISTS purchase_items (
  id INTEGER PRIMARY KEY,
  purchase_id INTEGER REFERENCES purchases(id),
  product_id INTEGER DEFAULT 0,
  variant_id INTEGER DEFAULT 0,
  qty REAL DEFAULT 0,
  cost REAL DEFAULT 0,
  wholesale_price REAL DEFAULT 0,
  sale_price REAL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_purchase_items_purchase ON purchase_items(purchase_id);

CREATE TABLE IF NOT EXISTS wastage (
  id INTEGER PRIMARY KEY,
  doc_no TEXT DEFAULT '',
  reason TEXT DEFAULT 'expirado',
  total_cost REAL DEFAULT 0,
  user_id INTEGER DEFAULT 0,
  note TEXT DEFAULT '',
  created_at TEXT DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_wastage_created_at ON wastage(created_at);

CREATE TABLE IF NOT EXISTS wastage_items (
  id INTEGER PRIMARY KEY,
  wastage_id INTEGER REFERENCES wastage(id),
  product_id INTEGER DEFAULT 0,
  variant_id INTEGER DEFAULT 0,
  qty REAL DEFAULT 0,
  cost REAL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_wastage_items_wastage ON wastage_items(wastage_id);

CREATE TABLE IF NOT EXISTS inventory_counts (
  id INTEGER PRIMARY KEY,
  doc_no TEXT DEFAULT '',
  inv_date TEXT DEFAULT '',
  total_diff_qty REAL DEFAULT 0,
  total_diff_value REAL DEFAULT 0,
  user_id INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS inventory_count_items (
  id INTEGER PRIMARY KEY,
  count_id INTEGER REFERENCES inventory_counts(id),
  product_id INTEGER DEFAULT 0,
  variant_id INTEGER DEFAULT 0,
  sys_qty REAL DEFAULT 0,
  real_qty REAL DEFAULT 0,
  diff REAL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_inventory_count_items_count ON inventory_count_items(count_id);

CREATE TABLE IF NOT EXISTS daily_settlements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_no TEXT DEFAULT '',
  day TEXT UNIQUE,
  terminal_count INTEGER DEFAULT 0,
  shifts_count INTEGER DEFAULT 0,
  sales_count INTEGER DEFAULT 0,
  sales_total REAL DEFAULT 0,
  cash_total REAL DEFAULT 0,
  card_total REAL DEFAULT 0,
  transfer_total REAL DEFAULT 0,
  discount_total REAL DEFAULT 0,
  void_count INTEGER DEFAULT 0,
  void_total REAL DEFAULT 0,
  diff_cash REAL DEFAULT 0,
  diff_card REAL DEFAULT 0,
  detail_json TEXT DEFAULT '[]',
  user_id INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now','localtime'))
);

CREATE TABLE IF NOT EXISTS employees (
  id INTEGER PRIMARY KEY,
  name TEXT DEFAULT '',
  nif TEXT DEFAULT '',
  phone TEXT DEFAULT '',
  position TEXT DEFAULT '',
  base_salary REAL DEFAULT 0,
  hire_date TEXT DEFAULT '',
  inps_number TEXT DEFAULT '',
  active INTEGER DEFAULT 1,
  deleted INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS payroll (
  id INTEGER PRIMARY KEY,
  doc_no TEXT DEFAULT '',
  year_month TEXT DEFAULT '',
  employee_id INTEGER DEFAULT 0,
  base_salary REAL DEFAULT 0,
  bonus REAL DEFAULT 0,
  leave_pay REAL DEFAULT 0,
  absence_days REAL DEFAULT 0,
  absence_deduct REAL DEFAULT 0,
  advance_deduct REAL DEFAULT 0,
  inps_deduct REAL DEFAULT 0,
  net_salary REAL DEFAULT 0,
  paid INTEGER DEFAULT 0,
  UNIQUE (year_month, employee_id)
);

CREATE TABLE IF NOT EXISTS salary_advances (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  employee_id INTEGER DEFAULT 0,
  amount REAL DEFAULT 0,
  advance_date TEXT DEFAULT '',
  note TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_salary_advances_employee ON salary_advances(employee_id);
