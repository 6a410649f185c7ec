/*
 * Exercises the path from archive bytes to a verified extension folder: path normalisation,
 * authentication against an anchor, manifest building, directory promotion, repair of a damaged
 * install and the events reported on the way. The archives are built in memory and their digest is
 * computed on the spot, so a test can pass its own TrustAnchor instead of the compiled one. The
 * fixtures stack: WithReports routes crash events to a transport that keeps them, and Repair adds
 * an authenticated archive and an extensions folder on top. Repair tests then call
 * verify_or_repair, damage the result, call it again, and look at the disk and the kept events. On
 * x86-64 a seccomp trap also records the descriptors an install closes.
 */
#include "src/core/extensions/integrity.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <ucontext.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/core/extensions/promotion.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tgz_builder.h"

namespace app_lib::core::extensions::integrity {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::TgzBuilder;

// Gives 64 lower-case hex digits, the form valid_anchor_digest accepts; the 02 width keeps the
// leading zero of a small byte, so 0x0a becomes "0a" and the length never varies.
std::string digest_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Replaces the file whole, creating missing parent folders first. The stream is a temporary that
// closes at the end of its statement, so the bytes have left its buffer before the caller goes on
// to read or verify the file.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that can't be opened reads as an empty string, so a comparison with non-empty expected
// text fails rather than throws.
std::string installed_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Has no description, which the manifest test relies on to see an empty one, and names a main
// below dist, so the default entry file is not what these tests use.
const std::string kPackageJson = R"({"name":"@quorrel/rarur-agent","version":"0.0.1","main":"dist/index.js"})";

// The smallest archive that passes build_trusted_manifest. It yields three entries, dist,
// dist/index.js and package.json, which is where the counts of 3 further down come from; adding a
// file here changes them. Callers chain further entries onto the returned builder to make their
// variants.
TgzBuilder agent_archive() {
  TgzBuilder b;
  b.dir("package/")
      .file("package/package.json", kPackageJson)
      .dir("package/dist/")
      .file("package/dist/index.js", "export const a = 1;\n");
  return b;
}

// Keeps envelopes in memory in the order they arrive. The mutex is needed because send may run on
// another thread than the test that reads the events.
class KeepingTransport : public logging::sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  // The integrity reports alone: an application an earlier case of the same
  // process started may still be reporting its own as this case begins.
  std::vector<json> events() {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& s : sent) {
      json event = fakes::parse_envelope(s)->event();
      // The prefix matches both "desktop extension integrity failure" and "desktop extension
      // integrity repair succeeded"; an event without a message counts as an empty one and is
      // dropped.
      if (event.value("message", "").starts_with("desktop extension integrity")) out.push_back(std::move(event));
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

#if defined(__x86_64__)
// Every close(2) one call makes, with the errno each answered (0 for none).
// The call runs on a thread of its own whose close(2) traps into a SIGSYS
// handler; the handler looks the number up and closes it through
// close_range(2), which the filter lets through. Other threads are not
// filtered. A second close of a number already given back answers EBADF here;
// in a running application another thread may have that number by then and
// loses its file, socket or pipe to it.
struct CloseCall {
  int fd = -1;
  int error = 0;
};
// Fixed global storage, because a signal handler can neither capture state nor allocate memory.
// The index comes from the atomic counter, so two handlers running at once never write the same
// slot.
std::array<CloseCall, 1024> g_close_calls;
std::atomic<std::size_t> g_close_count{0};

// Stands in for the trapped system call: it finds the descriptor in the saved registers, closes it
// by another route, records the result and puts the return value where the interrupted code
// expects it.
void on_trapped_close(int, siginfo_t* info, void* context) {
  if (info->si_syscall != SYS_close) return;
  // The fcntl and syscall below may overwrite errno, which belongs to the interrupted code, so it
  // is put back at the end.
  const int saved_errno = errno;
  auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  // On x86-64 the first system call argument travels in RDI, which for close(2) is the descriptor.
  const int fd = static_cast<int>(regs[REG_RDI]);
  // F_GETFD changes nothing and fails with EBADF for a number that is not open, so the state is
  // learnt before the descriptor is closed.
  const int error = ::fcntl(fd, F_GETFD) < 0 ? errno : 0;
  // First and last are the same number, so only this descriptor is closed. Calling close(2) here
  // would run into the filter again from inside the handler.
  if (error == 0) ::syscall(SYS_close_range, fd, fd, 0);
  // The counter goes up even when the array is full, so the caller can tell that more than 1024
  // closes happened instead of silently losing the rest.
  if (const std::size_t i = g_close_count.fetch_add(1); i < g_close_calls.size()) g_close_calls[i] = {fd, error};
  // RAX carries the kernel's result, zero or a negative errno. For a descriptor that isn't open,
  // EBADF is 9, so -9 is stored and the C library turns it into -1 with errno set to 9.
  regs[REG_RAX] = -error;
  errno = saved_errno;
}

// Runs body to its end and returns its closes in the order they were counted. The counter, the
// array and the SIGSYS action are process-wide, so two calls must not overlap. A thread that body
// starts inherits the filter and has to finish before body returns, because the handler is removed
// afterwards.
std::vector<CloseCall> closes_made_by(const std::function<void()>& body) {
  g_close_count = 0;
  struct sigaction trap {};
  struct sigaction previous {};
  // The handler goes in before the filter: a trapped close with the default SIGSYS action would
  // end the process. SA_SIGINFO is what passes the system call number and the saved registers to
  // it.
  trap.sa_sigaction = on_trapped_close;
  trap.sa_flags = SA_SIGINFO;
  sigemptyset(&trap.sa_mask);
  ::sigaction(SIGSYS, &trap, &previous);
  bool filtered = false;
  // An installed seccomp filter can't be taken off again, so it goes on a thread that ends with
  // the measurement. Joining at once also makes it valid to capture locals by reference.
  std::thread([&] {
    // The program checks the architecture first, since system call numbers mean something only for
    // a known one. On x86-64 it skips the first ALLOW and loads the number: SYS_close falls
    // through to TRAP, while another number jumps over it to the last ALLOW.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without PR_SET_NO_NEW_PRIVS an unprivileged process may not install a filter, so that call
    // comes first, and the && skips the second step if it fails.
    filtered =
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    // Without the filter body does not run at all, so callers start their result as an error to
    // keep a skipped body from passing for a success.
    if (filtered) body();
  }).join();
  ::sigaction(SIGSYS, &previous, nullptr);
  EXPECT_TRUE(filtered) << "the close filter could not be installed";
  EXPECT_LE(g_close_count.load(), g_close_calls.size());
  // Clamped to the array, because the counter may have gone past it; the expectation above then
  // reports the overflow while the copy stays in bounds.
  const std::size_t n = std::min(g_close_count.load(), g_close_calls.size());
  return {g_close_calls.begin(), g_close_calls.begin() + static_cast<std::ptrdiff_t>(n)};
}
#endif

// The crash reporter on, with its events kept.
class WithReports : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QUORREL_SENTRY_DSN", "https://0123456789abcdef0123456789abcdef@127.0.0.1/7");
    // Reporting may still be on from an earlier test (the shared recorder's):
    // these events go to this fixture's own transport.
    logging::sentry_init::shutdown_sentry(std::chrono::milliseconds(100));
    // The fixture keeps its own shared_ptr to the transport, so the events can still be read
    // whatever the reporter does with the one it is given.
    logging::sentry_init::init_sentry("inst-1", logging::sentry_init::SentryInitOptions{.transport = transport});
  }
  // Turns reporting off before the fixture's members are destroyed, so the reporter isn't left
  // running on this test's transport. Repair does not override it and so gets the same ending.
  void TearDown() override { logging::sentry_init::shutdown_sentry(std::chrono::milliseconds(100)); }
  std::vector<json> events() { return transport->events(); }

