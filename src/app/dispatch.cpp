#include "app/dispatch.h"

#include <atomic>
#include <exception>
#include <memory>

#include "app/grants.h"
#include "base/atomic_file.h"
#include "base/wiped_memory.h"

namespace velmora {

namespace {
// Every command and bridge call takes one object of named arguments; anything else would
// otherwise read as if each of its keys were missing.
Result<void> arguments_object(std::string_view name, const Json& args) {
  if (args.is_object()) return {};
  return fail("invalid args for command `" + std::string(name) + "`: the arguments must be a JSON object, not " +
              std::string(args.type_name()));
}

Result<Json> run_guarded(const Command& command, const Json& args, const AppHandle& handle) {
  try {
    return command.run(args, handle);
  } catch (const std::exception& e) {
    return fail(std::string(command.name) + " failed: " + e.what());
  }
}
}  // namespace

Dispatcher::Dispatcher(AppHandle handle, TaskPool& pool) : handle_(std::move(handle)), pool_(pool) {
  for (const auto& c : command_table()) commands_.emplace(c.name, &c);
}

void Dispatcher::add_bridge(std::unique_ptr<Bridge> bridge) { bridges_.push_back(std::move(bridge)); }

Result<void> Dispatcher::setup_bridges() {
  // The data folder is opened here, before any write of this run: what writes of an earlier
  // run left behind when they were cut short goes first, and a folder that others may read
  // becomes private again.
  if (auto dir = handle_.data_dir(); dir) {
    handle_.narrow_data_dir();
    files::remove_interrupted_writes(*dir);
  }
  for (auto& b : bridges_) {
    if (auto r = b->setup(handle_); !r) return fail(std::string(b->name()) + ": " + r.error());
  }
  return {};
}

Bridge* Dispatcher::bridge(std::string_view name) const {
  for (auto& b : bridges_)
    if (b->name() == name) return b.get();
  return nullptr;
}

void Dispatcher::page_replaced() {
  for (auto& b : bridges_) b->page_replaced();
}

void Dispatcher::stop_taking_calls() {
  stopped_.store(true, std::memory_order_release);
  handle_.begin_closing();
}

bool Dispatcher::invoke(std::string_view name, const Json& args, Reply reply) {
  bool taken = dispatch(name, args, std::move(reply));
  // A main command or a bridge call may have had a password or a key on this stack.
  memory::wipe_stack();
  return taken;
}

bool Dispatcher::dispatch(std::string_view name, const Json& args, Reply reply) {
  if (stopped_.load(std::memory_order_acquire)) {
    reply(fail(std::string(kClosing)));
    return true;
  }
  if (name.starts_with(kBridgePrefix)) {
    call_bridge(name.substr(kBridgePrefix.size()), args, std::move(reply));
    return true;
  }
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    reply(fail("command " + std::string(name) + " not found"));
    return false;
  }
  const Command& command = *it->second;
  if (auto r = arguments_object(name, args); !r) {
    reply(fail(r.error()));
    return true;
  }
  if (command.runs == Runs::Main) {
    reply(run_guarded(command, args, handle_));
  } else {
    // Dropped at shutdown, a queued task still answers; nobody may be waiting by then.
    pool_.submit([&command, args, reply, this] { reply(run_guarded(command, args, handle_)); },
                 [reply] { reply(fail(std::string(kClosing))); });
  }
  return true;
}

void Dispatcher::call_bridge(std::string_view call, const Json& args, Reply reply) {
  // The grants are checked before any bridge code runs.
  if (!bridge_call_granted(call)) {
    reply(fail(std::string(call) + " not allowed. Permissions associated with this command: none"));
    return;
  }
  if (auto r = arguments_object(call, args); !r) {
    reply(fail(r.error()));
    return;
  }
  auto dot = call.find('.');
  Bridge* target = bridge(call.substr(0, dot));
  if (!target) {
    reply(fail("bridge " + std::string(call.substr(0, dot)) + " is not available"));
    return;
  }
  // A bridge that throws before it has answered is answered here, and one that has answered is
  // not answered twice; the reply itself has been handed on by then.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply once = [answered, reply = std::move(reply)](Result<Json> r) {
    if (!answered->exchange(true)) reply(std::move(r));
  };
  try {
    target->call(call.substr(dot + 1), args, once);
  } catch (const std::exception& e) {
    once(fail(std::string(call) + " failed: " + e.what()));
  }
}

}  // namespace velmora
