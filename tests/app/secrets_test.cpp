// After lock_vault, no copy of the password, of a data key or of a vault file's key is left
// anywhere in the memory of the process that took them: not in the request that carried a call,
// its parsed arguments, the copies the commands and bridges made (the vault snapshot sign-in
// opened included), freed blocks or the stacks they ran on. The dev host is
// driven as the page drives it (its HTTP transport, the real command table and bridges, the main
// thread and the vault bridge's worker), and its memory is read from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/settings.h"
#include "base/encoding.h"
#include "base/random.h"
#include "crypto/field_cipher.h"
#include "crypto/vault_password_hash.h"
#include "support/devhost_http.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

// The texts searched for live in a mapping of their own, which the scan leaves out; so does the
// buffer the scan reads into.
class Patterns {
 public:
  Patterns() {
    base_ = static_cast<std::uint8_t*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Patterns() { ::munmap(base_, kSize); }
  // Room for `n` bytes of one pattern, named for the report.
  std::span<std::uint8_t> add(std::string name, std::size_t n) {
    std::span<std::uint8_t> at(base_ + used_, n);
    used_ += n;
    entries_.push_back({std::move(name), at});
    return at;
  }
  std::span<std::uint8_t> add(std::string name, std::string_view text) {
    auto at = add(std::move(name), text.size());
    std::memcpy(at.data(), text.data(), text.size());
    return at;
  }
  struct Entry {
    std::string name;
    std::span<const std::uint8_t> bytes;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  bool holds(std::uintptr_t a, std::uintptr_t b) const {
    auto lo = reinterpret_cast<std::uintptr_t>(base_);
    return a < lo + kSize && b > lo;
  }

 private:
  static constexpr std::size_t kSize = 64 * 1024;
  std::uint8_t* base_;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
};

std::string string_of(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Every mapping of a process, through /proc/PID/mem as a debugger reads it: freed blocks, stacks,
// the libraries' data, and memory without access too (guarded memory outside its views), up to
// kMaxClosedMapping each so that a sanitizer's shadow is left out; the kernel's is not read. In
// this process, the patterns and the buffer read into are left out. Fails when the memory cannot
// be read.
constexpr std::uintptr_t kMaxClosedMapping = 64 << 20;
Result<std::vector<std::string>> scan(pid_t pid, const Patterns& patterns) {
  constexpr std::size_t kChunk = 1 << 20, kOverlap = 256;
  auto* buffer = static_cast<char*>(::mmap(nullptr, kChunk + kOverlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  const auto buffer_at = reinterpret_cast<std::uintptr_t>(buffer);
  const bool self = pid == ::getpid();
  const std::string proc = "/proc/" + std::to_string(pid);
  int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    ::munmap(buffer, kChunk + kOverlap);
    return fail(proc + "/mem cannot be read: " + std::strerror(errno));
  }
  std::vector<std::string> found;
  std::size_t read_bytes = 0;
  std::ifstream maps(proc + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, name;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, name);
    if (name == "[vvar]" || name == "[vvar_vclock]" || name == "[vsyscall]") continue;
    auto dash = range.find('-');
    std::uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16), hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (perms[0] != 'r' && hi - lo > kMaxClosedMapping) continue;
    if (self && (patterns.holds(lo, hi) || (lo < buffer_at + kChunk + kOverlap && hi > buffer_at))) continue;
    for (std::uintptr_t at = lo; at < hi; at += kChunk) {
      std::size_t want = std::min<std::uintptr_t>(kChunk + kOverlap, hi - at);
      ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
      if (got <= 0) break;
      read_bytes += static_cast<std::size_t>(got);
      for (const auto& p : patterns.entries()) {
        for (const char* hit = buffer; (hit = static_cast<const char*>(
                                            ::memmem(hit, buffer + got - hit, p.bytes.data(), p.bytes.size())));
             ++hit) {
          if (static_cast<std::size_t>(hit - buffer) >= kChunk) break;  // the next chunk's
          std::ostringstream where;
          where << p.name << " at 0x" << std::hex << at + (hit - buffer) << " in " << (name.empty() ? "[anonymous]" : name)
                << " (" << perms << ")";
          found.push_back(where.str());
        }
      }
    }
  }
  ::close(mem);
  ::munmap(buffer, kChunk + kOverlap);
  if (read_bytes == 0) return fail(proc + "/mem holds nothing readable");
  return found;
}

// The dev host of this build on its own data folder.
struct DevHost {
  pid_t pid = -1;
  unsigned port = 0;
  std::string token;
  ~DevHost() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

void start(DevHost& host, const std::filesystem::path& dir) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string exe = std::string(VELMORA_BINARY_DIR) + "/velmora-devhost";
  host.pid = ::fork();
  if (host.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    ::execl(exe.c_str(), exe.c_str(), "--data-dir", dir.c_str(), "--biometric", "none", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30'000), 0) << "the dev host did not start";
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "the dev host ended: " << line;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // VELMORA_DEVHOST http://127.0.0.1:PORT TOKEN
  line.resize(line.find('\n'));
  auto space = line.rfind(' ');
  auto colon = line.rfind(':', space);
  host.port = static_cast<unsigned>(std::stoul(line.substr(colon + 1, space - colon - 1)));
  host.token = line.substr(space + 1);
}

// A call's text as the page sends it, with the secret copied straight in.
std::string call_text(std::string_view head, std::span<const std::uint8_t> secret, std::string_view tail) {
  std::string text;
  text.reserve(head.size() + secret.size() + tail.size());
  text.append(head);
  text.append(reinterpret_cast<const char*>(secret.data()), secret.size());
  text.append(tail);
  return text;
}

// A random password of letters and digits, written where the patterns are.
void random_password(std::span<std::uint8_t> out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  random_bytes(out);
  for (auto& b : out) b = static_cast<std::uint8_t>(kAlphabet[b % 62]);
}

TEST(Secrets, AfterLockVaultNeitherThePasswordNorAKeyIsLeftInTheHostsMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the dev host's sanitizer keeps freed blocks of its own, and maps terabytes of shadow memory";
#endif
  Patterns patterns;
  // One password longer than a string holds in itself, one short enough to live inside it.
  auto long_password = patterns.add("the long password", 40);
  random_password(long_password);
  auto short_password = patterns.add("the short password", 11);
  random_password(short_password);
  // The long password as the vault record holds it: a list of byte numbers.
  std::string numbers;
  for (std::size_t i = 0; i < long_password.size(); ++i) numbers += (i ? "," : "") + std::to_string(long_password[i]);
  auto password_numbers = patterns.add("the long password's bytes as numbers", numbers.size());
  std::memcpy(password_numbers.data(), numbers.data(), numbers.size());
  ::explicit_bzero(numbers.data(), numbers.size());
  // Halves too: a block given back may have had its first bytes overwritten.
  patterns.add("the long password's second half", string_of(long_password.subspan(20)));
  // A key the page installs as Base64, and the key the long password derives.
  auto key = patterns.add("the installed key", crypto::kKeySize);
  random_bytes(key);
  {
    std::string b64 = base64_encode(key);
    patterns.add("the installed key in Base64", std::string_view(b64).substr(0, 43));
    patterns.add("the installed key's Base64, second half", std::string_view(b64).substr(22, 21));
    ::explicit_bzero(b64.data(), b64.size());
  }
  patterns.add("the installed key's second half", string_of(key.subspan(16)));
  {
    auto derived = crypto::argon2id(string_of(long_password), settings::kKeyDerivationSalt);
    ASSERT_TRUE(derived);
    auto derived_view = derived->read();
    std::span<const std::uint8_t> derived_key = derived_view.bytes();
    patterns.add("the derived key", string_of(derived_key));
    patterns.add("the derived key's second half", string_of(derived_key.subspan(16)));
    std::string b64 = base64_encode(derived_key);
    patterns.add("the derived key in Base64", std::string_view(b64).substr(0, 43));
    ::explicit_bzero(b64.data(), b64.size());
  }
  {
    // The key the long password opens its vault file with.
    auto file_key = crypto::vault_password_hash(string_of(long_password));
    patterns.add("the vault-file key", string_of(file_key));
    patterns.add("the vault-file key's second half", string_of(std::span(file_key).subspan(16)));
    ::explicit_bzero(file_key.data(), file_key.size());
  }
  std::span<const std::uint8_t> installed_b64;
  for (const auto& e : patterns.entries())
    if (e.name == "the installed key in Base64") installed_b64 = e.bytes;

  testing::TempDir dir;
  DevHost host;
  start(host, dir.path());
  ASSERT_NE(host.port, 0u);
  // The call's text goes out as it is: the request body the host reads.
  auto send = [&](const std::string& text) -> Json {
    Json reply = testing::post_bridge_text(host.port, host.token, text);
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply["ok"];
  };
  const std::string vault = (dir.path() / "vault-password.hold").string();
  Json snapshot = send(call_text(R"({"cmd":"bridge:vault.initialize","args":{"snapshotPath":")" + vault + R"(","password":")",
                                 long_password, R"("}})"));
  send(R"({"cmd":"bridge:vault.create_client","args":{"snapshot":)" + snapshot.dump() + R"(,"client":"auth"}})");
  send(call_text(R"({"cmd":"bridge:vault.save_store_record","args":{"snapshot":)" + snapshot.dump() +
                     R"(,"client":"auth","key":"user_password","value":[)",
                 password_numbers, "]}}"));
  send(R"({"cmd":"bridge:vault.save","args":{"snapshot":)" + snapshot.dump() + "}}");
  // The unlock screen reads the stored password back.
  Json record = send(R"({"cmd":"bridge:vault.get_store_record","args":{"snapshot":)" + snapshot.dump() +
                     R"(,"client":"auth","key":"user_password"}})");
  EXPECT_EQ(record.size(), long_password.size());
  send(call_text(R"({"cmd":"derive_and_set_encryption_key","args":{"password":")", long_password, R"("}})"));
  Json sealed = send(R"({"cmd":"encrypt_data","args":{"plaintext":"Ada Lovelace"}})");
  EXPECT_EQ(send(R"({"cmd":"decrypt_data","args":{"ciphertext":)" + sealed.dump() + "}}"), "Ada Lovelace");
  send(call_text(R"({"cmd":"derive_and_set_encryption_key","args":{"password":")", short_password, R"("}})"));
  send(call_text(R"({"cmd":"set_encryption_key","args":{"keyBase64":")", installed_b64, R"(="}})"));
  sealed = send(R"({"cmd":"encrypt_data","args":{"plaintext":"Ada Lovelace"}})");
  EXPECT_EQ(send(R"({"cmd":"decrypt_data_batch","args":{"ciphertexts":[)" + sealed.dump() + "]}}")[0]["ok"],
            "Ada Lovelace");
  EXPECT_EQ(send(R"({"cmd":"lock_vault"})"), Json(nullptr));
  EXPECT_EQ(send(R"({"cmd":"is_vault_unlocked"})"), Json(false));

  auto found = scan(host.pid, patterns);
  if (!found && ::geteuid() != 0) GTEST_SKIP() << found.error() << " (the host is undumpable; reading it takes root)";
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty()) << ::testing::PrintToString(*found);
}

extern "C" void __libc_free(void* p);

// The scan finds what is there: a text in a live string, and one in a block given back to the C
// library as it was; and this process's free leaves nothing of a block it gives back.
TEST(Secrets, TheScanFindsWhatIsLeftAndFreeLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps freed blocks of its own, and maps terabytes of shadow memory";
#endif
  Patterns patterns;
  auto live = patterns.add("a live text", 24);
  random_password(live);
  auto unwiped = patterns.add("an unwiped text", 24);
  random_password(unwiped);
  auto wiped = patterns.add("a wiped text", 24);
  random_password(wiped);
  auto closed = patterns.add("a text without access", 24);
  random_password(closed);
  std::string kept = string_of(live);
  auto* page = static_cast<std::uint8_t*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  std::memcpy(page + 100, closed.data(), closed.size());
  ::mprotect(page, 4096, PROT_NONE);
  // Near the end of blocks that a later small allocation is not carved from, kept apart from the
  // heap's top by the block after them.
  constexpr std::size_t kBlock = 64 * 1024;
  auto* raw = static_cast<char*>(std::malloc(kBlock));
  auto* other = static_cast<char*>(std::malloc(kBlock));
  void* after = std::malloc(64);
  std::memcpy(raw + kBlock - 100, unwiped.data(), unwiped.size());
  std::memcpy(other + kBlock - 100, wiped.data(), wiped.size());
  asm volatile("" : : "r"(raw), "r"(other), "r"(after) : "memory");  // the compiler may drop a block nobody reads
  __libc_free(raw);
  std::free(other);
  auto scanned = scan(::getpid(), patterns);
  ASSERT_TRUE(scanned) << scanned.error();
  const std::string found = ::testing::PrintToString(*scanned);
  EXPECT_NE(found.find("a live text at "), std::string::npos) << found;
  EXPECT_NE(found.find("an unwiped text at "), std::string::npos) << found;
  EXPECT_NE(found.find("a text without access at "), std::string::npos) << found;
  ::munmap(page, 4096);
  EXPECT_EQ(found.find("a wiped text"), std::string::npos) << found;
  std::free(after);
  ::explicit_bzero(kept.data(), kept.size());
}

// Once the start-up has made it private, the process writes no core file, and no other process
// may attach to it or read its memory.
TEST(Secrets, AtStartTheProcessKeepsItsMemoryToItself) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    keep_memory_private();
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    ::_exit(::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velmora