  test_support::EnvOverride env;
  test_support::TempDir tmp;
  std::shared_ptr<KeepingTransport> transport = std::make_shared<KeepingTransport>();
};

// --- Paths and anchors ---------------------------------------------------------------

TEST(NormalizePath, DropsCurrentFoldersAndRefusesClimbing) {
  struct Case {
    std::string in;
    bool strip;
    // Empty means the path must be refused with unsafe_entry; an empty string is a valid answer
    // and stands for the package root itself.
    std::optional<std::string> out;
  };
  // Stripping takes one component only, so "package/package/a" keeps its second "package", and a
  // leading "." does not hide the first one: "./package/a" still gives "a". The last row holds
  // byte 0xff, which never occurs in valid UTF-8.
  const Case cases[] = {
      {"package/dist/./index.js", true, "dist/index.js"},
      {"./package/a", true, "a"},
      {"package/package/a", true, "package/a"},
      {"package/a", false, "package/a"},
      {"package/", true, ""},
      {".", false, ""},
      {"package/../x", true, std::nullopt},
      {"/etc/passwd", false, std::nullopt},
      {std::string("a/\xff"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = normalize_path(c.in, c.strip);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().reason, IntegrityReason::unsafe_entry) << c.in;
    }
  }
}

// The lengths 63 and 65 fix both sides of the limit. The last line checks the digest compiled into
// the build, so a malformed pin fails here before it can make every archive unusable.
TEST(ValidAnchorDigest, OnlySixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(valid_anchor_digest(std::string(64, 'a')));
  EXPECT_FALSE(valid_anchor_digest(std::string(64, 'A')));
  EXPECT_FALSE(valid_anchor_digest(std::string(63, 'a')));
  EXPECT_FALSE(valid_anchor_digest(std::string(65, 'a')));
  EXPECT_TRUE(valid_anchor_digest(pinned_archive_digest()));
}

