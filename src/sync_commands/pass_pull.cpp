// The pull of a pass: the group's next batch, checked against what this device settled of the
// stream, and applied together with what the push settled.
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "sync_commands/apply.h"
#include "sync_commands/device_clock.h"
#include "sync_commands/engine.h"
#include "sync_commands/inbox.h"
#include "sync_commands/locked_invoices.h"
#include "sync_commands/pass.h"

namespace velmora::sync_commands {

using sync::nats_client::StreamView;
using sync::protocol::SyncResult;

// Ranges of stream sequences [from, to], in order.
using OwnPlaces = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

namespace {

// Removes the acknowledged (and the overtaken) rows and records the stamps of the acknowledged
// ones, inside the transaction that settles the pulled batch: one commit for both.
// A failure here, or the loss of that transaction in a power cut (it is synced to disk only when
// the batch wrote changes of others), leaves rows that the next pass sends again under the same
// message id, which the server drops as a repeat.
void settle_published(ApplyContext& ctx, const std::vector<Published>& published) {
  if (published.empty()) return;
  Json ids = Json::array();
  for (const auto& p : published) ids.push_back(p.outbox_id);
  if (auto stmt = ctx.statements().get("DELETE FROM sync_outbox WHERE id IN (SELECT value FROM json_each(?))"))
    (void)run(**stmt, Json::array({ids.dump()}));
  for (const auto& p : published) {
    // A change that loses against a stamp recorded here must not lower it.
    if (p.newest) (void)record_stamp(ctx, p.uuid, p.table, p.stamp, "");
    // The first lock of an invoice holds; one taken in from another device meanwhile was earlier.
    if (p.lock) (void)record_lock_stamp(ctx, p.uuid, p.stamp, false);
    note_seen(ctx, p.stamp);
  }
}

// How soon a message whose apply failed on a busy or failing database comes again.
constexpr std::int64_t kRetryDelayMs = 2000;

// Where this device's own messages lie in the stream beyond what it has settled, as ranges of
// sequences (a batch is stored in one run): the server may trim them before this device read
// them back, and then no change of another device is lost with them. Beyond this many ranges the
// oldest go; a gap over them is then reported as missed history, which it may not be.
constexpr std::size_t kMaxOwnRanges = 4096;

OwnPlaces own_places(const sqlite::Database& db) {
  OwnPlaces out;
  auto text = engine_state(db, "own_places");
  Json list = text ? Json::parse(*text, nullptr, false) : Json();
  if (!list.is_array()) return out;
  for (const auto& r : list)
    if (r.is_array() && r.size() == 2 && r[0].is_number_unsigned() && r[1].is_number_unsigned() &&
        r[0].get<std::uint64_t>() <= r[1].get<std::uint64_t>())
      out.emplace_back(r[0].get<std::uint64_t>(), r[1].get<std::uint64_t>());
  std::sort(out.begin(), out.end());
  return out;
}

void add_place(OwnPlaces& places, std::uint64_t seq) {
  auto at = std::lower_bound(places.begin(), places.end(), std::pair{seq, seq});
  if (at != places.begin() && std::prev(at)->second + 1 >= seq) {
    auto before = std::prev(at);
    before->second = std::max(before->second, seq);
    if (at != places.end() && at->first <= before->second + 1) {
      before->second = std::max(before->second, at->second);
      places.erase(at);
    }
    return;
  }
  if (at != places.end() && at->first <= seq + 1) {
    at->first = std::min(at->first, seq);
    return;
  }
  places.insert(at, {seq, seq});
}

// The ranges above `settled` only, and no more than kept.
void save_own_places(const sqlite::Database& db, OwnPlaces places, std::uint64_t settled) {
  std::erase_if(places, [&](const auto& r) { return r.second <= settled; });
  for (auto& r : places) r.first = std::max(r.first, settled + 1);
  if (places.size() > kMaxOwnRanges) places.erase(places.begin(), places.end() - kMaxOwnRanges);
  Json list = Json::array();
  for (const auto& [from, to] : places) list.push_back(Json::array({from, to}));
  const std::string text = list.dump();
  if (engine_state(db, "own_places") != text) (void)set_engine_state(db, "own_places", text);
}

// What a batch tells of the clocks, against the server's, which stored each message at a time of
// its own: a sender's clock by the time it sent its message; this device's own runs no further
// ahead than the time since the server stored any message of the batch, and by that much for its
// own messages of this very pass, read back at once.
struct ClockWatch {
  std::int64_t now = 0;
  std::optional<std::int64_t> upper, own;
  ClockLeads senders;

