#pragma once
// Calls a bridge directly, without the dispatcher.
#include <chrono>
#include <future>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "bridges/bridge.h"

namespace velmora::testing {

// Calls one bridge method and waits for its reply (which may come from the bridge's worker); an
// answer written as JSON text comes back as the value the page reads. The wait only guards against
// a call that never answers: some calls write hundreds of megabytes, which on a loaded machine
// takes far longer than usual.
inline Result<Json> call(Bridge& bridge, std::string_view method, const Json& args) {
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto answer = done->get_future();
  bridge.call(method, args, [done](Result<Json> r) { done->set_value(std::move(r)); });
  if (answer.wait_for(std::chrono::seconds(240)) != std::future_status::ready) return fail("<no reply>");
  auto r = answer.get();
  if (!r) return r;
  return read_written(std::move(*r));
}

}  // namespace velmora::testing