// --- Trust root ----------------------------------------------------------------------------

TEST(TrustedArchive, AuthenticatesThePinnedBytesOnly) {
  test_support::TempDir tmp;
  const fs::path folder = tmp / "pre-install";
  const std::string bytes = agent_archive().bytes();
  write_file(folder / "quorrel-rarur-agent-0.0.1.tgz", bytes);
  // Only the digest is replaced; archive_name keeps its default, which is the name the file was
  // just written under.
  const TrustAnchor anchor{.digest = digest_hex(bytes)};

  auto ok = trusted_rarur_archive(folder, anchor);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->fingerprint, "sha256:" + anchor.digest);
  EXPECT_EQ(ok->bytes, bytes);

  struct Case {
    const char* name;
    fs::path folder;
    TrustAnchor anchor;
    TrustRootStage stage;
    IntegrityReason reason;
  };
  fs::create_symlink(folder, tmp / "linked");
  fs::create_directories(tmp / "empty");
  // Each row spoils one input and leaves the others good, so stage and reason point to a single
  // check. The row with another digest is well formed and gets as far as authentication, while the
  // upper-case one already stops at compiled_anchor. The linked folder leads to the valid archive,
  // so the link alone is the cause.
  const Case cases[] = {
      {"other digest", folder, TrustAnchor{.digest = std::string(64, '0')}, TrustRootStage::archive_authentication,
       IntegrityReason::bundle_digest_mismatch},
      {"upper-case anchor", folder, TrustAnchor{.digest = std::string(64, 'A')}, TrustRootStage::compiled_anchor,
       IntegrityReason::missing_bundle},
      {"name with a folder", folder,
       TrustAnchor{.archive_name = "x/quorrel-rarur-agent-1.tgz", .digest = anchor.digest},
       TrustRootStage::compiled_anchor, IntegrityReason::missing_bundle},
      {"relative folder", "pre-install", anchor, TrustRootStage::archive_root, IntegrityReason::unsafe_entry},
      {"folder through a link", tmp / "linked", anchor, TrustRootStage::archive_root, IntegrityReason::unsafe_entry},
      {"missing folder", tmp / "nope", anchor, TrustRootStage::archive_root, IntegrityReason::missing_bundle},
      {"missing archive", tmp / "empty", anchor, TrustRootStage::archive_file, IntegrityReason::missing_bundle},
  };
  for (const auto& c : cases) {
    auto r = trusted_rarur_archive(c.folder, c.anchor);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name;
  }

  // A link at the archive's place, then a second hard link to it.
  const fs::path other = tmp / "other";
  // real.tgz holds the right bytes, so neither refusal below can come from the digest.
  write_file(other / "real.tgz", bytes);
  fs::create_symlink(other / "real.tgz", other / "quorrel-rarur-agent-0.0.1.tgz");
  auto linked = trusted_rarur_archive(other, anchor);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().stage, TrustRootStage::archive_file);
  EXPECT_EQ(linked.error().reason, IntegrityReason::unsafe_entry);
  // Removes the link and not its target, so real.tgz is still there to be given a second name. The
  // file then has a link count of 2. Unlike the symbolic link, which is refused at archive_file,
  // this is reported at archive_authentication.
  fs::remove(other / "quorrel-rarur-agent-0.0.1.tgz");
  fs::create_hard_link(other / "real.tgz", other / "quorrel-rarur-agent-0.0.1.tgz");
  auto hard = trusted_rarur_archive(other, anchor);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().stage, TrustRootStage::archive_authentication);
  EXPECT_EQ(hard.error().reason, IntegrityReason::unsafe_entry);
}

