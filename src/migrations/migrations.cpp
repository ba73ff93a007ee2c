// The schema, one version per entry. Every database records a checksum of each applied text
// and refuses to start when one differs, so these texts must never change, not even by a blank;
// a schema change is a new version appended at the end.
#include "migrations/migrations.h"

namespace velmora::migrations {

namespace {
// The continuation lines of the raw literals carry their indentation as part of the text.
const Migration kList[] = {
    {1, "create users table for biometric auth",
     R"sql(CREATE TABLE IF NOT EXISTS users (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL,
                created_at TEXT,
                updated_at TEXT
            ))sql"},
    {2, "create customers table",
     R"sql(CREATE TABLE IF NOT EXISTS customers (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL,
                email TEXT,
                phone TEXT,
                company_name TEXT,
                vat_number TEXT,
                address TEXT,
                postal_code TEXT,
                city TEXT,
                country TEXT,
                created_by INTEGER NOT NULL,
                created_at TEXT,
                updated_at TEXT,
                FOREIGN KEY (created_by) REFERENCES users(id)
            ))sql"},
    {3, "create appointments table",
     R"sql(CREATE TABLE IF NOT EXISTS appointments (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                customer_id INTEGER NOT NULL,
                user_id INTEGER NOT NULL,
                title TEXT NOT NULL,
                description TEXT,
                notes TEXT,
                start_time TEXT NOT NULL,
                end_time TEXT NOT NULL,
                paid INTEGER DEFAULT 0,
                price REAL DEFAULT 0,
                invoice_id INTEGER REFERENCES invoices(id),
                created_at TEXT,
                updated_at TEXT,
                FOREIGN KEY (customer_id) REFERENCES customers(id),
                FOREIGN KEY (user_id) REFERENCES users(id)
            ))sql"},
    {4, "create invoices table",
     R"sql(CREATE TABLE IF NOT EXISTS invoices (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                invoice_number TEXT NOT NULL UNIQUE,
                user_id INTEGER NOT NULL,
                customer_id INTEGER NOT NULL,
                customer_name TEXT NOT NULL,
                customer_email TEXT,
                customer_phone TEXT,
                customer_address TEXT,
                customer_postal_code TEXT,
                customer_city TEXT,
                customer_country TEXT,
                invoice_date TEXT NOT NULL,
                due_date TEXT,
                total_amount REAL NOT NULL,
                status TEXT DEFAULT 'draft',
                notes TEXT,
                pdf_data TEXT,
                locked_at TEXT,
                created_at TEXT,
                updated_at TEXT,
                FOREIGN KEY (user_id) REFERENCES users(id),
                FOREIGN KEY (customer_id) REFERENCES customers(id)
            ))sql"},
    {5, "create invoice_items table",
     R"sql(CREATE TABLE IF NOT EXISTS invoice_items (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                invoice_id INTEGER NOT NULL,
                appointment_id INTEGER,
                position INTEGER NOT NULL,
                description TEXT NOT NULL,
                quantity INTEGER DEFAULT 1,
                unit_price REAL NOT NULL,
                total REAL NOT NULL,
                FOREIGN KEY (invoice_id) REFERENCES invoices(id) ON DELETE CASCADE,
                FOREIGN KEY (appointment_id) REFERENCES appointments(id)
            ))sql"},
    {6, "create company_info table",
     R"sql(CREATE TABLE IF NOT EXISTS company_info (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                user_id INTEGER NOT NULL,
                company_name TEXT,
                address TEXT,
                postal_code TEXT,
                city TEXT,
                country TEXT,
                vat_number TEXT,
                tax_number TEXT,
                tax_percentage REAL,
                iban TEXT,
                bic TEXT,
                logo TEXT,
                created_at TEXT,
                updated_at TEXT,
                FOREIGN KEY (user_id) REFERENCES users(id)
            ))sql"},
    {7, "create quotes table",
     R"sql(CREATE TABLE IF NOT EXISTS quotes (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                quote_number TEXT NOT NULL UNIQUE,
                user_id INTEGER NOT NULL,
                customer_id INTEGER NOT NULL,
                customer_name TEXT NOT NULL,
                customer_email TEXT,
                customer_phone TEXT,
                customer_address TEXT,
                customer_postal_code TEXT,
                customer_city TEXT,
                customer_country TEXT,
                quote_date TEXT NOT NULL,
                valid_until TEXT,
                total_amount REAL NOT NULL DEFAULT 0,
                status TEXT NOT NULL DEFAULT 'draft',
                notes TEXT,
                pdf_data TEXT,
                created_at TEXT NOT NULL,
                updated_at TEXT NOT NULL,
                FOREIGN KEY (user_id) REFERENCES users(id),
                FOREIGN KEY (customer_id) REFERENCES customers(id)
            ))sql"},
    {8, "create quote_items table",
     R"sql(CREATE TABLE IF NOT EXISTS quote_items (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                quote_id INTEGER NOT NULL,
                position INTEGER NOT NULL,
                description TEXT NOT NULL,
                quantity REAL NOT NULL DEFAULT 1,
                unit_price REAL NOT NULL DEFAULT 0,
                total REAL NOT NULL DEFAULT 0,
                FOREIGN KEY (quote_id) REFERENCES quotes(id) ON DELETE CASCADE
            ))sql"},
    {9, "add unit column to invoice_items",
     R"sql(ALTER TABLE invoice_items ADD COLUMN unit TEXT NOT NULL DEFAULT 'piece')sql"},
    {10, "add unit column to quote_items",
     R"sql(ALTER TABLE quote_items ADD COLUMN unit TEXT NOT NULL DEFAULT 'piece')sql"},
    {11, "add bank_name to company_info",
     R"sql(ALTER TABLE company_info ADD COLUMN bank_name TEXT)sql"},
    {12, "add tax_rate and discount to invoice_items",
     R"sql(ALTER TABLE invoice_items ADD COLUMN tax_rate REAL NOT NULL DEFAULT 0; ALTER TABLE invoice_items ADD COLUMN discount REAL NOT NULL DEFAULT 0;)sql"},
    {13, "add tax_rate and discount to quote_items",
     R"sql(ALTER TABLE quote_items ADD COLUMN tax_rate REAL NOT NULL DEFAULT 0; ALTER TABLE quote_items ADD COLUMN discount REAL NOT NULL DEFAULT 0;)sql"},
    {14, "add header_text, footer_text, delivery_date, reference_number to invoices",
     R"sql(ALTER TABLE invoices ADD COLUMN header_text TEXT; ALTER TABLE invoices ADD COLUMN footer_text TEXT; ALTER TABLE invoices ADD COLUMN delivery_date TEXT; ALTER TABLE invoices ADD COLUMN reference_number TEXT;)sql"},
    {15, "add header_text, footer_text to quotes",
     R"sql(ALTER TABLE quotes ADD COLUMN header_text TEXT; ALTER TABLE quotes ADD COLUMN footer_text TEXT;)sql"},
    {16, "add onboarding_completed to users",
     R"sql(ALTER TABLE users ADD COLUMN onboarding_completed INTEGER NOT NULL DEFAULT 0)sql"},
    {17, "create products table",
     R"sql(CREATE TABLE IF NOT EXISTS products (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                user_id INTEGER NOT NULL,
                name TEXT NOT NULL,
                description TEXT,
                unit_price REAL NOT NULL DEFAULT 0,
                unit TEXT NOT NULL DEFAULT 'piece',
                tax_rate REAL NOT NULL DEFAULT 0,
                created_at TEXT NOT NULL,
                updated_at TEXT NOT NULL,
                FOREIGN KEY (user_id) REFERENCES users(id)
            ))sql"},
    {18, "add default header/footer templates to company_info",
     R"sql(ALTER TABLE company_info ADD COLUMN default_invoice_header TEXT; ALTER TABLE company_info ADD COLUMN default_invoice_footer TEXT; ALTER TABLE company_info ADD COLUMN default_quote_header TEXT; ALTER TABLE company_info ADD COLUMN default_quote_footer TEXT;)sql"},
    {19, "add contact_person to company_info",
     R"sql(ALTER TABLE company_info ADD COLUMN contact_person TEXT;)sql"},
    {20, "add uuid columns to all entity tables",
     R"sql(ALTER TABLE users ADD COLUMN uuid TEXT;
                  ALTER TABLE customers ADD COLUMN uuid TEXT;
                  ALTER TABLE appointments ADD COLUMN uuid TEXT;
                  ALTER TABLE invoices ADD COLUMN uuid TEXT;
                  ALTER TABLE invoice_items ADD COLUMN uuid TEXT;
                  ALTER TABLE quotes ADD COLUMN uuid TEXT;
                  ALTER TABLE quote_items ADD COLUMN uuid TEXT;
                  ALTER TABLE products ADD COLUMN uuid TEXT;
                  ALTER TABLE company_info ADD COLUMN uuid TEXT;
                  CREATE UNIQUE INDEX IF NOT EXISTS idx_users_uuid ON users(uuid);
                  CREATE UNIQUE INDEX IF NOT EXISTS idx_customers_uuid ON customers(uuid);
                  CREATE UNIQUE INDEX IF NOT EXISTS idx_appointments_uuid ON appointments(uuid);
                  CREATE UNIQUE INDEX IF NOT EXISTS idx_invoices_uuid ON invoices(uuid);
                  CREATE UNIQUE INDEX IF NOT EXISTS idx_invoice_items_uuid ON invoice_items(uuid);
                  CREATE UNIQUE INDEX IF NOT EXISTS idx_quotes_uuid ON quotes(uuid);
                  CREATE UNIQUE INDEX IF NOT EXISTS idx_quote_items_uuid ON quote_items(uuid);
                  CREATE UNIQUE INDEX IF NOT EXISTS idx_products_uuid ON products(uuid);
                  CREATE UNIQUE INDEX IF NOT EXISTS idx_company_info_uuid ON company_info(uuid);)sql"},
    {21, "add soft delete columns to syncable entities",
     R"sql(ALTER TABLE users ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;
                  ALTER TABLE customers ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;
                  ALTER TABLE appointments ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;
                  ALTER TABLE invoices ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;
                  ALTER TABLE invoice_items ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;
                  ALTER TABLE quotes ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;
                  ALTER TABLE quote_items ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;
                  ALTER TABLE products ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;
                  ALTER TABLE company_info ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;)sql"},
    {22, "create sync_device table for device identity",
     R"sql(CREATE TABLE IF NOT EXISTS sync_device (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                device_id TEXT UNIQUE NOT NULL,
                device_name TEXT,
                is_self INTEGER NOT NULL DEFAULT 0,
                last_seen_at TEXT,
                created_at TEXT NOT NULL
            );)sql"},
    {23, "create sync_metadata table for change tracking",
     R"sql(CREATE TABLE IF NOT EXISTS sync_metadata (
                entity_uuid TEXT NOT NULL,
                entity_type TEXT NOT NULL,
                hlc_wall_time INTEGER NOT NULL,
                hlc_logical INTEGER NOT NULL,
                hlc_node_id TEXT NOT NULL,
                checksum TEXT NOT NULL,
                is_synced INTEGER NOT NULL DEFAULT 0,
                synced_at TEXT,
                created_at TEXT NOT NULL,
                updated_at TEXT NOT NULL,
                PRIMARY KEY (entity_uuid, entity_type)
            );
            CREATE INDEX IF NOT EXISTS idx_sync_metadata_unsynced ON sync_metadata(is_synced, entity_type);
            CREATE INDEX IF NOT EXISTS idx_sync_metadata_hlc ON sync_metadata(hlc_wall_time, hlc_logical);)sql"},
    {24, "create sync_outbox table for offline queue",
     R"sql(CREATE TABLE IF NOT EXISTS sync_outbox (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                message_id TEXT UNIQUE NOT NULL,
                entity_uuid TEXT NOT NULL,
                entity_type TEXT NOT NULL,
                operation TEXT NOT NULL,
                payload TEXT NOT NULL,
                hlc_wall_time INTEGER NOT NULL,
                hlc_logical INTEGER NOT NULL,
                attempts INTEGER NOT NULL DEFAULT 0,
                last_attempt_at TEXT,
                created_at TEXT NOT NULL
            );
            CREATE INDEX IF NOT EXISTS idx_sync_outbox_pending ON sync_outbox(attempts, created_at);)sql"},
    {25, "create sync_cursor table for sync resumption",
     R"sql(CREATE TABLE IF NOT EXISTS sync_cursor (
                stream_name TEXT PRIMARY KEY,
                sequence_number INTEGER NOT NULL,
                last_message_id TEXT,
                updated_at TEXT NOT NULL
            );)sql"},
    {26, "make customer_id nullable in invoices table",
     R"sql(CREATE TABLE invoices_new (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                uuid TEXT,
                invoice_number TEXT NOT NULL UNIQUE,
                user_id INTEGER NOT NULL,
                customer_id INTEGER,
                customer_name TEXT NOT NULL,
                customer_email TEXT,
                customer_phone TEXT,
                customer_address TEXT,
                customer_postal_code TEXT,
                customer_city TEXT,
                customer_country TEXT,
                invoice_date TEXT NOT NULL,
                due_date TEXT,
                delivery_date TEXT,
                reference_number TEXT,
                header_text TEXT,
                footer_text TEXT,
                total_amount REAL NOT NULL,
                status TEXT DEFAULT 'draft',
                notes TEXT,
                pdf_data TEXT,
                locked_at TEXT,
                is_deleted INTEGER DEFAULT 0,
                created_at TEXT,
                updated_at TEXT,
                FOREIGN KEY (user_id) REFERENCES users(id),
                FOREIGN KEY (customer_id) REFERENCES customers(id)
            );
            INSERT INTO invoices_new SELECT id, uuid, invoice_number, user_id, customer_id, customer_name, customer_email, customer_phone, customer_address, customer_postal_code, customer_city, customer_country, invoice_date, due_date, delivery_date, reference_number, header_text, footer_text, total_amount, status, notes, pdf_data, locked_at, is_deleted, created_at, updated_at FROM invoices;
            DROP TABLE invoices;
            ALTER TABLE invoices_new RENAME TO invoices;)sql", true},
    {27, "add currency columns to company_info, invoices, and quotes",
     R"sql(ALTER TABLE company_info ADD COLUMN default_currency TEXT DEFAULT 'EUR';
                  ALTER TABLE invoices ADD COLUMN currency TEXT DEFAULT 'EUR';
                  ALTER TABLE quotes ADD COLUMN currency TEXT DEFAULT 'EUR';)sql"},
    {28, "add notes column to invoice_items and quote_items",
     R"sql(ALTER TABLE invoice_items ADD COLUMN notes TEXT;
                  ALTER TABLE quote_items ADD COLUMN notes TEXT;)sql"},
    {29, "add paid_at column to invoices",
     R"sql(ALTER TABLE invoices ADD COLUMN paid_at TEXT;)sql"},
    // Every reference that a delete checks or a document lookup follows, the orders the lists
    // and the dashboard read in, the dashboard's sums (answered from the index alone), and the
    // order the sync run publishes in.
    {30, "add indexes on references, list orders and the outbox order",
     R"sql(CREATE INDEX IF NOT EXISTS idx_invoice_items_invoice_id ON invoice_items(invoice_id);
                  CREATE INDEX IF NOT EXISTS idx_quote_items_quote_id ON quote_items(quote_id);
                  CREATE INDEX IF NOT EXISTS idx_appointments_invoice_id ON appointments(invoice_id);
                  CREATE INDEX IF NOT EXISTS idx_appointments_customer_id ON appointments(customer_id);
                  CREATE INDEX IF NOT EXISTS idx_invoices_customer_id ON invoices(customer_id);
                  CREATE INDEX IF NOT EXISTS idx_quotes_customer_id ON quotes(customer_id);
                  CREATE INDEX IF NOT EXISTS idx_customers_created_by ON customers(created_by);
                  CREATE INDEX IF NOT EXISTS idx_products_user_name ON products(user_id, name);
                  CREATE INDEX IF NOT EXISTS idx_invoices_user_date ON invoices(user_id, invoice_date);
                  CREATE INDEX IF NOT EXISTS idx_invoices_user_created ON invoices(user_id, created_at);
                  CREATE INDEX IF NOT EXISTS idx_invoices_user_status ON invoices(user_id, status, invoice_date, currency, total_amount, customer_id, customer_name);
                  CREATE INDEX IF NOT EXISTS idx_quotes_user_date ON quotes(user_id, quote_date);
                  CREATE INDEX IF NOT EXISTS idx_quotes_user_created ON quotes(user_id, created_at);
                  CREATE INDEX IF NOT EXISTS idx_sync_outbox_order ON sync_outbox(created_at, id);)sql"},
    // The sync engine's own tables: changes of other devices that wait for a row or for the
    // clock, the parts of changes sent in pieces, and what the engine knows of the server's
    // stream; with the lookups every pulled change makes. Earlier builds of the engine made the
    // same objects at run time, hence IF NOT EXISTS.
    {31, "create sync_inbox, sync_parts and sync_state tables and the sync lookup indexes",
     R"sql(CREATE TABLE IF NOT EXISTS sync_inbox (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                message_id TEXT NOT NULL UNIQUE,
                entity_type TEXT NOT NULL,
                entity_uuid TEXT NOT NULL,
                operation TEXT NOT NULL,
                hlc_wall_time INTEGER NOT NULL,
                hlc_logical INTEGER NOT NULL,
                hlc_node_id TEXT NOT NULL,
                message TEXT NOT NULL,
                waits_for TEXT NOT NULL,
                reason TEXT NOT NULL,
                received_at TEXT NOT NULL
            );
            CREATE TABLE IF NOT EXISTS sync_parts (
                change_id TEXT NOT NULL,
                part INTEGER NOT NULL,
                parts INTEGER NOT NULL,
                message TEXT NOT NULL,
                received_at TEXT NOT NULL,
                PRIMARY KEY (change_id, part)
            );
            CREATE TABLE IF NOT EXISTS sync_state (
                key TEXT PRIMARY KEY,
                value TEXT NOT NULL,
                updated_at TEXT NOT NULL
            );
            CREATE INDEX IF NOT EXISTS sync_outbox_entity ON sync_outbox(entity_uuid);
            CREATE INDEX IF NOT EXISTS sync_invoices_uuid ON invoices(uuid);)sql"},
    // Every sync pass that changed documents looks for those still carrying a number suffix; they
    // are few, but without these the look scans every invoice and quote.
    {32, "add indexes on documents whose number carries a suffix",
     R"sql(CREATE INDEX IF NOT EXISTS idx_invoices_number_suffixed ON invoices(COALESCE(created_at, ''), uuid)
                WHERE length(uuid) >= 4 AND length(invoice_number) > 5
                  AND substr(invoice_number, -5) = '-' || substr(uuid, 1, 4);
            CREATE INDEX IF NOT EXISTS idx_quotes_number_suffixed ON quotes(COALESCE(created_at, ''), uuid)
                WHERE length(uuid) >= 4 AND length(quote_number) > 5
                  AND substr(quote_number, -5) = '-' || substr(uuid, 1, 4);)sql"},
    // One company record per user: of several (two devices that saved offline, under a build
    // that kept both), the one saved last stays, as the interface reads it.
    {33, "keep one company_info row per user",
     R"sql(DELETE FROM company_info WHERE id IN (
                SELECT c.id FROM company_info c WHERE EXISTS (
                  SELECT 1 FROM company_info o WHERE o.user_id = c.user_id AND o.id <> c.id AND (
                    COALESCE(o.updated_at, '') > COALESCE(c.updated_at, '')
                    OR (COALESCE(o.updated_at, '') = COALESCE(c.updated_at, '') AND COALESCE(o.uuid, '') > COALESCE(c.uuid, ''))
                    OR (COALESCE(o.updated_at, '') = COALESCE(c.updated_at, '') AND COALESCE(o.uuid, '') = COALESCE(c.uuid, '') AND o.id > c.id))));)sql"},
    // Two invoices locked on two devices while offline each keep the number their sent PDF
    // shows: a number is unique among invoices unless both holders are locked. The triggers
    // answer as the unique column did, so a number typed twice is still refused.
    {34, "let two locked invoices share a number",
     R"sql(CREATE TABLE invoices_new (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                uuid TEXT,
                invoice_number TEXT NOT NULL,
                user_id INTEGER NOT NULL,
                customer_id INTEGER,
                customer_name TEXT NOT NULL,
                customer_email TEXT,
                customer_phone TEXT,
                customer_address TEXT,
                customer_postal_code TEXT,
                customer_city TEXT,
                customer_country TEXT,
                invoice_date TEXT NOT NULL,
                due_date TEXT,
                delivery_date TEXT,
                reference_number TEXT,
                header_text TEXT,
                footer_text TEXT,
                total_amount REAL NOT NULL,
                status TEXT DEFAULT 'draft',
                notes TEXT,
                pdf_data TEXT,
                locked_at TEXT,
                is_deleted INTEGER DEFAULT 0,
                created_at TEXT,
                updated_at TEXT,
                currency TEXT DEFAULT 'EUR',
                paid_at TEXT,
                FOREIGN KEY (user_id) REFERENCES users(id),
                FOREIGN KEY (customer_id) REFERENCES customers(id)
            );
            INSERT INTO invoices_new SELECT id, uuid, invoice_number, user_id, customer_id, customer_name, customer_email, customer_phone, customer_address, customer_postal_code, customer_city, customer_country, invoice_date, due_date, delivery_date, reference_number, header_text, footer_text, total_amount, status, notes, pdf_data, locked_at, is_deleted, created_at, updated_at, currency, paid_at FROM invoices;
            DROP TABLE invoices;
            ALTER TABLE invoices_new RENAME TO invoices;
            CREATE INDEX idx_invoices_number ON invoices(invoice_number);
            CREATE INDEX idx_invoices_customer_id ON invoices(customer_id);
            CREATE INDEX idx_invoices_user_date ON invoices(user_id, invoice_date);
            CREATE INDEX idx_invoices_user_created ON invoices(user_id, created_at);
            CREATE INDEX idx_invoices_user_status ON invoices(user_id, status, invoice_date, currency, total_amount, customer_id, customer_name);
            CREATE INDEX sync_invoices_uuid ON invoices(uuid);
            CREATE INDEX idx_invoices_number_suffixed ON invoices(COALESCE(created_at, ''), uuid)
                WHERE length(uuid) >= 4 AND length(invoice_number) > 5
                  AND substr(invoice_number, -5) = '-' || substr(uuid, 1, 4);
            CREATE TRIGGER invoices_number_insert BEFORE INSERT ON invoices
                WHEN EXISTS (SELECT 1 FROM invoices o WHERE o.invoice_number = NEW.invoice_number AND o.id IS NOT NEW.id
                             AND (COALESCE(NEW.locked_at, '') = '' OR COALESCE(o.locked_at, '') = ''))
                BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: invoices.invoice_number'); END;
            CREATE TRIGGER invoices_number_update BEFORE UPDATE OF invoice_number, locked_at ON invoices
                WHEN EXISTS (SELECT 1 FROM invoices o WHERE o.invoice_number = NEW.invoice_number AND o.id <> NEW.id
                             AND (COALESCE(NEW.locked_at, '') = '' OR COALESCE(o.locked_at, '') = ''))
                BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: invoices.invoice_number'); END;)sql", true},
};
}  // namespace

// Returns the versions in kList's order, 1 to 34 with no gap. Each entry then meets the tables
// earlier entries made: 9 and 12 add columns to the invoice_items of 5. Entry 34 copies the 28
// columns that 26, 27 and 29 leave invoices with, and INSERT ... SELECT matches them by position.
// A new entry goes at the end with the next number.
const std::vector<Migration>& all() {
  // A function-local static is built once, on the first call, and C++ makes that initialization
  // thread-safe. It copies every Migration from kList, so callers get a vector while the table
  // itself stays a plain array.
  static const std::vector<Migration> list(std::begin(kList), std::end(kList));
  // Every call returns a reference to the same vector. It lives until the program ends, so the
  // reference stays valid after the call returns.
  return list;
}

}  // namespace velmora::migrations
