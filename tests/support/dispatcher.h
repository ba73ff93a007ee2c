#pragma once
// Drives the real command table and bridges through the dispatcher, grants included, as the
// page does.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include <openssl/crypto.h>

#include "app/dispatch.h"
#include "app/task_pool.h"

namespace velmora::testing {

inline TaskPool& pool() {
  // OpenSSL loads its configuration once, on the thread that first needs it, and keeps that
  // thread's error state for good: here the main thread, not a worker (the list cipher commands
  // run on the pool), whose state the leak check would find left behind.
  static const bool openssl = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  static TaskPool p(2);
  (void)openssl;
  return p;
}

// The answer as the page reads it: one written as JSON text already is parsed.
inline Result<Json> as_page_reads(Result<Json> r) {
  if (!r) return r;
  return read_written(std::move(*r));
}

// Waits for the answer, which may come from another thread.
inline Result<Json> call(Dispatcher& d, std::string_view name, const Json& args = Json::object()) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  d.invoke(name, args, [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("<no answer>");
  return as_page_reads(future.get());
}

// A "main" command answers before invoke returns.
inline Result<Json> call_now(Dispatcher& d, std::string_view name, const Json& args = Json::object()) {
  std::optional<Result<Json>> out;
  d.invoke(name, args, [&](Result<Json> r) { out = std::move(r); });
  if (!out) return fail("<no synchronous answer>");
  return as_page_reads(std::move(*out));
}

}  // namespace velmora::testing