// The boundary is inclusive: 67,108,864 bytes pass and 67,108,865 give archive_read.
TEST(TrustedArchive, SixtyFourMebibytesPassAndOneByteMoreIsRefused) {
  test_support::TempDir tmp;
  for (const std::uint64_t size : {kMaxArchiveBytes, kMaxArchiveBytes + 1}) {
    // A run of one letter is not a tgz, yet it passes at the permitted size: authentication looks
    // at size and digest and leaves parsing to build_trusted_manifest.
    const std::string bytes(size, 'q');
    const fs::path folder = tmp / std::to_string(size);
    write_file(folder / "quorrel-rarur-agent-0.0.1.tgz", bytes);
    // The digest is computed for each size, so a mismatch can't be what refuses the larger file.
    auto r = trusted_rarur_archive(folder, TrustAnchor{.digest = digest_hex(bytes)});
    if (size == kMaxArchiveBytes) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().reason, IntegrityReason::archive_read);
      EXPECT_EQ(r.error().stage, TrustRootStage::archive_authentication);
    }
  }
}

// --- Manifest -----------------------------------------------------------------------------

TEST(TrustedManifest, ListsEveryFolderAndFileWithItsDigest) {
  // The extra path loses "package" and the "." and must land on dist/extra.js, next to the file
  // that was listed without the detour.
  auto m = build_trusted_manifest(agent_archive().file("package/./dist/extra.js", "x").bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->main, "dist/index.js");
  EXPECT_EQ(m->version, "0.0.1");
  EXPECT_EQ(m->description, "");
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->entries) keys.push_back(k);
  // The map iterates in key order, so the list is the same whatever order the archive uses. The
  // package root normalises to an empty path and has no entry of its own.
  EXPECT_EQ(keys, (std::vector<std::string>{"dist", "dist/extra.js", "dist/index.js", "package.json"}));
  EXPECT_TRUE(m->entries.at("dist").directory);
  EXPECT_EQ(m->entries.at("dist/extra.js").size, 1u);
}

