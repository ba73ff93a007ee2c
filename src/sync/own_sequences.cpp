/*
 * Keeps, under one mutex, the sequences of this client's publishes for the stream it last
 * observed. A new stream creation time, a forget, or reaching the limit empties the whole set at
 * once instead of dropping the oldest entries.
 */
#include "sync/own_sequences.h"

namespace velmora::sync::nats_client {

void OwnSequences::forget() {
  std::lock_guard lock(lock_);
  sequences_.clear();
  stream_created_ = 0;
}

void OwnSequences::observe_stream(std::int64_t created_ns) {
  std::lock_guard lock(lock_);
  if (stream_created_ == created_ns) return;
  sequences_.clear();
  stream_created_ = created_ns;
}

void OwnSequences::note(std::uint64_t sequence) {
  std::lock_guard lock(lock_);
  if (stream_created_ == 0) return;  // the stream not looked up yet: its messages are read
  if (sequences_.size() >= limit_) sequences_.clear();
  sequences_.insert(sequence);
}

bool OwnSequences::take(std::uint64_t sequence) {
  std::lock_guard lock(lock_);
  return sequences_.erase(sequence) > 0;
}

}  // namespace velmora::sync::nats_client
