#pragma once
// The stream sequences the server gave this client's own publishes that the client has not
// fetched back yet: a pass that reads its own changes back can leave them unread.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace velmora::sync::nats_client {

class OwnSequences {
 public:
  // At most this many are kept: publishes never fetched back (another group's consumer) must not
  // pile up.
  explicit OwnSequences(std::size_t limit) : limit_(limit) {}

  // Nothing is known: another server, or a stream made anew, numbers its messages afresh.
  void forget();
  // The stream as it was looked up now, by when it was made; a new stream forgets the old one's.
  void observe_stream(std::int64_t created_ns);
  // A publish the server stored at `sequence`; not noted before the stream was looked up, as the
  // numbers could then belong to another stream.
  void note(std::uint64_t sequence);
  // Whether `sequence` was this client's own publish; it is known no longer after this.
  bool take(std::uint64_t sequence);

 private:
  // Taken on its own, never while holding another lock of the client but the jetstream slot.
  std::mutex lock_;
  std::size_t limit_;
  std::int64_t stream_created_ = 0;
  std::unordered_set<std::uint64_t> sequences_;
};

}  // namespace velmora::sync::nats_client
