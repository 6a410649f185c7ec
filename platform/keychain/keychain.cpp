/*
 * Reads and writes short binary secrets through one of two interchangeable stores, the desktop's
 * Secret Service or one file per entry in a private folder. default_backend probes the session bus
 * and falls back to files when the probe fails, and callers then see just the Backend interface.
 * Both stores report a missing entry as no_entry with the same text, so first start looks alike in
 * either. Failures from GLib and from system calls are folded into one Error, where refused is
 * kept apart from other trouble.
 */
#include "platform/keychain/keychain.h"

#include "platform/facts/private_file.h"
#include "platform/facts/small_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <libsecret/secret.h>

namespace platform::keychain {

namespace {

// --- Secret Service ----------------------------------------------------------

const SecretSchema* schema() {
  // Static because callers receive its address. The name is matched along with the attributes on
  // lookup, so changing it hides every entry stored before. The null name ends the attribute list.
  static const SecretSchema s = {"com.quorrel.Keychain",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the GError and frees it, so the message is copied out first and the caller
// must not touch the pointer again. Null is accepted and gives a platform error with the fallback
// message.
Error from_gerror(GError* error) {
  Error out;
  out.message = error && error->message ? error->message : "unknown Secret Service failure";
  bool refused = error && ((error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                           (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) ||
                           (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED));
  out.kind = refused ? Error::Kind::refused : Error::Kind::platform;
  if (error) g_error_free(error);
  return out;
}

// Secrets are stored as Base64 text: the Secret Service's password calls take text.
class SecretServiceBackend final : public Backend {
 public:
  std::expected<Secret, Error> get(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    gchar* text =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // The error is tested before the text: both a failure and a missing entry return null, and
    // only the error tells them apart.
    if (error) return std::unexpected(from_gerror(error));
    if (!text) return std::unexpected(Error{Error::Kind::no_entry, "No matching entry found in secure storage"});
    gsize len = 0;
    guchar* raw = g_base64_decode(text, &len);
    secret_password_free(text);
    Secret out(raw, raw + len);
    // raw is a second copy of the secret in plain bytes, apart from the Base64 text and the
    // returned vector, so it is cleared before its memory goes back to the heap.
    if (raw) {
      std::memset(raw, 0, len);
      g_free(raw);
    }
    return out;
  }

  std::expected<void, Error> set(std::string_view service, std::string_view account, const Secret& secret) override {
    std::string s(service), a(account);
    gchar* text = g_base64_encode(secret.data(), secret.size());
    // The label is what a keyring viewer shows; lookups go by the two attributes alone. Storing
    // again under the same attributes replaces the entry.
    std::string label = fmt::format("{} {}", s, a);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text, nullptr, &error,
                                             "service", s.c_str(), "account", a.c_str(), nullptr);
    std::memset(text, 0, std::strlen(text));
    g_free(text);
    // A false result without a GError also counts as failure, which is why from_gerror has to
    // accept null.
    if (!ok || error) return std::unexpected(from_gerror(error));
    return {};
  }

  std::string_view name() const override { return "secret-service"; }
};

// --- File store ----------------------------------------------------------------

std::string file_name(std::string_view service, std::string_view account) {
  // Bytes outside letters, digits, "-" and "_" become %XX, so neither part can add a path
  // separator or a dot of its own. Service "a.b" with account "c/d" gives "a%2Eb.c%2Fd.secret",
  // where the one bare dot before the suffix divides the two parts.
  std::string out;
  for (std::string_view part : {service, account}) {
    if (!out.empty()) out += '.';
    for (char c : part) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      out += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out + ".secret";
}

// err is handed over as a number because building the message may itself change errno.
Error sys_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error{err == EACCES || err == EPERM ? Error::Kind::refused : Error::Kind::platform,
               fmt::format("{} {}: {}", what, path.string(), std::strerror(err))};
}

// A secret is short; a file past this is never read whole.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;

Error not_private(const std::filesystem::path& path) {
  return Error{Error::Kind::refused, fmt::format("{} is not a private file of this user", path.string())};
}

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<Secret, Error> get(std::string_view service, std::string_view account) override {
    auto path = folder_ / file_name(service, account);
    // One open that neither follows a link nor waits on a FIFO.
    auto opened = platform::facts::open_regular_file(path, platform::facts::LastLink::refuse);
    if (!opened) {
      if (opened.error() == std::errc::no_such_file_or_directory)
        return std::unexpected(Error{Error::Kind::no_entry, "No matching entry found in secure storage"});
      if (opened.error() == std::errc::not_supported) return std::unexpected(not_private(path));
      return std::unexpected(sys_error("cannot open", path, opened.error().value()));
    }
    // The check is made on the open descriptor, so it concerns the very file that is read below,
    // even if the path is replaced meanwhile. Any group or other permission bit refuses it: 0600 &
    // 077 is 0, while 0640 & 077 leaves 040.
    struct stat st {};
    if (::fstat(opened->fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return std::unexpected(not_private(path));
    }
    // A longer file is read only to one byte past the bound: the caller then
    // finds a secret of the wrong size, as of any damaged one.
    Secret out;
    unsigned char buf[256];
    // The size is tested before each read. With full 256-byte reads, a long file still passes at
    // 65,536 bytes, gets one more read and stops at 65,792.
    while (out.size() <= kMaxSecretBytes) {
      ssize_t n = ::read(opened->fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sys_error("cannot read", path, errno));
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    std::memset(buf, 0, sizeof buf);
    return out;
  }

  std::expected<void, Error> set(std::string_view service, std::string_view account, const Secret& secret) override {
    // Runs before every write, so a folder that was removed or had its mode loosened since the
    // last one is put right first; get never creates the folder.
    if (auto ok = ensure_folder(); !ok) return ok;
    auto path = folder_ / file_name(service, account);
    auto replaced = platform::facts::replace_private_file(path, secret);
    if (!replaced)
      return std::unexpected(sys_error(replaced.error().what, replaced.error().path, replaced.error().err));
    return {};
  }

  std::string_view name() const override { return "file"; }

 private:
  std::expected<void, Error> ensure_folder() {
    std::error_code ec;
    // An existing folder is no error here. A new one gets its mode from the umask, hence the chmod
    // further down.
    std::filesystem::create_directories(folder_, ec);
    if (ec) return std::unexpected(sys_error("cannot create", folder_, ec.value()));
    struct stat st {};
    // lstat rather than stat, so a symbolic link in the folder's place fails the directory test
    // instead of being followed. Type and owner are settled before the mode is changed.
    if (::lstat(folder_.c_str(), &st) != 0) return std::unexpected(sys_error("cannot inspect", folder_, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return std::unexpected(
          Error{Error::Kind::refused, fmt::format("{} is not a folder owned by this user", folder_.string())});
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0) {
      return std::unexpected(sys_error("cannot restrict", folder_, errno));
    }
    return {};
  }

  std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<Backend> secret_service_backend() {
  // Without a session bus GLib would try to launch one; there is nothing to ask.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable counts as unset.
  if (!bus || !*bus) return nullptr;
  // A lookup that matches nothing tells whether a Secret Service answers.
  GError* error = nullptr;
  gchar* text =
      secret_password_lookup_sync(schema(), nullptr, &error, "service", "quorrel-probe", "account", "probe", nullptr);
  if (text) secret_password_free(text);
  // Only the error decides: a null text without one means the service answered and found nothing,
  // the expected outcome.
  if (error) {
    g_error_free(error);
    return nullptr;
  }
  return std::make_shared<SecretServiceBackend>();
}

std::shared_ptr<Backend> file_backend(std::filesystem::path folder) {
  return std::make_shared<FileBackend>(std::move(folder));
}

// Uses the same naming as get and set, so it always points at the file they use. It neither
// creates nor checks anything.
std::filesystem::path file_backend_path(const std::filesystem::path& folder, std::string_view service,
                                        std::string_view account) {
  return folder / file_name(service, account);
}

// The choice is made anew on each call, and a secret kept in one store is not looked for in the
// other.
std::shared_ptr<Backend> default_backend(const std::filesystem::path& app_data_dir) {
  if (auto service = secret_service_backend()) return service;
  return file_backend(app_data_dir / "keychain");
}

}  // namespace platform::keychain