// Each archive breaks one rule, and the reason has to name that rule, not just any failure.
TEST(TrustedManifest, RefusesWhatMustNotBeThere) {
  const std::string pj = kPackageJson;
  struct Case {
    const char* name;
    TgzBuilder archive;
    IntegrityReason reason;
  };
  std::vector<Case> cases;
  // Both paths have the lower-case form dist/index.js, so they would be one file on a file system
  // that ignores case. An exact repeat is told apart from this and gives duplicate_path.
  cases.push_back(
      {"case collision", agent_archive().file("package/dist/INDEX.js", "y"), IntegrityReason::case_collision});
  cases.push_back({"climbing path", agent_archive().file("package/../evil.js", "y"), IntegrityReason::unsafe_entry});
  cases.push_back(
      {"symbolic link", agent_archive().symlink("package/link", "/etc/passwd"), IntegrityReason::unsafe_entry});
  cases.push_back({"hard link", agent_archive().hardlink("package/copy.js", "package/dist/index.js"),
                   IntegrityReason::unsafe_entry});
  // The marker name is reserved for the file written after verification, so an archive may not
  // bring its own.
  cases.push_back(
      {"marker inside", agent_archive().file("package/.tgz_fingerprint", "sha256:x"), IntegrityReason::unsafe_entry});
  // A path can't be a file and a folder at once, and the order of the entries must not matter:
  // here the file a comes first and a/b then needs it as a folder. In the next case c/d implies
  // the folder c before a file of that name arrives.
  cases.push_back({"file then folder", agent_archive().file("package/a", "1").file("package/a/b", "2"),
                   IntegrityReason::unsafe_entry});
  cases.push_back({"folder then file", agent_archive().file("package/c/d", "1").file("package/c", "2"),
                   IntegrityReason::unsafe_entry});
  cases.push_back(
      {"listed twice", agent_archive().file("package/dist/index.js", "again"), IntegrityReason::duplicate_path});
  cases.push_back({"no package.json", TgzBuilder().dir("package/").file("package/index.js", "x"),
                   IntegrityReason::invalid_package_manifest});
  cases.push_back({"package.json not JSON", TgzBuilder().file("package/package.json", "{"),
                   IntegrityReason::invalid_package_manifest});
  cases.push_back({"other package",
                   TgzBuilder().file("package/package.json", R"({"name":"other"})").file("package/index.js", ""),
                   IntegrityReason::wrong_package});
  // With no main, the entry file falls back to index.js, which this archive lacks. The
  // wrong-package case above does include index.js, so there only the name is at fault.
  cases.push_back({"entry file missing",
                   TgzBuilder().file("package/package.json", R"({"name":"@quorrel/rarur-agent"})"),
                   IntegrityReason::invalid_package_manifest});
  for (auto& c : cases) {
    auto r = build_trusted_manifest(c.archive.bytes());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name << ": " << as_str(r.error().reason);
  }
  EXPECT_EQ(build_trusted_manifest("not an archive").error().reason, IntegrityReason::archive_read);
  // "./dist/index.js" names the same entry file.
  auto dotted = build_trusted_manifest(
      TgzBuilder()
          .file("package/package.json", R"({"name":"@quorrel/rarur-agent","main":"./dist/index.js"})")
          .file("package/dist/index.js", "")
          .bytes());
  // The main from package.json is normalised like an archive path, so it can be looked up among
  // the entries, whose keys never start with "./".
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->main, "dist/index.js");
}

// --- Promotion -----------------------------------------------------------------------------

TEST(Promotion, RefusesAnExistingDestinationAndNamesTheCause) {
  test_support::TempDir tmp;
  fs::create_directories(tmp / "src");
  fs::create_directories(tmp / "dst");
  // The destination is an empty folder, which a plain rename(2) on Linux would replace without an
  // error, so the refusal has to be explicit. Its text carries no system error number, unlike the
  // missing source below, which reports ENOENT.
  auto taken = promotion::promote_directory(tmp / "src", tmp / "dst");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "io_error_kind=already_exists os_error_code=None attempt_count=1 retry_count=0");
  auto missing = promotion::promote_directory(tmp / "nope", tmp / "fresh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            fmt::format("io_error_kind=not_found os_error_code=Some({}) attempt_count=1 retry_count=0", ENOENT));
  EXPECT_EQ(promotion::diagnose(std::error_code(EACCES, std::generic_category())).text(),
            fmt::format("io_error_kind=access_denied os_error_code=Some({}) attempt_count=1 retry_count=0", EACCES));
  // The refused attempt left the source in place: the same folder can now be moved to a free name.
  ASSERT_TRUE(promotion::promote_directory(tmp / "src", tmp / "moved"));
  EXPECT_TRUE(fs::is_directory(tmp / "moved"));
}

