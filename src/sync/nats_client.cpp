#include "sync/nats_client.h"

#include <nats/nats.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "sync/nats_handles.h"
#include "sync/nats_urls.h"
#include "sync/own_sequences.h"

namespace velmora::sync::nats_client {

using protocol::SyncConfig;
using protocol::SyncMessage;
using protocol::SyncStatus;

std::string consumer_name(std::string_view group, std::string_view device_id) {
  return "velmora-" + std::string(group) + "-" + std::string(device_id);
}

std::string group_filter(std::string_view group) { return "velmora." + std::string(group) + ".>"; }

namespace {

// ---- error texts

std::string strip_location(std::string text) {
  // libnats prefixes its last-error text with "(file.c:line): ".
  if (text.starts_with("(")) {
    if (auto end = text.find("): "); end != std::string::npos) text.erase(0, end + 3);
  }
  return text;
}

// The library's detailed text when it belongs to this failure, else the status text. The
// last-error text is per thread and outlives the call that set it.
std::string cause(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text && *text && last == s) return strip_location(text);
  return natsStatus_GetText(s);
}

void report(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// "velmora." + group + "." + table + "." + operation, compared without building it.
bool is_subject_of(std::string_view subject, const SyncMessage& m, std::string_view group) {
  auto take = [&](std::string_view part) {
    if (!subject.starts_with(part)) return false;
    subject.remove_prefix(part.size());
    return true;
  };
  return take("velmora.") && take(group) && take(".") && take(m.entity_type.table_name()) && take(".") &&
         take(protocol::to_text(m.operation)) && subject.empty();
}

// The stream sequence and the server's time of storing of a JetStream acknowledgement subject:
// $JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>, or the
// longer form with a domain and an account hash in front of the stream (and a token at the end).
// libnats' natsMsg_GetMetaData reads only messages of its own JetStream subscriptions, and a fetch
// here is one request on a plain inbox.
struct AckPlace {
  std::uint64_t sequence = 0;
  std::int64_t stored_at_ms = 0;
};
AckPlace ack_place_of(std::string_view reply) {
  std::string_view tokens[12];
  std::size_t n = 0;
  while (n < 12) {
    auto dot = reply.find('.');
    tokens[n++] = reply.substr(0, dot);
    if (dot == std::string_view::npos) break;
    reply.remove_prefix(dot + 1);
  }
  std::size_t at = 0;
  if (n == 9) at = 5;
  else if (n >= 11) at = 7;
  else return {};
  auto number = [](std::string_view digits) -> std::uint64_t {
    std::uint64_t v = 0;
    if (digits.empty() || digits.size() > 19) return 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  // The time is in nanoseconds since the epoch.
  return {number(tokens[at]), static_cast<std::int64_t>(number(tokens[at + 2]) / 1000000)};
}

// ---- JetStream steps

Result<void> ensure_stream(jsCtx* js) {
  StreamInfoPtr found;
  jsErrCode jerr{};
  const std::string name(kStreamName);
  natsStatus looked_up = js_GetStreamInfo(out_ptr(found), js, name.c_str(), nullptr, &jerr);
  if (looked_up == NATS_OK && found) return {};  // an existing stream is used as it is
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const std::string subjects(kStreamSubjects);
  const char* subject_list[] = {subjects.c_str()};
  cfg.Name = name.c_str();
  cfg.Subjects = subject_list;
  cfg.SubjectsLen = 1;
  cfg.MaxMsgs = kStreamMaxMessages;
  cfg.MaxAge = kStreamMaxAgeSeconds * 1000 * 1000 * 1000;  // nanoseconds
  // On a cluster the stream outlives the loss of a node: three copies, or as many as the cluster
  // has nodes. A single server refuses more than one and a smaller cluster more than it has, so
  // the counts are tried downwards.
  natsStatus s = NATS_ERR;
  for (int replicas = 3; replicas >= 1; --replicas) {
    cfg.Replicas = replicas;
    jsStreamInfo* created = nullptr;
    jerr = {};
    s = js_AddStream(&created, js, &cfg, nullptr, &jerr);
    StreamInfoPtr owner(created);
    if (s == NATS_OK) return {};
    if (jerr != JSInsufficientResourcesErr && jerr != JSStreamReplicasNotSupportedErr && jerr != JSClusterNoPeersErr)
      break;
  }
  return fail("Failed to create JetStream stream: " + cause(s));
}

// What the server answered a publish with.
struct Acknowledged {
  natsStatus status = NATS_OK;
  std::string why;  // the cause, unless NATS_OK
  std::string stream;
  std::uint64_t sequence = 0;
  bool duplicate = false;
};

// The acknowledgement's own fields; a negative one carries an error with its description.
Acknowledged read_acknowledgement(std::string_view body) {
  Acknowledged out;
  auto invalid = [&](const char* why) {
    out.status = NATS_ERR;
    out.why = std::string("invalid publish acknowledgement: ") + why;
    return out;
  };
  Json ack = Json::parse(body, nullptr, false);
  if (ack.is_discarded() || !ack.is_object()) return invalid("not a JSON object");
  if (auto error = ack.find("error"); error != ack.end()) {
    out.status = NATS_ERR;
    auto description = error->is_object() ? error->find("description") : error->end();
    out.why = description != error->end() && description->is_string() ? description->get<std::string>()
                                                                        : std::string(natsStatus_GetText(NATS_ERR));
    return out;
  }
  if (auto stream = ack.find("stream"); stream != ack.end() && stream->is_string()) out.stream = stream->get<std::string>();
  if (auto seq = ack.find("seq"); seq != ack.end()) {
    if (!seq->is_number_unsigned()) return invalid("seq is not a sequence number");
    out.sequence = seq->get<std::uint64_t>();
  }
  if (auto duplicate = ack.find("duplicate"); duplicate != ack.end() && duplicate->is_boolean())
    out.duplicate = duplicate->get<bool>();
  return out;
}

// What js_Publish does, with the same message on the wire (the body on the subject, the message
// id header when asked for, a reply inbox), but the acknowledgement comes to a subscription kept
// for this request alone: the library's reader thread hands it straight to this thread, where
// js_Publish takes it through its response dispatcher's thread, one wake-up more per message.
// The failures are js_Publish's statuses and texts.
Acknowledged request_acknowledgement(JetStream& jetstream, const std::string& subject, const Outgoing::Body& body,
                                     std::int64_t timeout_ms) {
  natsConnection* nc = jetstream.connection->nc;
  auto failed = [](natsStatus s, std::string why) {
    Acknowledged out;
    out.status = s;
    out.why = std::move(why);
    return out;
  };
  std::unique_ptr<ReplyBox> box = jetstream.take_box();
  if (!box) {
    box = std::make_unique<ReplyBox>();
    natsInbox* raw_inbox = nullptr;
    if (natsStatus s = natsInbox_Create(&raw_inbox); s != NATS_OK) return failed(s, cause(s));
    InboxPtr inbox(raw_inbox);
    box->prefix = std::string(raw_inbox) + ".";
    natsSubscription* raw_sub = nullptr;
    if (natsStatus s = natsConnection_SubscribeSync(&raw_sub, nc, (box->prefix + "*").c_str()); s != NATS_OK)
      return failed(s, cause(s));
    box->sub.reset(raw_sub);
  }
  const std::string reply = box->prefix + std::to_string(++box->requests);
  natsMsg* raw_msg = nullptr;
  natsStatus s = natsMsg_Create(&raw_msg, subject.c_str(), reply.c_str(), body.text.data(),
                                static_cast<int>(body.text.size()));
  if (s != NATS_OK) return failed(s, cause(s));
  box->keep(raw_msg);
  if (body.with_id) s = natsMsgHeader_Set(raw_msg, "Nats-Msg-Id", body.message_id.c_str());
  if (s == NATS_OK) s = natsConnection_PublishMsg(nc, raw_msg);
  if (s != NATS_OK) {
    std::string why = cause(s);
    jetstream.put_box(std::move(box));
    return failed(s, std::move(why));
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  natsMsg* answer = nullptr;
  while (!answer) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Left without putting the box back, it goes with its subscription: a late answer to this
    // request then finds nobody, instead of the next request.
    if (left <= 0) return failed(NATS_TIMEOUT, natsStatus_GetText(NATS_TIMEOUT));
    natsMsg* raw_answer = nullptr;
    s = natsSubscription_NextMsg(&raw_answer, box->sub.get(), left);
    if (s != NATS_OK) return failed(s, s == NATS_TIMEOUT ? std::string(natsStatus_GetText(s)) : cause(s));
    box->keep(raw_answer);
    const char* answered = natsMsg_GetSubject(raw_answer);
    if (answered && reply == answered) answer = raw_answer;  // else the late answer of an earlier request
  }
  std::string_view text(natsMsg_GetData(answer), static_cast<std::size_t>(natsMsg_GetDataLength(answer)));
  const char* status = nullptr;
  Acknowledged out;
  if (text.empty() && natsMsgHeader_Get(answer, "Status", &status) == NATS_OK && status) {
    // No stream takes the subject.
    if (std::string_view(status) == "503") {
      out = failed(NATS_NO_RESPONDERS, natsStatus_GetText(NATS_NO_RESPONDERS));
    } else {
      const char* description = nullptr;
      natsMsgHeader_Get(answer, "Description", &description);
      out = failed(NATS_ERR, std::string(status) + (description ? " " + std::string(description) : std::string()));
    }
  } else {
    out = read_acknowledgement(text);
  }
  jetstream.put_box(std::move(box));
  return out;
}

// Consumer names become a subject token of the fetch request.
bool valid_consumer_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '.' || c == '*' || c == '>' || std::isspace(static_cast<unsigned char>(c)) ||
        static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  return true;
}

// libnats 3.4 copies user, password and token into the CONNECT JSON without escaping them: a
// quote would break the handshake or smuggle further fields in. Hand it the escaped form, which
// the server decodes back to the exact text.
Result<std::string> connect_text(const std::string& value) {
  auto escaped = protocol::to_text(Json(value));
  if (!escaped) return fail("invalid credentials: " + escaped.error());
  return escaped->substr(1, escaped->size() - 2);
}

bool connection_down(natsConnection* nc) { return natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED; }

template <class T>
struct Slot {
  // Held for reading across a network call, so that disconnect cannot free what the call uses.
  mutable std::shared_mutex lock;
  T value{};
};

}  // namespace

// Lock order: `client`, `config` and `status` are each taken alone, never with another lock held
// (connect and disconnect take them one after the other, in the order declared). `jetstream` is
// held for reading across a whole operation, and only while it is held may `ready` or `own` be
// taken, one of them at a time; neither is held while `jetstream` is taken.
struct NatsClient::Slots {
  Slot<std::shared_ptr<Connection>> client;
  Slot<std::shared_ptr<JetStream>> jetstream;
  Slot<std::optional<SyncConfig>> config;
  Slot<SyncStatus> status;
  // The consumers looked up on the current connection; emptied by any failure that may mean the
  // server lost the stream or a consumer.
  Slot<std::set<std::string>> ready;
  OwnSequences own{static_cast<std::size_t>(kStreamMaxMessages)};
};

NatsClient::NatsClient() : NatsClient(ClientSettings{}) {}

NatsClient::NatsClient(ClientSettings settings) : slots_(std::make_shared<Slots>()), settings_(settings) {}

SyncStatus NatsClient::status() const {
  std::shared_lock lock(slots_->status.lock);
  return slots_->status.value;
}

std::optional<SyncConfig> NatsClient::config() const {
  std::shared_lock lock(slots_->config.lock);
  return slots_->config.value;
}

bool NatsClient::is_connected() const {
  std::shared_lock lock(slots_->jetstream.lock);
  const auto& js = slots_->jetstream.value;
  return js && !connection_down(js->connection->nc);
}

Result<void> NatsClient::connect(SyncConfig config) {
  {
    std::unique_lock lock(slots_->status.lock);
    slots_->status.value = SyncStatus::Connecting;
  }
  const std::string prefix = "Failed to connect to NATS: ";
  if (trim(config.server_url).empty()) return fail(prefix + "no server URL given");

  natsOptions* raw_options = nullptr;
  if (natsStatus s = natsOptions_Create(&raw_options); s != NATS_OK) return fail(prefix + cause(s));
  OptionsPtr options(raw_options);
  auto connection = std::make_shared<Connection>();

  // A list of servers (a cluster): any of them for the first connection, the others on failover.
  std::vector<std::string> urls;
  for (std::string_view url : url_list(config.server_url))
    if (!url.empty()) urls.emplace_back(url);
  std::vector<const char*> url_pointers;
  for (const auto& u : urls) url_pointers.push_back(u.c_str());
  natsStatus s = natsOptions_SetServers(options.get(), url_pointers.data(), static_cast<int>(url_pointers.size()));
  if (s == NATS_OK) {
    if (wants_tls(config.server_url)) s = natsOptions_SetSecure(options.get(), true);
  }
  // Written at once by the calling thread: handing each publish, fetch request and
  // acknowledgement to the library's flusher thread costs a thread wake-up apiece, which doubled
  // the time of a pull.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options.get(), true);
  if (s == NATS_OK) {
    if (const auto* up = std::get_if<protocol::UserPass>(&config.nats_auth)) {
      auto user = connect_text(up->username);
      auto password = connect_text(up->password);
      if (!user || !password) return fail(prefix + (user ? password.error() : user.error()));
      s = natsOptions_SetUserInfo(options.get(), user->c_str(), password->c_str());
      sodium_memzero(password->data(), password->size());
    } else if (const auto* token = std::get_if<protocol::Token>(&config.nats_auth)) {
      auto text = connect_text(token->token);
      if (!text) return fail(prefix + text.error());
      s = natsOptions_SetToken(options.get(), text->c_str());
      sodium_memzero(text->data(), text->size());
    } else {
      auto pair = nkeys::KeyPair::from_seed(std::get<protocol::NKey>(config.nats_auth).seed);
      if (!pair) return fail(prefix + pair.error());
      connection->signer = std::make_unique<Signer>(std::move(*pair));
      s = natsOptions_SetNKey(options.get(), connection->signer->pair.public_key().c_str(), sign_nonce,
                              connection->signer.get());
    }
  }
  if (s != NATS_OK) return fail(prefix + cause(s));

  s = natsConnection_Connect(&connection->nc, options.get());
  // Each attempt gets a new nonce from the server; one in 256 cannot be answered (see sign_nonce).
  for (int attempt = 1; s != NATS_OK && connection->signer && connection->signer->unsendable == attempt && attempt < 8;
       ++attempt) {
    s = natsConnection_Connect(&connection->nc, options.get());
  }
  if (s != NATS_OK) return fail(prefix + cause(s));

  auto jetstream = std::make_shared<JetStream>();
  jetstream->connection = connection;
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = settings_.request_timeout_ms;
  s = natsConnection_JetStream(&jetstream->js, connection->nc, &js_options);
  if (s != NATS_OK) return fail(prefix + cause(s));

  if (auto ensured = ensure_stream(jetstream->js); !ensured) return ensured;
  slots_->own.forget();  // another server may hold another stream

  {
    std::unique_lock lock(slots_->client.lock);
    slots_->client.value = std::move(connection);
  }
  {
    std::unique_lock lock(slots_->jetstream.lock);
    slots_->jetstream.value = std::move(jetstream);
  }
  {
    std::unique_lock lock(slots_->config.lock);
    slots_->config.value = std::move(config);
  }
  {
    std::unique_lock lock(slots_->status.lock);
    slots_->status.value = SyncStatus::Connected;
  }
  return {};
}

std::expected<Stored, PublishError> NatsClient::publish(const SyncMessage& message, std::string_view group,
                                                      PublishOptions options) {
  auto outgoing = encode(message, group, options);
  if (!outgoing) return std::unexpected(outgoing.error());
  return publish(*outgoing);
}

std::expected<Outgoing, PublishError> NatsClient::encode(const SyncMessage& message, std::string_view group,
                                                         PublishOptions options) const {
  std::int64_t announced = 0;
  {
    std::shared_lock lock(slots_->jetstream.lock);
    const auto& jetstream = slots_->jetstream.value;
    if (!jetstream) return std::unexpected(PublishError{"Not connected to NATS", false});
    announced = natsConnection_GetMaxPayload(jetstream->connection->nc);
  }
  Outgoing out;
  out.subject = message.subject(group);
  // The server announces its largest message when the client connects; it counts the headers
  // (the message id) too.
  constexpr std::int64_t kHeaderRoom = 512;
  const std::size_t max_body = announced > kHeaderRoom
                                   ? static_cast<std::size_t>(std::min<std::int64_t>(announced - kHeaderRoom, INT32_MAX))
                                   : static_cast<std::size_t>(INT32_MAX);
  auto whole = protocol::to_json_text(message);
  if (!whole) return std::unexpected(PublishError{"Failed to serialize message: " + whole.error(), false});
  if (whole->size() <= max_body) {
    out.bodies.push_back({message.message_id, std::move(*whole), options.message_id_header});
    return out;
  }
  auto split = protocol::split_message(message, max_body);
  if (!split) return std::unexpected(PublishError{"Failed to serialize message: " + split.error(), false});
  for (const SyncMessage& part : *split) {
    auto body = protocol::to_json_text(part);
    if (!body) return std::unexpected(PublishError{"Failed to serialize message: " + body.error(), false});
    // Each part has its own id, so the server's duplicate check holds part by part.
    out.bodies.push_back({part.message_id, std::move(*body), true});
  }
  return out;
}

std::expected<Stored, PublishError> NatsClient::publish(const Outgoing& outgoing) {
  // Held for reading until the acknowledgement is in, so a disconnect waits for it.
  std::shared_lock lock(slots_->jetstream.lock);
  const auto& jetstream = slots_->jetstream.value;
  if (!jetstream) return std::unexpected(PublishError{"Not connected to NATS", false});

  Stored stored;
  for (const Outgoing::Body& body : outgoing.bodies) {
    Acknowledged acked;
    auto send = [&] {
      acked = request_acknowledgement(*jetstream, outgoing.subject, body, settings_.request_timeout_ms);
      // A repeat names the place of the message stored before, which may not be this client's.
      if (acked.status == NATS_OK && !acked.duplicate && acked.stream == kStreamName) {
        slots_->own.note(acked.sequence);
        stored.push_back(acked.sequence);
      }
      return acked.status;
    };
    natsStatus s = send();
    if (s == NATS_NO_RESPONDERS && !connection_down(jetstream->connection->nc) && ensure_stream(jetstream->js)) {
      // No stream takes the subject: the server lost it. Made again (its consumers with it), then
      // the message is sent once more.
      {
        std::unique_lock ready(slots_->ready.lock);
        slots_->ready.value.clear();
      }
      slots_->own.forget();
      s = send();
    }
    if (s == NATS_OK) continue;

    // Failures before the message left belong to publishing, the missing or negative
    // acknowledgement to confirming.
    const std::string& why = acked.why;
    bool sending = s == NATS_MAX_PAYLOAD || s == NATS_CONNECTION_CLOSED || s == NATS_CONNECTION_DISCONNECTED ||
                   s == NATS_STALE_CONNECTION || s == NATS_INVALID_ARG || s == NATS_INVALID_SUBJECT ||
                   s == NATS_NO_MEMORY || s == NATS_IO_ERROR || s == NATS_DRAINING || s == NATS_NO_SERVER;
    bool lost = s == NATS_CONNECTION_CLOSED || s == NATS_CONNECTION_DISCONNECTED || s == NATS_STALE_CONNECTION ||
                s == NATS_IO_ERROR || s == NATS_NO_SERVER || connection_down(jetstream->connection->nc);
    return std::unexpected(
        PublishError{(sending ? "Failed to publish message: " : "Failed to confirm message: ") + why, lost});
  }
  return stored;
}

bool NatsClient::consumer_ready(std::string_view group, std::string_view device_id) const {
  std::shared_lock lock(slots_->ready.lock);
  return slots_->ready.value.contains(consumer_name(group, device_id));
}

Result<StreamView> NatsClient::stream_view() {
  std::shared_lock lock(slots_->jetstream.lock);
  const auto& jetstream = slots_->jetstream.value;
  if (!jetstream) return fail("Not connected to NATS JetStream");
  const std::string stream(kStreamName);
  jsStreamInfo* info = nullptr;
  jsErrCode jerr{};
  natsStatus s = js_GetStreamInfo(&info, jetstream->js, stream.c_str(), nullptr, &jerr);
  StreamInfoPtr owner(info);
  if (s != NATS_OK) {
    // Gone (a server that restarted with an empty store): made again, and every consumer with it.
    if (s != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) return fail("Failed to get stream: " + cause(s));
    if (auto made = ensure_stream(jetstream->js); !made) return fail("Failed to get stream: " + made.error());
    {
      std::unique_lock ready(slots_->ready.lock);
      slots_->ready.value.clear();
    }
    owner.reset();
    info = nullptr;
    s = js_GetStreamInfo(&info, jetstream->js, stream.c_str(), nullptr, &jerr);
    owner.reset(info);
    if (s != NATS_OK) return fail("Failed to get stream: " + cause(s));
  }
  slots_->own.observe_stream(info->Created);
  return StreamView{info->Created, info->State.FirstSeq, info->State.LastSeq};
}

Result<void> NatsClient::open_consumer(std::string_view group, std::string_view device_id, std::uint64_t resume_after) {
  std::shared_lock lock(slots_->jetstream.lock);
  const auto& jetstream = slots_->jetstream.value;
  if (!jetstream) return fail("Not connected to NATS JetStream");
  jsCtx* js = jetstream->js;
  const std::string stream(kStreamName);
  const std::string durable = consumer_name(group, device_id);
  const std::string filter = group_filter(group);
  if (!valid_consumer_name(durable)) return fail("Failed to create consumer: invalid consumer name " + durable);
  jsConsumerInfo* info = nullptr;
  jsErrCode jerr{};
  natsStatus s = js_GetConsumerInfo(&info, js, stream.c_str(), durable.c_str(), nullptr, &jerr);
  ConsumerInfoPtr owner(info);
  if (s != NATS_OK) {
    if (s != NATS_NOT_FOUND && jerr != JSConsumerNotFoundErr) return fail("Failed to create consumer: " + cause(s));
    // Created explicitly and kept: a consumer made by a pull subscription goes away with it.
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.FilterSubject = filter.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverPolicy = resume_after > 0 ? js_DeliverByStartSequence : js_DeliverAll;
    if (resume_after > 0) cc.OptStartSeq = resume_after + 1;
    cc.ReplayPolicy = js_ReplayInstant;
    cc.AckWait = settings_.ack_wait_ms * 1000 * 1000;  // nanoseconds
    jsConsumerInfo* created = nullptr;
    s = js_AddConsumer(&created, js, stream.c_str(), &cc, nullptr, &jerr);
    ConsumerInfoPtr created_owner(created);
    if (s != NATS_OK) return fail("Failed to create consumer: " + cause(s));
  }
  std::unique_lock ready(slots_->ready.lock);
  slots_->ready.value.insert(durable);
  return {};
}

Result<std::vector<Delivery>> NatsClient::fetch(std::string_view group, std::string_view device_id,
                                                std::uint32_t batch_size, bool own_unread) {
  if (!consumer_ready(group, device_id)) {
    if (auto view = stream_view(); !view) return fail(view.error());
    if (auto opened = open_consumer(group, device_id, 0); !opened) return fail(opened.error());
  }
  auto fetched = fetch_ready(group, device_id, batch_size, own_unread);
  if (!fetched) {
    // The stream or the consumer may be gone: looked up again before the next fetch.
    std::unique_lock ready(slots_->ready.lock);
    slots_->ready.value.erase(consumer_name(group, device_id));
  }
  return fetched;
}

Result<std::vector<Delivery>> NatsClient::fetch_ready(std::string_view group, std::string_view device_id,
                                                      std::uint32_t batch_size, bool own_unread) {
  std::shared_lock lock(slots_->jetstream.lock);
  const auto& jetstream = slots_->jetstream.value;
  if (!jetstream) return fail("Not connected to NATS JetStream");
  natsConnection* nc = jetstream->connection->nc;
  const std::string stream(kStreamName);
  const std::string durable = consumer_name(group, device_id);

  std::vector<Delivery> deliveries;
  if (batch_size == 0) return deliveries;

  // A pull by hand: the library's no-wait fetch answers "timeout" even with messages pending.
  const std::string fetch_prefix = "Failed to fetch messages: ";
  natsInbox* raw_inbox = nullptr;
  if (natsStatus s = natsInbox_Create(&raw_inbox); s != NATS_OK) return fail(fetch_prefix + cause(s));
  InboxPtr inbox(raw_inbox);
  natsSubscription* raw_sub = nullptr;
  if (natsStatus s = natsConnection_SubscribeSync(&raw_sub, nc, raw_inbox); s != NATS_OK) {
    return fail(fetch_prefix + cause(s));
  }
  SubscriptionPtr sub(raw_sub);
  const std::string request = "{\"batch\":" + std::to_string(batch_size) + ",\"no_wait\":true}";
  const std::string next_subject = "$JS.API.CONSUMER.MSG.NEXT." + stream + "." + durable;
  if (natsStatus s = natsConnection_PublishRequestString(nc, next_subject.c_str(), raw_inbox, request.c_str());
      s != NATS_OK) {
    return fail(fetch_prefix + cause(s));
  }

  std::uint32_t taken = 0;
  bool answered = false;
  deliveries.reserve(std::min<std::uint32_t>(batch_size, 1000));
  // Freed together once the batch is read: the library hands each freed message to its collector
  // thread, which a message freed on its own wakes every time.
  std::vector<MsgPtr> read;
  read.reserve(std::min<std::uint32_t>(batch_size, 1000) + 1);
  while (taken < batch_size) {
    natsMsg* raw_msg = nullptr;
    natsStatus s = natsSubscription_NextMsg(&raw_msg, sub.get(), settings_.request_timeout_ms);
    MsgPtr& msg = read.emplace_back(raw_msg);
    if (s != NATS_OK) {
      // No answer at all means the fetch itself went unanswered.
      if (!answered) return fail(fetch_prefix + cause(s));
      report("Error receiving message: " + cause(s));
      break;
    }
    answered = true;
    const char* status = nullptr;
    if (natsMsg_GetDataLength(msg.get()) == 0 && natsMsgHeader_Get(msg.get(), "Status", &status) == NATS_OK &&
        status) {
      std::string_view code(status);
      if (code == "404" || code == "408") break;  // nothing (more) pending
      if (code == "100") continue;                 // heartbeat
      const char* description = nullptr;
      natsMsgHeader_Get(msg.get(), "Description", &description);
      std::string text = std::string(code) + (description ? " " + std::string(description) : std::string());
      if (taken == 0) return fail(fetch_prefix + text);
      report("Error receiving message: " + text);
      break;
    }
    ++taken;
    Delivery delivery;
    if (const char* reply = natsMsg_GetReply(msg.get())) {
      delivery.reply = reply;
      const AckPlace place = ack_place_of(delivery.reply);
      delivery.stream_sequence = place.sequence;
      delivery.stored_at_ms = place.stored_at_ms;
    }
    if (own_unread && delivery.stream_sequence > 0 && slots_->own.take(delivery.stream_sequence)) {
      delivery.own = true;
      deliveries.push_back(std::move(delivery));
      continue;
    }
    std::string_view body(natsMsg_GetData(msg.get()), static_cast<std::size_t>(natsMsg_GetDataLength(msg.get())));
    if (auto decoded = protocol::parse_sync_message(body); !decoded) {
      delivery.problem = decoded.error();
    } else if (const char* subject = natsMsg_GetSubject(msg.get()); !subject || !is_subject_of(subject, *decoded, group)) {
      // The subject is what the stream and every consumer filter by; a body that says otherwise
      // is no change of this group.
      delivery.problem = "its subject " + std::string(subject ? subject : "") + " is not the change's own " +
                         decoded->subject(group);
    } else {
      delivery.message = std::move(*decoded);
    }
    deliveries.push_back(std::move(delivery));
  }
  return deliveries;
}

namespace {

// Buffered and sent by the library's own flusher: a lost acknowledgement only brings its message
// again, which the receiver allows, so no round trip waits for them.
void send_acknowledgements(natsConnection* nc, const std::vector<std::string>& replies, const std::string& body) {
  for (const auto& reply : replies) {
    if (reply.empty()) {
      report("Failed to ack message: the message has no reply subject");
      continue;
    }
    if (natsStatus a = natsConnection_PublishString(nc, reply.c_str(), body.c_str()); a != NATS_OK) {
      report("Failed to ack message: " + cause(a));
    }
  }
}

}  // namespace

void NatsClient::acknowledge(const std::vector<std::string>& replies) {
  if (replies.empty()) return;
  std::shared_lock lock(slots_->jetstream.lock);
  const auto& jetstream = slots_->jetstream.value;
  if (!jetstream) return report("Failed to ack message: Not connected to NATS JetStream");
  send_acknowledgements(jetstream->connection->nc, replies, "+ACK");
}

void NatsClient::acknowledge_later(const std::vector<std::string>& replies, std::int64_t delay_ms) {
  if (replies.empty()) return;
  std::shared_lock lock(slots_->jetstream.lock);
  const auto& jetstream = slots_->jetstream.value;
  if (!jetstream) return report("Failed to ack message: Not connected to NATS JetStream");
  const std::string body = "-NAK {\"delay\":" + std::to_string(delay_ms * 1000 * 1000) + "}";
  send_acknowledgements(jetstream->connection->nc, replies, body);
}

Result<std::vector<SyncMessage>> NatsClient::pull_messages(std::string_view group, std::string_view device_id,
                                                           std::uint32_t batch_size) {
  auto fetched = fetch(group, device_id, batch_size);
  if (!fetched) return fail(fetched.error());
  std::vector<SyncMessage> messages;
  std::vector<std::string> replies;
  messages.reserve(fetched->size());
  replies.reserve(fetched->size());
  for (auto& d : *fetched) {
    if (d.message) messages.push_back(std::move(*d.message));
    replies.push_back(std::move(d.reply));
  }
  acknowledge(replies);
  return messages;
}

Result<void> NatsClient::disconnect() {
  {
    std::unique_lock lock(slots_->client.lock);
    std::shared_ptr<Connection> connection = std::move(slots_->client.value);
    slots_->client.value.reset();
    if (connection) {
      natsConnection* nc = connection->nc;
      natsStatus s = NATS_OK;
      std::string why;
      if (natsConnection_IsClosed(nc)) {
        s = NATS_CONNECTION_CLOSED;
        why = natsStatus_GetText(s);
      } else if (connection_down(nc)) {
        // Waiting to reconnect: nothing can be flushed until a server is back.
        s = NATS_CONNECTION_DISCONNECTED;
        why = natsStatus_GetText(s);
      } else {
        s = natsConnection_FlushTimeout(nc, settings_.request_timeout_ms);
        if (s != NATS_OK) why = cause(s);
      }
      if (s != NATS_OK) {
        // The context keeps its hold, but the connection under it is closed now.
        natsConnection_Close(nc);
        return fail(why);
      }
    }
  }
  {
    std::unique_lock lock(slots_->jetstream.lock);
    slots_->jetstream.value.reset();
  }
  {
    std::unique_lock lock(slots_->config.lock);
    slots_->config.value.reset();
  }
  {
    std::unique_lock lock(slots_->status.lock);
    slots_->status.value = SyncStatus::Disconnected;
  }
  return {};
}

}  // namespace velmora::sync::nats_client
