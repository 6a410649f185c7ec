/*
 * Decides whether the far end of a connected TCP socket belongs to the given user by matching the
 * socket's two endpoints against the kernel's socket table. The endpoints from the socket calls
 * are put into the table's own hex form, so rows compare as plain strings. The matching row gives
 * a uid and an inode, and the inode is then looked for among the descriptors of processes owned by
 * that user. A step that fails or finds nothing ends in false.
 */
#include "src/core/blender/peer_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace app_lib::core::blender::peer_check {

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kListen = 0x0A;

// Cuts the next blank-separated field off the front of rest and returns a view into the same line.
// Past the end it returns an empty view, which the field checks reject, so a short row needs no
// separate test.
std::string_view next_field(std::string_view& rest) {
  std::size_t b = 0;
  while (b < rest.size() && (rest[b] == ' ' || rest[b] == '\t')) ++b;
  std::size_t e = b;
  while (e < rest.size() && rest[e] != ' ' && rest[e] != '\t') ++e;
  std::string_view field = rest.substr(b, e - b);
  rest.remove_prefix(e);
  return field;
}

// Succeeds only if the whole text is a number that fits T; a sign, an "0x" prefix or trailing
// characters fail. The value in out counts only when the result is true.
template <class T>
bool number(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && p == text.data() + text.size();
}

bool hex_digits(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

// Splits "0100007F:2693" into the address "0100007F" and port 0x2693 (9875). Eight digits are an
// IPv4 address and 32 an IPv6 one. The address is upper-cased to match what table_form produces.
bool endpoint(std::string_view field, std::string& address, std::uint16_t& port) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = field.substr(0, colon);
  if ((a.size() != 8 && a.size() != 32) || !hex_digits(a)) return false;
  if (!number(field.substr(colon + 1), port, 16)) return false;
  address = std::string(a);
  for (char& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return true;
}

// The table's form of an address: each 32-bit word as the host reads it, in hex.
std::string table_form(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    out += fmt::format("{:08X}", word);
  }
  return out;
}

struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
  bool v6 = false;
};

// The port is turned to host order, as the table prints it. A failed call or a family other than
// IPv4 and IPv6 gives no endpoint.
std::optional<Endpoint> read_endpoint(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    return Endpoint{table_form(reinterpret_cast<const unsigned char*>(&in->sin_addr), 4), ntohs(in->sin_port), false};
  }
  if (ss.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
    return Endpoint{table_form(in->sin6_addr.s6_addr, 16), ntohs(in->sin6_port), true};
  }
  return std::nullopt;
}

// Rows that do not parse are left out, and a table that cannot be opened gives no rows, which the
// caller treats as no peer found.
std::vector<TcpRow> read_table(const fs::path& table) {
  std::vector<TcpRow> rows;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (auto row = parse_tcp_row(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Looks for a descriptor link such as "socket:[777001]" in the fd folders of processes whose
// directory belongs to euid. Entries without a purely numeric name are not processes and are
// passed over.
bool owned_process_holds(const fs::path& proc_root, std::uint64_t inode, uid_t euid) {
  const std::string wanted = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    unsigned pid = 0;
    if (!number(std::string_view(name), pid, 10)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != euid) continue;
    std::error_code fd_ec;
    for (auto fd = fs::directory_iterator(it->path() / "fd", fd_ec); !fd_ec && fd != fs::directory_iterator();
         fd.increment(fd_ec)) {
      // A descriptor may be closed between listing and reading it, so this error skips one link
      // and leaves the walk over the others going.
      std::error_code link_ec;
      auto target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && target.string() == wanted) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<TcpRow> parse_tcp_row(std::string_view line) {
  std::string_view rest = line;
  std::string_view slot = next_field(rest);
  if (slot.empty() || slot.back() != ':') return std::nullopt;
  TcpRow row;
  if (!endpoint(next_field(rest), row.local_address, row.local_port)) return std::nullopt;
  if (!endpoint(next_field(rest), row.remote_address, row.remote_port)) return std::nullopt;
  // Both addresses must be of the same family, that is, have the same number of digits.
  if (row.local_address.size() != row.remote_address.size()) return std::nullopt;
  std::string_view state = next_field(rest);
  if (state.size() != 2 || !number(state, row.state, 16)) return std::nullopt;
  next_field(rest);  // tx_queue:rx_queue
  next_field(rest);  // tr:tm->when
  next_field(rest);  // retrnsmt
  if (!number(next_field(rest), row.uid, 10)) return std::nullopt;
  next_field(rest);  // timeout
  if (!number(next_field(rest), row.inode, 10)) return std::nullopt;
  return row;
}

// Searches for the connection as the peer sees it: their endpoint as local, ours as remote. Our
// own row has the two swapped and is not mistaken for it.
bool same_user_peer_in(const fs::path& proc_root, int fd, uid_t euid) {
  auto ours = read_endpoint(fd, false);
  auto theirs = read_endpoint(fd, true);
  if (!ours || !theirs || ours->v6 != theirs->v6) return false;
  auto rows = read_table(proc_root / "net" / (ours->v6 ? "tcp6" : "tcp"));
  // Both point into rows, which must stay unchanged while they are in use.
  const TcpRow* peer = nullptr;
  const TcpRow* listener = nullptr;
  for (const auto& r : rows) {
    if (r.local_address != theirs->address || r.local_port != theirs->port) continue;
    if (r.remote_address == ours->address && r.remote_port == ours->port) peer = &r;
    if (r.state == kListen && listener == nullptr) listener = &r;
  }
  if (peer == nullptr || peer->uid != euid) return false;
  // A connection still waiting in the accept queue has no inode of its own yet.
  std::uint64_t inode = peer->inode;
  // The queued connection is judged by the listening socket that will accept it, so that socket's
  // uid must match as well and its inode is the one searched for.
  if (inode == 0) {
    if (listener == nullptr || listener->uid != euid) return false;
    inode = listener->inode;
  }
  if (inode == 0) return false;
  return owned_process_holds(proc_root, inode, euid);
}

bool same_user_peer(int fd) { return same_user_peer_in("/proc", fd, ::geteuid()); }

}  // namespace app_lib::core::blender::peer_check