TEST(Promotion, EachErrorNumberFallsInItsClass) {
  struct Row {
    int error;
    const char* kind;
  };
  // Two numbers share access_denied, while ENOTEMPTY counts as other and not as already_exists,
  // although both concern an occupied destination.
  const Row rows[] = {
      {EACCES, "access_denied"}, {EPERM, "access_denied"},  {ENOENT, "not_found"}, {EEXIST, "already_exists"},
      {ENOTEMPTY, "other"},      {EINVAL, "invalid_input"}, {EXDEV, "other"},      {EBUSY, "other"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(promotion::diagnose(std::error_code(row.error, std::generic_category())).text(),
              fmt::format("io_error_kind={} os_error_code=Some({}) attempt_count=1 retry_count=0", row.kind, row.error))
        << std::strerror(row.error);
  }
}

// --- Verification and repair ------------------------------------------------------------------

class Repair : public WithReports {
 protected:
  void SetUp() override {
    // The base set-up comes first so that reporting already goes to the kept transport when the
    // archive is authenticated. If an assertion in here fails, googletest skips the test body, so
    // no test runs with an empty archive.
    WithReports::SetUp();
    const std::string bytes = agent_archive().bytes();
    write_file(tmp / "pre" / "quorrel-rarur-agent-0.0.1.tgz", bytes);
    auto a = trusted_rarur_archive(tmp / "pre", TrustAnchor{.digest = digest_hex(bytes)});
    ASSERT_TRUE(a);
    archive = *a;
    fs::create_directories(extensions);
  }
  // A first install, then the events it sent dropped.
  void install() {
    auto r = verify_or_repair(extensions, archive);
    ASSERT_TRUE(r);
    transport->sent.clear();
  }
  fs::path installed() const { return extensions / "@quorrel" / "rarur-agent"; }
  // Looks at the direct children of the scope folder only, in no particular order. The iterator
  // throws if that folder is missing, so this is for use after an install.
  std::vector<fs::path> scope_items(std::string_view prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(extensions / "@quorrel")) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
  }

  // The initialiser can use tmp because base class members are built before those of the derived
  // class. The folder itself appears only in SetUp.
  fs::path extensions = tmp / "extensions";
  TrustedArchive archive;
};

TEST_F(Repair, FirstInstallIsVerifiedWithoutEvents) {
  auto r = verify_or_repair(extensions, archive);
  ASSERT_TRUE(r);
  // The three are dist, dist/index.js and package.json; the marker is on disk too but is not
  // counted.
  EXPECT_EQ(r->counts.expected, 3u);
  EXPECT_EQ(r->counts.observed, 3u);
  EXPECT_EQ(installed_text(installed() / ".tgz_fingerprint"), archive.fingerprint);
  EXPECT_EQ(installed_text(installed() / "dist/index.js"), "export const a = 1;\n");
  // Masked to the nine permission bits, the mode must be exactly 0700: full access for the owner
  // and none for group or others.
  EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(scope_items(".rarur-agent.quarantine.").empty());
  EXPECT_EQ(events(), std::vector<json>{});
}

#if defined(__x86_64__)
// The install writes, marks and verifies the tree at start-up while other
// threads open files and sockets: each descriptor it closes is one it holds.
TEST_F(Repair, AFirstInstallAndARepairCloseOnlyDescriptorsTheyHold) {
  // Starts as an error, so the assertion after the measurement fails if the call never ran.
  Checked<Verified> first = std::unexpected(IntegrityError{});
  const auto install_closes = closes_made_by([&] { first = verify_or_repair(extensions, archive); });
  ASSERT_TRUE(first);
  // An empty list would let the loop below pass without checking a single close.
  EXPECT_FALSE(install_closes.empty());
  for (const CloseCall& c : install_closes) EXPECT_EQ(c.error, 0) << "descriptor " << c.fd << " was not open";

  // A missing marker is written again over verified bytes.
  fs::remove(installed() / ".tgz_fingerprint");
  Checked<Verified> repaired = std::unexpected(IntegrityError{});
  const auto repair_closes = closes_made_by([&] { repaired = verify_or_repair(extensions, archive); });
  ASSERT_TRUE(repaired);
  for (const CloseCall& c : repair_closes) EXPECT_EQ(c.error, 0) << "descriptor " << c.fd << " was not open";
  EXPECT_EQ(installed_text(installed() / ".tgz_fingerprint"), archive.fingerprint);
}
#endif

