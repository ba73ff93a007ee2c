// A device flooded by another with changes it cannot apply (parts of changes whose rest never
// comes, changes of rows whose parents never come), while its interface keeps reading and
// writing: its database file and the file's write-ahead log end near what the engine keeps.
#include <nats/nats.h>

#include <atomic>
#include <system_error>

#include "support.h"
#include "sync/protocol.h"

namespace velmora::synctest {
namespace {

// The size of a file, 0 when it is not there.
std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// Messages published straight onto the group's subjects, as a device gone bad would send them.
class Publisher {
 public:
  explicit Publisher(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~Publisher() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The group of the devices: the second word of the subject of a message they published.
  std::string group() {
    natsMsg* msg = nullptr;
    jsErrCode jerr{};
    if (js_GetMsg(&msg, js_, "VELMORA_SYNC", 1, nullptr, &jerr) != NATS_OK) return {};
    std::string subject = natsMsg_GetSubject(msg);
    natsMsg_Destroy(msg);
    const auto from = subject.find('.') + 1;
    return subject.substr(from, subject.find('.', from) - from);
  }

  void publish(const sync::protocol::SyncMessage& m, const std::string& group) {
    auto body = sync::protocol::to_json_text(m);
    ASSERT_TRUE(body) << body.error();
    jsPubAck* ack = nullptr;
    jsErrCode jerr{};
    ASSERT_EQ(js_Publish(&ack, js_, m.subject(group).c_str(), body->data(), static_cast<int>(body->size()), nullptr,
                         &jerr),
              NATS_OK)
        << jerr;
    jsPubAck_Destroy(ack);
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

sync::protocol::SyncMessage change(const std::string& device, sync::protocol::EntityType type, const std::string& uuid,
                                   sync::protocol::SyncOperation op, std::uint64_t wall, std::string payload) {
  sync::protocol::SyncMessage m;
  m.message_id = new_uuid();
  m.device_id = device;
  m.entity_type = type;
  m.entity_uuid = uuid;
  m.operation = op;
  m.hlc = {wall, 0, device};
  m.encrypted_payload = std::move(payload);
  return m;
}

TEST(BoundedFile, AFloodOfChangesThatCannotBeAppliedLeavesTheFileNearWhatTheEngineKeeps) {
  auto started = testkit::NatsServer::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = *started;
  Device a{"a"}, r{"r"};
  const std::int64_t user = a.create_user("Owner");
  r.host().ok("sync_import_snapshot", Json{{"snapshot", a.host().ok("sync_export_snapshot")}});
  Json pairing = a.host().ok("sync_setup_primary",
                             Json{{"serverUrl", server->url()}, {"auth", {{"type", "token"}, {"token", "unused"}}}});
  a.host().ok("sync_connect");
  r.host().ok("sync_join_with_code", Json{{"pairingCode", pairing["pairing_code"]}});
  r.host().ok("sync_connect");
  a.create_customer("First", user);
  ASSERT_EQ(a.sync()["sent"], 2);
  r.sync();
  auto files = [&] { return size_of(r.host().db_file()) + size_of(r.host().db_file().string() + "-wal"); };
  auto kept_rows = [&] {
    return r.host().select(
        "SELECT (SELECT COALESCE(SUM(length(CAST(message AS BLOB))), 0) FROM sync_inbox) + "
        "(SELECT COALESCE(SUM(length(CAST(message AS BLOB))), 0) FROM sync_parts) AS bytes, "
        "(SELECT COUNT(*) FROM sync_inbox) AS waiting, "
        "(SELECT COUNT(DISTINCT change_id) FROM sync_parts WHERE part > 0) AS parts");
  };
  auto kept_bytes = [&] { return kept_rows()[0]["bytes"].get<std::uintmax_t>(); };
  const std::uintmax_t before = files();

  // About 30 MB: parts of 200 changes of which only the first part ever comes, and 1,000
  // customers of a user that never comes.
  Publisher hostile(server->url());
  const std::string group = hostile.group();
  ASSERT_FALSE(group.empty());
  const std::string bad = "0badc0de0badc0de";
  const std::uint64_t at = static_cast<std::uint64_t>(now_ms());
  std::vector<std::string> waiting_uuids;
  for (int i = 0; i < 1200; ++i) {
    if (i % 6 == 0) {
      auto part = change(bad, sync::protocol::EntityType::Customer, new_uuid(), sync::protocol::SyncOperation::Upsert,
                         at, "");
      part.message_id += "#1";
      part.part = 1;
      part.parts = 3;
      part.piece = std::string(100 * 1024, 'p');
      hostile.publish(part, group);
    } else {
      const std::string uuid = new_uuid();
      waiting_uuids.push_back(uuid);
      auto m = change(bad, sync::protocol::EntityType::Customer, uuid, sync::protocol::SyncOperation::Upsert, at,
                      Json{{"uuid", uuid}, {"name", "Orphan"}, {"address", std::string(12 * 1024, 'o')},
                           {"created_by", 1}}.dump());
      m.additions = Json{{"_created_by_uuid", new_uuid()}};
      hostile.publish(m, group);
    }
  }

  // The interface reads and writes all the while. Passes back to back through the flood may keep
  // a write waiting past its five seconds ("database is locked", which the interface reports);
  // nothing else may fail.
  std::atomic<bool> done{false};
  std::thread load([&] {
    DevHost& host = r.host();
    for (int n = 0; !done; ++n) {
      host.select("SELECT COUNT(*) AS n FROM customers");
      auto written = host.call("bridge:sql.execute", Json{{"db", "sqlite:invoice.db"},
                                                          {"query", "UPDATE users SET name = ? WHERE id = 1"},
                                                          {"values", Json::array({"Owner " + std::to_string(n % 10)})}});
      EXPECT_TRUE(written || written.error() == "database is locked") << written.error();
    }
  });
  for (int pass = 0; pass < 40; ++pass) {
    Json result = r.sync();
    if (result["received"] == 0 && result["skipped"] == 0) break;
  }

  // While the flood waits, the file holds it and not much more.
  EXPECT_LT(files(), before + 2 * kept_bytes() + 8u * 1024 * 1024) << kept_rows().dump();

  // The device gone bad deletes what it sent: the changes that waited for their parents go.
  for (const auto& uuid : waiting_uuids)
    hostile.publish(change(bad, sync::protocol::EntityType::Customer, uuid, sync::protocol::SyncOperation::Delete,
                           at + 1, Json{{"uuid", uuid}}.dump()),
                    group);
  for (int pass = 0; pass < 40; ++pass) {
    Json result = r.sync();
    if (result["received"] == 0 && result["skipped"] == 0) break;
  }

  Json kept = kept_rows();
  EXPECT_EQ(kept[0]["waiting"], 0);
  EXPECT_EQ(kept[0]["parts"], 64);  // the most incomplete changes a device keeps
  // What it keeps, its indexes and the tombstones of the deleted customers, with room for the
  // pages SQLite keeps free and a log below its limit.
  EXPECT_LT(files(), before + 2 * kept_bytes() + 8u * 1024 * 1024) << kept.dump();
  EXPECT_LT(size_of(r.host().db_file().string() + "-wal"), 4u * 1024 * 1024);
  done = true;
  load.join();
}

}  // namespace
}  // namespace velmora::synctest
