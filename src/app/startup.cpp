/*
 * Start-up steps for the process: a terminate handler that turns any uncaught exception into a
 * fatal exit, calls that keep the process's memory out of core files and out of other processes'
 * reach, building the application context on a thread with a larger stack, and registering the
 * bridges with a dispatcher in a fixed order. Each failure goes through fatal, which ends the
 * process with status 101.
 */
#include "app/startup.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <exception>

#include "base/settings.h"
#include "bridges/biometric_confirmations.h"
#include "bridges/core_bridges.h"
#include "crypto/vault_password_hash.h"
#include "migrations/migrations.h"

namespace velmora {

void install_terminate_handler() {
  // The handler rethrows the current exception to read its message; an exception not derived from
  // std::exception keeps the text "unknown exception".
  std::set_terminate([] {
    std::string what = "unknown exception";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
    }
    fatal("fatal: uncaught exception: " + what);
  });
}

void keep_memory_private() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    fatal(std::string("cannot make the process undumpable: ") + std::strerror(errno));
  // A soft and hard limit of zero means no core file is written, and an unprivileged process
  // cannot raise the hard limit again.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    fatal(std::string("cannot turn core files off: ") + std::strerror(errno));
}

AppContext make_context(std::span<const Asset> assets) {
  AppContext c;
  c.product_name = std::string(settings::kProductName);
  c.version = std::string(settings::kVersion);
  c.identifier = std::string(settings::kIdentifier);
  c.description = "A standalone invoice application with native OS authentication";
  c.csp = std::string(content_security_policy());
  c.assets = assets;
  return c;
}

AppContext build_context_on_large_stack(std::span<const Asset> assets) {
  struct Job {
    std::span<const Asset> assets;
    AppContext context;
    bool ok = false;
  } job{assets, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The waiting thread joins the worker before it reads job, so job, which lives on this stack,
  // outlives every access the worker makes to it.
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // An exception from make_context is caught on the worker, so it never reaches the
        // terminate handler there; ok stays false and the caller ends the process after the join.
        try {
          j->context = make_context(j->assets);
          j->ok = true;
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.ok) fatal("The generated application context failed while it was being created");
  return std::move(job.context);
}

void register_bridges(Dispatcher& d, PlatformBridges p) {
  d.add_bridge(make_sql_bridge(migrations::all(), std::string(settings::kDatabaseUrl)));
  if (p.shell) d.add_bridge(std::move(p.shell));
  d.add_bridge(make_store_bridge());
  d.add_bridge(make_fs_bridge());
  if (p.dialog) d.add_bridge(std::move(p.dialog));
  if (p.opener) d.add_bridge(std::move(p.opener));
  // The vault hears of a successful authentication from the platform's bridge itself.
  auto confirmations = std::make_shared<BiometricConfirmations>();
  // The same confirmations object goes to the biometric wrapper and the vault bridge; when
  // p.biometric is empty, the vault still receives it, but no wrapped biometric bridge is
  // registered.
  if (p.biometric) d.add_bridge(confirming_biometric(std::move(p.biometric), confirmations));
  d.add_bridge(make_vault_bridge(&crypto::vault_password_hash, confirmations));
  d.add_bridge(make_path_bridge());
  d.add_bridge(make_app_bridge());
  if (p.window) d.add_bridge(std::move(p.window));
}

}  // namespace velmora
