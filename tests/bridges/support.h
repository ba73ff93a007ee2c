/*
 * Helpers the bridge tests share: a two-thread task pool, a blocking call that turns the
 * dispatcher's callback into a Result, and helpers to read, write and inspect files. Tests call
 * bridges through call() just as the page would, then check the files the bridges leave behind.
 */
#pragma once
// Drives bridges through the dispatcher, grants included, as the page does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "app/dispatch.h"
#include "support/temp_dir.h"
#include "app/task_pool.h"

namespace velmora::testing {

// One pool of two threads, built on first use and shared by every caller in the test binary.
inline TaskPool& pool() {
  static TaskPool p(2);
  return p;
}

// Waits for the answer, which may come from another thread.
inline Result<Json> call(Dispatcher& d, std::string_view name, const Json& args = Json::object()) {
  // The promise lives in a shared_ptr that the callback owns a copy of. A late answer on a worker
  // thread therefore still has a live promise, even after call() has timed out and returned.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  d.invoke(name, args, [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  // After 30 seconds without an answer, call() returns the failure "<no answer>" instead of
  // blocking the test forever.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("<no answer>");
  return future.get();
}
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // If the file cannot be opened, the stream yields no characters and the result is an empty
  // string.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // st is zero-initialised, so a failed stat gives 0. The mask keeps only the permission bits, so
  // the result compares directly with 0700 or 0600.
  return st.st_mode & 07777;
}

}  // namespace velmora::testing