TEST_F(Repair, AnExtraFileIsQuarantinedAndReplaced) {
  install();
  write_file(installed() / "dist/extra.js", "evil");
  auto r = verify_or_repair(extensions, archive);
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(installed() / "dist/extra.js"));
  // The damaged folder is moved aside whole, so the added file is found in the quarantine with its
  // content unchanged.
  const auto quarantined = scope_items(".rarur-agent.quarantine.");
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(installed_text(quarantined[0] / "dist/extra.js"), "evil");
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["tags"]["reason"], "unexpected_file");
  EXPECT_EQ(sent[0]["tags"]["repair_outcome"], "pending");
  // The marker still matched the archive although the folder had an extra file, so the finding
  // came from comparing the tree and not from the marker.
  EXPECT_EQ(sent[0]["tags"]["marker_state"], "current");
  EXPECT_EQ(sent[0]["tags"]["trust_root_stage"], "not_applicable");
  EXPECT_EQ(sent[1]["message"], "desktop extension integrity repair succeeded");
  EXPECT_EQ(sent[1]["tags"]["proof"], "exact_manifest");
}

TEST_F(Repair, EachDamageIsFoundAndRepaired) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* reason;
  };
  // The changed byte keeps the file's length, so only the digest can reveal it, while the
  // truncated file also differs in size. A symbolic link in place of a file is unsafe_entry, but a
  // folder there is type_changed. The second hard link is made beside the installed folder, so
  // nothing inside it looks different except the link count.
  const Case cases[] = {
      {"empty folder", [](const fs::path& d) { fs::create_directories(d / "dist/new"); }, "unexpected_directory"},
      {"truncated file", [](const fs::path& d) { fs::resize_file(d / "dist/index.js", 0); }, "modified_file"},
      {"changed byte", [](const fs::path& d) { write_file(d / "dist/index.js", "export const a = 2;\n"); },
       "modified_file"},
      {"link for a file",
       [](const fs::path& d) {
         fs::remove(d / "package.json");
         fs::create_symlink("/etc/hostname", d / "package.json");
       },
       "unsafe_entry"},
      {"second hard link", [](const fs::path& d) { fs::create_hard_link(d / "package.json", d / "../pj"); },
       "unsafe_entry"},
      {"missing file", [](const fs::path& d) { fs::remove(d / "package.json"); }, "missing_file"},
      {"folder for a file",
       [](const fs::path& d) {
         fs::remove(d / "package.json");
         fs::create_directories(d / "package.json");
       },
       "type_changed"},
  };
  auto manifest = build_trusted_manifest(archive.bytes);
  ASSERT_TRUE(manifest);
  for (const auto& c : cases) {
    // The previous round ended in a repaired folder, so from the second case on this confirms a
    // correct install before the next damage.
    install();
    c.damage(installed());
    // Verification is called by itself first because it changes nothing and returns the exact
    // reason; verify_or_repair would hide it behind a success.
    auto found = verify_managed_extension_tree(extensions, installed(), *manifest);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(as_str(found.error().reason), c.reason) << c.name;
    EXPECT_EQ(found.error().expected_entry_count, 3u) << c.name;
    auto r = verify_or_repair(extensions, archive);
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(verify_managed_extension_tree(extensions, installed(), *manifest)) << c.name;
    // Clears the second name left by the hard link case; in the other cases there is nothing to
    // remove, which is not an error.
    fs::remove(extensions / "@quorrel" / "pj");
  }
}