  // `mine`: a message of this device's own.
  void delivered(const sync::nats_client::Delivery& d, bool mine) {
    if (d.stored_at_ms <= 0) return;
    const std::int64_t since = now - d.stored_at_ms;
    upper = upper ? std::min(*upper, since) : since;
    if (mine) own = own ? std::min(*own, since) : since;
  }
  void sent_by(const SyncMessage& m, std::int64_t stored_at_ms) {
    auto sent = m.additions.is_object() ? m.additions.find("sent_at") : m.additions.end();
    if (stored_at_ms <= 0 || !m.additions.is_object() || sent == m.additions.end() || !sent->is_number_integer()) return;
    senders[m.device_id] = sent->get<std::int64_t>() - stored_at_ms;
  }
  // `read_back`: the pass sent changes and then took everything pending, its own among it.
  void save(ApplyContext& ctx, bool read_back) {
    if (senders.empty() && !upper) return;
    ClockLeads leads = clock_leads(ctx.db());
    const ClockLeads before = leads;
    for (const auto& [device, lead] : senders)
      if (device != ctx.own_device_id()) leads[device] = lead;
    auto self = leads.find(ctx.own_device_id());
    if (read_back && own) {
      leads[ctx.own_device_id()] = *own;
    } else if (upper && (self != leads.end() || *upper < 0)) {
      leads[ctx.own_device_id()] = self != leads.end() ? std::min(self->second, *upper) : *upper;
    }
    if (leads != before) (void)save_clock_leads(ctx.db(), leads);
  }
};

}  // namespace

// The pass's published rows settled, then the pulled batch, the waiting changes and the numbers
// they touch applied, in one transaction. A message is acknowledged only once its outcome is
// committed: applied, skipped, kept to wait, or refused for good (reported). One that failed on
// the database itself comes again.
// `drained_to`: the stream's last sequence before the pull, when the pull took all that was
// pending: every message of the group up to it was delivered.
PulledOutcome apply_pulled(ApplyContext& ctx, NatsClient& client, const std::string& own_device_id,
                           const std::vector<Published>& published, std::vector<sync::nats_client::Delivery> deliveries,
                           std::optional<std::uint64_t> drained_to, SyncResult& result) {
  PulledOutcome outcome_of_pass;
  const std::size_t pulled = deliveries.size();
  std::vector<std::string> done, later;
  // The last stream sequence up to which every fetched message is settled.
  std::uint64_t settled_to = 0, first_unsettled = UINT64_MAX;
  for (const auto& d : deliveries) settled_to = std::max(settled_to, d.stream_sequence);
  auto tx = sqlite::Transaction::begin(ctx.db());
  if (!tx) {
    result.errors.push_back("Failed to apply message: " + tx.error());
    for (auto& d : deliveries) later.push_back(std::move(d.reply));
    client.acknowledge_later(later, kRetryDelayMs);
    outcome_of_pass.unavailable = tx.error();
    return outcome_of_pass;
  }
  settle_published(ctx, published);
  auto remembered = ctx.remember_lookups();
  expire_waiting(ctx);
  std::uint32_t received = 0;
  const sqlite3_int64 changes_before = sqlite3_total_changes64(ctx.db().get());
  // Reported; one that failed on the database itself comes again, any other is settled.
  auto failed = [&](sync::nats_client::Delivery& d, const ApplyFailure& why) {
    result.errors.push_back("Failed to apply message: " + why.text);
    if (why.passing) {
      first_unsettled = std::min(first_unsettled, d.stream_sequence);
      if (!outcome_of_pass.unavailable) outcome_of_pass.unavailable = why.text;
    }
    (why.passing ? later : done).push_back(std::move(d.reply));
  };
  ClockWatch clocks{static_cast<std::int64_t>(ctx.now_ms())};
  for (auto& d : deliveries) {
    // Own messages come unread, or read when the pass sent them before it looked the stream up.
    clocks.delivered(d, d.own || (d.message && d.message->device_id == own_device_id));
    if (d.own) {
      done.push_back(std::move(d.reply));
      continue;
    }
    if (!d.message) {
      result.errors.push_back("Failed to apply message: not a sync message: " + d.problem);
      done.push_back(std::move(d.reply));
      continue;
    }
    if (d.message->device_id == own_device_id) {
      done.push_back(std::move(d.reply));
      continue;
    }
    if (d.message->parts > 0) {
      // A part of a large change: kept until the whole change is here.
      auto assembly = take_part(ctx, *d.message);
      if (!assembly) {
        failed(d, assembly.error());
        continue;
      }
      if (!assembly->whole) {
        done.push_back(std::move(d.reply));
        continue;
      }
      d.message = std::move(assembly->whole);
    }
    // Seen, whatever becomes of it: a change made here from now on is stamped above it.
    note_seen(ctx, d.message->hlc);
    clocks.sent_by(*d.message, d.stored_at_ms);
    if (auto superseded = supersede_held(ctx, *d.message); !superseded) {
      failed(d, superseded.error());
      continue;
    }
    auto outcome = apply_sync_message(ctx, *d.message);
    if (!outcome) {
      failed(d, outcome.error());
      continue;
    }
    if (outcome->kind == ApplyOutcome::Waits) {
      if (auto kept = keep_waiting(ctx, *d.message, *outcome); !kept) {
        failed(d, kept.error());
        continue;
      }
      if (outcome->waits_for == "clock") result.errors.push_back("Change held back: " + outcome->reason);
    } else if (outcome->kind == ApplyOutcome::Applied) {
      ++received;
    }
    done.push_back(std::move(d.reply));
  }
  const std::uint32_t received_pulled = received;
  Retried retried = retry_waiting(ctx);
  received += retried.applied;
  result.errors.insert(result.errors.end(), retried.errors.begin(), retried.errors.end());
  for (const auto& table : ctx.renumber) {
    if (auto settled = settle_numbers(ctx, table); !settled)
      result.errors.push_back("Failed to apply message: " + settled.error().text);
  }
  // A batch that changed nothing here (this device's own changes, older ones) has nothing to lose
  // in a power cut but the cursor, which then only stays lower: no sync to disk for it.
  const bool wrote = sqlite3_total_changes64(ctx.db().get()) != changes_before;
  if (first_unsettled != UINT64_MAX) settled_to = first_unsettled > 0 ? first_unsettled - 1 : 0;
  // A device that took everything pending has settled the stream up to where it stood: later
  // trimming of messages of other groups is no gap here.
  else if (drained_to) settled_to = std::max(settled_to, *drained_to);
  (void)save_seen(ctx);
  const bool read_back = drained_to && std::any_of(published.begin(), published.end(),
                                                   [](const Published& p) { return !p.stored.empty(); });
  clocks.save(ctx, read_back);
  std::uint64_t cursor_now = 0;
  if (auto cursor = engine_state(ctx.db(), "cursor")) cursor_now = std::strtoull(cursor->c_str(), nullptr, 10);
  if (settled_to > cursor_now) {
    (void)set_engine_state(ctx.db(), "cursor", std::to_string(settled_to));
    cursor_now = settled_to;
  }
  OwnPlaces places = own_places(ctx.db());
  for (const auto& p : published)
    for (std::uint64_t seq : p.stored) add_place(places, seq);
  save_own_places(ctx.db(), std::move(places), cursor_now);
  if (!wrote) (void)ctx.db().exec("PRAGMA synchronous = NORMAL");
  auto committed = tx->commit();
  if (!wrote) (void)ctx.db().exec("PRAGMA synchronous = FULL");
  if (!committed) {
    result.errors.push_back("Failed to apply message: " + committed.error());
    for (auto& r : done) later.push_back(std::move(r));
    done.clear();
    received = 0;
    outcome_of_pass.unavailable = committed.error();
  } else {
    outcome_of_pass.skipped = static_cast<std::uint32_t>(pulled - later.size()) - received_pulled;
  }
  result.received = received;
  client.acknowledge(done);
  client.acknowledge_later(later, kRetryDelayMs);
  return outcome_of_pass;
}


namespace {

std::string history_missed_text(const std::string& why) {
  return "History was missed: " + why + "; changes of other devices may be lost here. Import a snapshot from another device.";
}

// Why changes this device never settled are gone from the stream, or nothing when none are. A
// stream made anew after this device had settled some of its messages, or one whose oldest
// message lies past the last one settled here (trimmed by its limits, purged, or gone before
// this device joined) has lost them.
// Messages of this device's own (`own`) among them lose nothing.
std::optional<std::string> lost_history(const StreamView& view, bool same_stream, std::uint64_t cursor,
                                        const OwnPlaces& own) {
  if (cursor > 0 && !same_stream) return "the server's stream of changes was made anew";
  std::uint64_t settled = same_stream ? cursor : 0;
  for (const auto& [from, to] : own)
    if (from <= settled + 1 && to > settled) settled = to;
  if (view.first_sequence <= settled + 1) return std::nullopt;
  if (settled == 0) return "the server no longer holds the oldest changes of the group, which this device never received";
  return "the server no longer holds the changes after the last one this device received";
}

// On every pass: the stream as it is now against what this device settled of it, and the
// device's consumer, opened when it is not. Missed history stays reported until a snapshot is
// imported; the first pass after an import takes the stream as it then is as its start. A
// stream that cannot be looked up just now (a cluster electing its leader) is checked on the next
// pass when the consumer is ready to pull all the same.
Result<std::optional<StreamView>> check_stream(const sqlite::Database& db, NatsClient& client, const std::string& group,
                                               const std::string& device_id, const std::vector<Published>& published) {
  auto view = client.stream_view();
  if (!view) {
    if (client.consumer_ready(group, device_id)) return std::optional<StreamView>{};
    return fail(view.error());
  }
  const std::string stream = std::to_string(view->created_ns);
  const auto known = engine_state(db, "stream");
  const auto cursor_text = engine_state(db, "cursor");
  const std::uint64_t cursor = cursor_text ? std::strtoull(cursor_text->c_str(), nullptr, 10) : 0;
  const bool same = known && *known == stream;
  if (engine_state(db, "history_covered")) {
    // The imported data set stands for everything the stream no longer holds.
    const std::uint64_t start = view->first_sequence > 0 ? view->first_sequence - 1 : 0;
    (void)set_engine_state(db, "stream", stream);
    (void)set_engine_state(db, "cursor", std::to_string(std::max(same ? cursor : 0, start)));
    (void)clear_engine_state(db, "history_covered");
  } else {
    // This device's own messages, of earlier passes and of this one's push.
    OwnPlaces own = same ? own_places(db) : OwnPlaces{};
    for (const auto& p : published)
      for (std::uint64_t seq : p.stored) add_place(own, seq);
    if (auto missed = lost_history(*view, same, cursor, own))
      (void)set_engine_state(db, "history_missed", history_missed_text(*missed));
    if (!same) {
      (void)set_engine_state(db, "stream", stream);
      (void)set_engine_state(db, "cursor", "0");
      (void)clear_engine_state(db, "own_places");
    }
  }
  if (client.consumer_ready(group, device_id)) return std::optional<StreamView>(*view);
  if (auto opened = client.open_consumer(group, device_id, same ? cursor : 0); !opened) return fail(opened.error());
  return std::optional<StreamView>(*view);
}

}  // namespace

// The group's next batch; nothing when the pass stops before it (closing, the connection lost).
Pulled pull_batch(Pass& pass, const Sent& sent, SyncResult& result) {
  Pulled out;
  const std::string& device_id = pass.config.device_id;
  if (sent.closing) {
    result.errors.push_back("Sync stopped: the application is closing");
  } else if (sent.connection_lost) {
    result.errors.push_back("Failed to pull messages: the connection to the server is lost");
  } else if (auto view = check_stream(pass.ctx.db(), pass.client, pass.group, device_id, sent.published); !view) {
    out.failed = "Failed to pull messages: " + view.error();
  } else {
    auto pulled = pass.client.fetch(pass.group, device_id, kPullBatch, true);
    if (!pulled) {
      // The server may have lost the stream or the consumer: looked up (and made) again, once.
      if (auto again = check_stream(pass.ctx.db(), pass.client, pass.group, device_id, sent.published); again) {
        view = std::move(again);
        pulled = pass.client.fetch(pass.group, device_id, kPullBatch, true);
      }
    }
    if (pulled) {
      if (pulled->size() < kPullBatch && *view) out.drained_to = (*view)->last_sequence;
      out.deliveries = std::move(*pulled);
    } else {
      out.failed = "Failed to pull messages: " + pulled.error();
    }
  }
  if (out.failed) result.errors.push_back(*out.failed);
  return out;
}

}  // namespace velmora::sync_commands
