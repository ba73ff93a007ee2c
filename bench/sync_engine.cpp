// The sync engine against bare baselines, in one run:
//  1. sync runs pushing 5,000 outbox rows from one device and applying them on a second, against
//     a bare client (libnats and SQLite) doing only what moving them needs: it reads the rows,
//     publishes each with acknowledgement and removes them, then fetches them in no-wait batches
//     of 100, writes them durably and acknowledges them (throughput ratio, target >= 0.8); rounds
//     alternate which side goes first, and the median of the per-round ratios is printed with its
//     minimum and maximum;
//  2. snapshot export and import of a data set with 10,000 invoices, against the same rows
//     dumped and loaded with the sqlite3 tool and gzip (time ratio, target <= 2).
// Prints the ratios last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "../tests/sync/nats_server_fixture.h"
#include "bare_pull.h"
#include "base/sqlite.h"
#include "bridges/sql_bridge.h"
#include "migrations/migrations.h"
#include "sync/nats_client.h"
#include "sync/pairing.h"
#include "sync_commands/apply.h"
#include "sync_commands/engine.h"
#include "sync_commands/state.h"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sync::protocol::EntityType;
using sync::protocol::SyncMessage;

namespace {

constexpr int kOutboxRows = 5000;
constexpr int kInvoices = 10000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_sync_engine: %s\n", why.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}
void must(Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
}

struct Folder {
  fs::path path;
  Folder() {
    std::string t = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

sqlite::Database migrated(const fs::path& dir) {
  return must(sql::open_migrated(dir / "invoice.db", migrations::all()), "migrate");
}

std::string uuid(const char* kind, int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(kind[0]) << 24 | i, i);
  return buf;
}

std::string stamp_text(int i) { return "2025-03-14T09:" + std::to_string(10 + i / 6000 % 50) + ":00.000Z"; }

// A customer, an invoice and three items per group of five rows; every row with its outbox row,
// in the forms the interface writes them.
void seed(const sqlite::Database& db, int rows, bool outbox, int round = 0) {
  auto tx = must(sqlite::Transaction::begin(db), "begin");
  must(db.execute("INSERT INTO users (id, name, uuid, created_at, updated_at) VALUES (1, 'Owner', 'user-1', ?, ?)",
                  Json::array({stamp_text(0), stamp_text(0)})),
       "user");
  auto now = static_cast<std::int64_t>(sync::hlc::unix_millis(std::chrono::system_clock::now()));
  auto queue = [&](const std::string& table, const std::string& id, const char* op, Json payload, int i) {
    if (!outbox) return;
    must(db.execute("INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, "
                    "hlc_logical, created_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?)",
                    Json::array({uuid("m", i) + "-" + std::to_string(round), id, table, op, payload.dump(), now + i,
                                 stamp_text(i)})),
         "outbox");
  };
  auto row = [&](const std::string& table, std::int64_t id) { return must(db.select("SELECT * FROM " + table + " WHERE id = ?", Json::array({id})), "row")[0]; };
  std::int64_t customer = 0, invoice = 0;
  std::string invoice_uuid;
  for (int i = 0; i < rows; ++i) {
    const std::string at = stamp_text(i);
    switch (i % 5) {
      case 0: {
        std::string u = uuid("c", i);
        customer = must(db.execute("INSERT INTO customers (name, email, phone, company_name, address, postal_code, city, "
                                   "country, created_by, created_at, updated_at, uuid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
                                   Json::array({"bm9uY2Vub25jZW5vbmNlQ3VzdG9tZXIg" + std::to_string(i), "c@example.org",
                                                "+49 30 1234567", "Company " + std::to_string(i),
                                                "QWRkcmVzcyBjaXBoZXJ0ZXh0IGZvciB0aGUgYmVuY2g=", "MTAxMTU=", "QmVybGlu",
                                                "R2VybWFueQ==", at, at, u})),
                        "customer")
                       .last_insert_id;
        queue("customers", u, "upsert", row("customers", customer), i);
        break;
      }
      case 1: {
        invoice_uuid = uuid("i", i);
        invoice = must(db.execute("INSERT INTO invoices (uuid, invoice_number, user_id, customer_id, customer_name, "
                                  "customer_email, customer_address, customer_city, invoice_date, due_date, header_text, "
                                  "footer_text, total_amount, status, created_at, updated_at) "
                                  "VALUES (?, ?, 1, ?, ?, 'c@example.org', 'Street 1', 'Berlin', '2025-03-14', '2025-03-28', "
                                  "'Thank you for your order {invoice_number}.', 'Payable within 14 days.', 1234.5, 'sent', ?, ?)",
                                  Json::array({invoice_uuid, "INV-" + std::to_string(i), customer, "Customer " + std::to_string(i), at, at})),
                       "invoice")
                      .last_insert_id;
        queue("invoices", invoice_uuid, "upsert", row("invoices", invoice), i);
        break;
      }
      default: {
        std::string u = uuid("t", i);
        auto item = must(db.execute("INSERT INTO invoice_items (invoice_id, position, description, quantity, unit_price, total, "
                                    "unit, tax_rate, discount, uuid) VALUES (?, ?, 'Consulting and implementation work', 1.5, "
                                    "95, 142.5, 'hour', 19, 0, ?)",
                                    Json::array({invoice, i % 5, u})),
                         "item")
                        .last_insert_id;
        Json payload = row("invoice_items", item);
        payload["_invoice_uuid"] = invoice_uuid;
        queue("invoice_items", u, "upsert", payload, i);
      }
    }
  }
  must(tx.commit(), "commit");
}

// ---- 1. sync runs against the bare client

// The two halves of moving the rows, timed apiece to show which one holds a gap.
struct Phases {
  double push_ms = 0;  // the sender's outbox published and removed
  double pull_ms = 0;  // the receiver's pulls and writes
  double total() const { return push_ms + pull_ms; }
};

const char* table_of_kind(const std::string& kind) {
  if (kind == "customer") return "customers";
  if (kind == "invoice") return "invoices";
  if (kind == "invoice_item") return "invoice_items";
  die("bare: unexpected entity type " + kind);
}

// What any client must do to move an outbox from one device to another: read the oldest rows,
// publish each as a change with its id and wait for the acknowledgement, remove the sent rows;
// then fetch the changes through a durable consumer, write each row into the other database, one
// transaction per batch synced to disk, and only then acknowledge them. It keeps the sender's ids
// (the receiving database starts empty) and carries the rows as stored.
Phases bare_round(const std::string& url, const fs::path& a_file, const fs::path& b_file, const std::string& group) {
  auto t0 = Clock::now();
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK || natsConnection_JetStream(&js, nc, nullptr) != NATS_OK)
    die("bare connect");
  jsErrCode jerr{};
  {
    auto a = must(sqlite::Database::open(a_file), "bare open A");
    // Like the engine: a removal lost in a power cut only sends rows again, which the server drops.
    must(a.exec("PRAGMA synchronous = NORMAL"), "bare A");
    auto read = must(a.prepare("SELECT id, message_id, entity_uuid, entity_type, payload, hlc_wall_time FROM sync_outbox "
                               "ORDER BY created_at, id LIMIT 100"),
                     "bare read");
    auto remove = must(a.prepare("DELETE FROM sync_outbox WHERE id IN (SELECT value FROM json_each(?))"), "bare remove");
    while (true) {
      auto rows = must(read.rows(), "bare rows");
      if (rows.empty()) break;
      Json sent = Json::array();
      for (const auto& r : rows) {
        SyncMessage m;
        m.message_id = r["message_id"];
        m.device_id = "00000000000000b0";
        m.entity_type = *EntityType::from_str(r["entity_type"].get<std::string>());
        m.entity_uuid = r["entity_uuid"];
        m.operation = sync::protocol::SyncOperation::Upsert;
        m.hlc = {static_cast<std::uint64_t>(r["hlc_wall_time"].get<std::int64_t>()), 0, m.device_id};
        m.encrypted_payload = r["payload"];
        const std::string body = must(sync::protocol::to_json_text(m), "body");
        const std::string subject = m.subject(group);
        jsPubOptions o;
        jsPubOptions_Init(&o);
        o.MsgId = m.message_id.c_str();
        if (js_Publish(nullptr, js, subject.c_str(), body.data(), static_cast<int>(body.size()), &o, &jerr) != NATS_OK)
          die("bare publish");
        sent.push_back(r["id"]);
      }
      must(remove.bind(Json::array({sent.dump()})), "bare bind");
      must(remove.run(), "bare remove");
    }
  }
  const double push_ms = ms_since(t0);
  std::printf("  bare: push %.0f ms", push_ms);
  const std::string durable = "bare-" + group;
  const std::string filter = "velmora." + group + ".>";
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = durable.c_str();
  cc.FilterSubject = filter.c_str();
  cc.AckPolicy = js_AckExplicit;
  if (js_AddConsumer(nullptr, js, "VELMORA_SYNC", &cc, nullptr, &jerr) != NATS_OK) die("bare consumer");
  std::size_t pulled = 0;
  {
    auto b = must(sqlite::Database::open(b_file), "bare open B");
    std::map<std::string, sqlite::Statement> inserts;
    while (true) {
      auto batch = bench::bare_fetch(nc, durable, 100);
      if (batch.empty()) break;
      auto tx = must(sqlite::Transaction::begin(b), "bare begin");
      for (const auto& msg : batch) {
        Json change = Json::parse(std::string_view(natsMsg_GetData(msg.get()), natsMsg_GetDataLength(msg.get())));
        Json row = Json::parse(change["encrypted_payload"].get<std::string>());
        std::string names, marks;
        Json values = Json::array();
        for (auto& [key, value] : row.items()) {
          if (key.starts_with('_')) continue;  // the parent's uuid the interface adds beside a reference
          names += (names.empty() ? "" : ", ") + key;
          marks += marks.empty() ? "?" : ", ?";
          values.push_back(value);
        }
        const std::string sql = std::string("INSERT OR REPLACE INTO ") + table_of_kind(change["entity_type"]) + " (" +
                                names + ") VALUES (" + marks + ")";
        auto it = inserts.find(sql);
        if (it == inserts.end()) it = inserts.emplace(sql, must(b.prepare(sql), "bare prepare")).first;
        must(it->second.bind(values), "bare bind");
        must(it->second.run(), "bare insert");
      }
      must(tx.commit(), "bare commit");
      bench::bare_ack(nc, batch);
      pulled += batch.size();
    }
  }
  double ms = ms_since(t0);
  std::printf(" + pull and write %.0f ms, in all %.0f ms\n", ms - push_ms, ms);
  if (pulled != static_cast<std::size_t>(kOutboxRows)) die("bare pull missed messages");
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return {push_ms, ms - push_ms};
}

// The engine: device A pushes its outbox, device B pulls and applies. Each device's own
// connection stays open beside the engine's, as the application's SQL bridge keeps one.
Phases engine_round(const std::string& url, const fs::path& a_dir, const fs::path& b_dir) {
  AppHandle a_handle(a_dir), b_handle(b_dir);
  auto a_app = migrated(a_dir), b_app = migrated(b_dir);
  namespace sc = sync_commands;
  must(sc::sync_setup_primary(url, sync::protocol::Token{"t"}, std::nullopt), "set-up");
  auto a_config = *sc::copy_config();
  must(sc::sync_connect(), "connect A");
  auto t0 = Clock::now();
  int sent = 0;
  while (true) {
    auto r = must(sc::sync_now(a_handle), "sync A");
    if (!r["errors"].empty()) die("sync A: " + r["errors"].dump());
    if (r["sent"] == 0) break;
    sent += r["sent"].get<int>();
  }
  double push_ms = ms_since(t0);
  auto b_config = a_config;
  b_config.device_id = "00000000000000bb";
  b_config.is_primary = false;
  sc::install_config(b_config);
  must(sc::sync_connect(), "connect B");
  t0 = Clock::now();
  while (true) {
    auto r = must(sc::sync_now(b_handle), "sync B");
    if (!r["errors"].empty()) die("sync B: " + r["errors"].dump());
    if (r["received"] == 0) break;
  }
  double apply_ms = ms_since(t0);
  must(sc::sync_disconnect(), "disconnect");
  auto held = must(b_app.select("SELECT (SELECT count(*) FROM customers) + (SELECT count(*) FROM invoices) + "
                                "(SELECT count(*) FROM invoice_items) AS n"),
                   "count")[0]["n"]
                  .get<int>();
  if (sent != kOutboxRows || held != kOutboxRows) die("the engine lost rows");
  std::printf("  engine: push %.0f ms + pull and apply %.0f ms\n", push_ms, apply_ms);
  return {push_ms, apply_ms};
}

struct SyncRatios {
  std::vector<double> throughput;  // bare time / engine time, per round
  std::vector<double> push, pull;  // the same for each half
};

SyncRatios bench_sync(const std::string& url, int rounds) {
  SyncRatios out;
  for (int round = 0; round < rounds; ++round) {
    Folder a_dir, b_dir, bare_a, bare_b;
    seed(migrated(a_dir.path), kOutboxRows, true, round);
    seed(migrated(b_dir.path), 0, false);  // the shared user, as a snapshot would have brought it
    {
      auto a = migrated(bare_a.path);
      seed(a, kOutboxRows, true, round);
      // Ids of their own: the server drops a repeated id as a duplicate.
      must(a.exec("UPDATE sync_outbox SET message_id = message_id || '-bare'"), "bare ids");
    }
    seed(migrated(bare_b.path), 0, false);
    const std::string group = "bare" + std::to_string(100000000000 + round);
    Phases engine, bare_side;
    auto bare = [&] { bare_side = bare_round(url, bare_a.path / "invoice.db", bare_b.path / "invoice.db", group); };
    if (round % 2 == 0) {
      engine = engine_round(url, a_dir.path, b_dir.path);
      bare();
    } else {
      bare();
      engine = engine_round(url, a_dir.path, b_dir.path);
    }
    std::printf("round %d: %d rows, engine %.0f ms, bare %.0f ms\n", round, kOutboxRows, engine.total(),
                bare_side.total());
    out.throughput.push_back(bare_side.total() / engine.total());
    out.push.push_back(bare_side.push_ms / engine.push_ms);
    out.pull.push_back(bare_side.pull_ms / engine.pull_ms);
  }
  return out;
}

// ---- 2. snapshots against sqlite3 and gzip

struct SnapshotTimes {
  double engine_ms, tool_ms;
  std::size_t engine_bytes, tool_bytes;
};

SnapshotTimes bench_snapshot() {
  Folder src, dst, tool;
  {
    auto db = migrated(src.path);
    seed(db, kInvoices * 5, false);  // per 5 rows: a customer, an invoice and its three items
    auto n = must(db.select("SELECT count(*) AS n FROM invoices"), "count")[0]["n"].get<int>();
    if (n != kInvoices) die("seeded " + std::to_string(n) + " invoices");
    seed(migrated(dst.path), 0, false);
  }
  namespace sc = sync_commands;
  auto src_app = migrated(src.path), dst_app = migrated(dst.path);  // as the SQL bridge keeps them
  auto t0 = Clock::now();
  auto text = must(sc::sync_export_snapshot(AppHandle(src.path)), "export").get<std::string>();
  double export_ms = ms_since(t0);
  t0 = Clock::now();
  auto counts = must(sc::sync_import_snapshot(AppHandle(dst.path), text), "import");
  double import_ms = ms_since(t0);
  if (counts["invoices"] != kInvoices) die("import counted " + counts.dump());

  const std::string tables = "users customers appointments invoices invoice_items quotes quote_items products company_info";
  const std::string dump = (tool.path / "dump.sql.gz").string(), loaded = (tool.path / "loaded.db").string();
  t0 = Clock::now();
  std::string cmd = "sqlite3 '" + (src.path / "invoice.db").string() + "' '.dump " + tables + "' | gzip -6 > '" + dump + "'";
  if (std::system(cmd.c_str()) != 0) die("sqlite3 .dump failed");
  double dump_ms = ms_since(t0);
  t0 = Clock::now();
  cmd = "gzip -dc '" + dump + "' | sqlite3 '" + loaded + "'";
  if (std::system(cmd.c_str()) != 0) die("sqlite3 load failed");
  double load_ms = ms_since(t0);
  std::size_t tool_bytes = fs::file_size(dump);
  std::printf("snapshot: %d invoices, export %.0f ms + import %.0f ms (%zu bytes of Base64); sqlite3 dump and gzip %.0f ms + load %.0f ms (%zu bytes)\n",
              kInvoices, export_ms, import_ms, text.size(), dump_ms, load_ms, tool_bytes);
  return {export_ms + import_ms, dump_ms + load_ms, text.size(), tool_bytes};
}

}  // namespace

int main() {
  auto server = must(testkit::NatsServer::start(), "nats-server");
  auto ratios = bench_sync(server->url(), 5);
  auto snapshot_times = bench_snapshot();
  for (auto* v : {&ratios.throughput, &ratios.push, &ratios.pull}) std::sort(v->begin(), v->end());
  double snapshot = snapshot_times.engine_ms / snapshot_times.tool_ms;
  auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf("sync throughput engine/bare by half: push median %.3f (min %.3f, max %.3f), pull and apply median %.3f "
              "(min %.3f, max %.3f)\n",
              median(ratios.push), ratios.push.front(), ratios.push.back(), median(ratios.pull), ratios.pull.front(),
              ratios.pull.back());
  std::printf("ratio sync throughput engine/bare: median %.3f (min %.3f, max %.3f; target >= 0.8)\n",
              ratios.throughput[ratios.throughput.size() / 2], ratios.throughput.front(), ratios.throughput.back());
  std::printf("ratio snapshot time engine/sqlite3+gzip %.3f (target <= 2)\n", snapshot);
  return 0;
}