TEST_F(Repair, AMarkerWithALineEndIsRewrittenWithoutAnEvent) {
  install();
  write_file(installed() / ".tgz_fingerprint", archive.fingerprint + "\n");
  // The comparison is exact: one trailing line end makes the marker invalid. The files are still
  // correct, so only the marker is written again and nothing is quarantined.
  EXPECT_EQ(marker_state(installed(), archive.fingerprint), MarkerState::missing_or_invalid);
  ASSERT_TRUE(verify_or_repair(extensions, archive));
  EXPECT_EQ(installed_text(installed() / ".tgz_fingerprint"), archive.fingerprint);
  EXPECT_TRUE(scope_items(".rarur-agent.quarantine.").empty());
  EXPECT_EQ(events(), std::vector<json>{});

  // An older archive's marker on a correct folder: verified and re-marked.
  write_file(installed() / ".tgz_fingerprint", "sha256:" + std::string(64, '1'));
  EXPECT_EQ(marker_state(installed(), archive.fingerprint), MarkerState::valid_but_previous);
  ASSERT_TRUE(verify_or_repair(extensions, archive));
  EXPECT_EQ(marker_state(installed(), archive.fingerprint), MarkerState::current);
  EXPECT_EQ(events(), std::vector<json>{});
}

// A plain file sits where the scope folder belongs, so there is no tree to compare or move aside.
// The call returns the error and sends a single failure event instead of the pending and succeeded
// pair of a repair.
TEST_F(Repair, TheScopeFolderAsAFileWithholds) {
  write_file(extensions / "@quorrel", "not a folder");
  auto r = verify_or_repair(extensions, archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, IntegrityReason::unsafe_entry);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "desktop extension integrity failure");
  EXPECT_EQ(sent[0]["tags"]["failure"], "verify_installed");
  EXPECT_EQ(sent[0]["tags"]["action"], "withhold");
}

// --- Diagnostic ----------------------------------------------------------------------------

TEST_F(WithReports, OneEventPerTripleAtMostSixtyFourAndCountsCapped) {
  // 70,000 lies above the cap and must be reported as 65,535, while 3 passes unchanged. The stage
  // is set on purpose: for a verify_installed failure the tag must still read not_applicable.
  IntegrityError big{.expected_entry_count = 70'000,
                     .observed_entry_count = 3,
                     .stage = TrustRootStage::archive_file,
                     .reason = IntegrityReason::io};
  capture_event(IntegrityFailure::verify_installed, big, IntegrityAction::withhold, false, MarkerState::current,
                RepairOutcome::failed);
  // Same triple, other marker state and counts: no second event.
  big.observed_entry_count = 9;
  // The triple is failure, reason and outcome. The one event kept still shows 3 observed entries
  // and not 9, so the repeat was dropped and did not replace it.
  capture_event(IntegrityFailure::verify_installed, big, IntegrityAction::withhold, false, MarkerState::not_checked,
                RepairOutcome::failed);
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["extra"]["expected_entry_count"], 65535);
  EXPECT_EQ(first[0]["extra"]["observed_entry_count"], 3);
  EXPECT_EQ(first[0]["tags"]["trust_root_stage"], "not_applicable");
  EXPECT_EQ(first[0]["tags"]["diagnostic_schema"], "desktop_extension_integrity_v1");

  // 10 failures x 15 reasons x 5 outcomes are far more than 64 triples.
  for (int f = 0; f < 10; ++f) {
    for (int r = 0; r < 15; ++r) {
      for (int o = 0; o < 5; ++o) {
        capture_event(static_cast<IntegrityFailure>(f), IntegrityError{.reason = static_cast<IntegrityReason>(r)},
                      IntegrityAction::withhold, false, MarkerState::current, static_cast<RepairOutcome>(o));
      }
    }
  }
  // The limit includes the event sent before the loops, so they add 63.
  EXPECT_EQ(events().size(), 64u);
}

}  // namespace
}  // namespace app_lib::core::extensions::integrity
