#include "src/core/rarur_process/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/process.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_text.h"
#include "src/core/log.h"
#include "src/core/strict_json.h"

namespace app_lib::core::rarur_process::pidfile {

namespace {

constexpr std::string_view kTarget = "app_lib::core::rarur_process::spawn";

std::optional<std::string> read_all(const std::filesystem::path& p) {
  // A record of a few processes; anything this large is not ours.
  auto text = platform::facts::read_small_file(p, 4u << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Writes the bytes to a sibling temporary file, flushes it to disk and renames
// it over the target; the error text on failure, with the temporary removed.
std::optional<std::string> write_replacing(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return why;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return why;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return why;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PidfileEntry>> parse_pidfile(std::string_view text) {
  auto doc =
      strict_json::parse(text, {"version", "processes", "processes.*.pid", "processes.*.startTime", "processes.*.exe"});
  if (!doc || !doc->is_object()) return std::nullopt;
  auto version = doc->find("version");
  auto processes = doc->find("processes");
  if (version == doc->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() > UINT32_MAX)
    return std::nullopt;
  if (processes == doc->end() || !processes->is_array()) return std::nullopt;
  std::vector<PidfileEntry> out;
  for (const auto& item : *processes) {
    if (!item.is_object()) return std::nullopt;
    auto pid = item.find("pid");
    auto start = item.find("startTime");
    if (pid == item.end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    if (start == item.end() || !start->is_number_unsigned()) return std::nullopt;
    PidfileEntry e;
    e.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
    e.start_time = start->get<std::uint64_t>();
    if (auto exe = item.find("exe"); exe != item.end() && !exe->is_null()) {
      if (!exe->is_string()) return std::nullopt;
      e.exe = exe->get<std::string>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string serialize_pidfile(const std::vector<PidfileEntry>& entries) {
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["processes"] = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["pid"] = e.pid;
    item["startTime"] = e.start_time;
    item["exe"] = e.exe ? nlohmann::ordered_json(*e.exe) : nlohmann::ordered_json(nullptr);
    doc["processes"].push_back(std::move(item));
  }
  return platform::json::text(doc);
}

std::vector<PidfileEntry> Pidfile::read_unlocked() const {
  auto text = read_all(path_);
  auto entries = text ? parse_pidfile(*text) : std::nullopt;
  if (entries) return std::move(*entries);
  // The next write would replace what stands there; it is kept aside instead.
  std::error_code ec;
  if (std::filesystem::symlink_status(path_, ec).type() != std::filesystem::file_type::not_found) {
    auto aside = platform::facts::set_aside_corrupt(path_);
    if (aside) {
      log::warn(kTarget, "[rarur-process] unreadable pidfile {} set aside as {}", path_.string(),
                aside->filename().string());
    } else {
      log::warn(kTarget, "[rarur-process] unreadable pidfile {} could not be set aside: {}", path_.string(),
                aside.error().message());
    }
  }
  return {};
}

void Pidfile::write_unlocked(const std::vector<PidfileEntry>& entries) const {
  std::error_code ec;
  if (entries.empty()) {
    std::filesystem::remove(path_, ec);
    return;
  }
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (auto failed = write_replacing(path_, serialize_pidfile(entries))) {
    log::warn(kTarget, "[rarur-process] pidfile write failed: {}", *failed);
  }
}

void record(Pidfile& file, const PidfileEntry& entry) {
  auto lock = file.guard();
  auto entries = file.read_unlocked();
  std::erase_if(entries, [&](const PidfileEntry& e) { return e.same_record(entry); });
  entries.push_back(entry);
  file.write_unlocked(entries);
}

void forget_pidfile(const std::shared_ptr<Pidfile>& file, const std::optional<PidfileEntry>& entry) {
  if (!file || !entry) return;
  auto lock = file->guard();
  auto entries = file->read_unlocked();
  auto removed = std::erase_if(entries, [&](const PidfileEntry& e) { return e.same_record(*entry); });
  if (removed > 0) file->write_unlocked(entries);
}

std::optional<PidfileEntry> process_identity(std::uint32_t pid) {
  auto lookup = platform::facts::process_lookup(pid);
  auto* found = std::get_if<platform::facts::ProcessFound>(&lookup);
  if (found == nullptr) return std::nullopt;
  return PidfileEntry{.pid = pid, .start_time = found->start_time, .exe = platform::facts::process_exe(pid)};
}

bool SystemOrphanProber::is_same_process(const PidfileEntry& entry) {
  if (!entry.exe) return false;
  auto live = process_identity(entry.pid);
  return live && live->pid == entry.pid && live->start_time == entry.start_time && live->exe &&
         *live->exe == *entry.exe;
}

bool SystemOrphanProber::kill(const PidfileEntry& entry) {
  const auto pid = static_cast<pid_t>(entry.pid);
  if (::getpgid(pid) == pid) return ::killpg(pid, SIGKILL) == 0;
  return ::kill(pid, SIGKILL) == 0;
}

bool SystemOrphanProber::kill_leftover_group(const PidfileEntry& entry) {
  if (!std::holds_alternative<platform::facts::ProcessNotFound>(platform::facts::process_lookup(entry.pid)))
    return false;
  auto table = platform::facts::process_table();
  if (!table) return false;
  bool any = false;
  for (const auto& row : *table) {
    if (row.group != entry.pid) continue;
    auto member = platform::facts::process_lookup(row.pid);
    auto* found = std::get_if<platform::facts::ProcessFound>(&member);
    if (found == nullptr || found->start_time < entry.start_time) return false;
    any = true;
  }
  return any && ::killpg(static_cast<pid_t>(entry.pid), SIGKILL) == 0;
}

SweepCounts sweep_orphans(Pidfile& file, OrphanProber& prober, telemetry::RegistryTelemetry& telemetry) {
  std::vector<PidfileEntry> recorded;
  {
    auto lock = file.guard();
    recorded = file.read_unlocked();
    std::error_code ec;
    std::filesystem::remove(file.path(), ec);
  }
  SweepCounts counts;
  counts.recorded = recorded.size();
  for (const auto& e : recorded) {
    if (!prober.is_same_process(e)) {
      if (prober.kill_leftover_group(e)) {
        ++counts.orphans;
        ++counts.killed;
      }
      continue;
    }
    ++counts.orphans;
    if (prober.kill(e)) ++counts.killed;
  }
  if (counts.orphans > 0) {
    telemetry.capture(telemetry::RetainedProcessEvent::orphan_swept,
                      fmt::format("orphans={} killed={} recorded={}", counts.orphans, counts.killed, counts.recorded));
  }
  if (counts.recorded > 0) {
    log::info("app_lib::core::rarur_process::spawn",
              "[rarur-process] event=orphan_sweep recorded={} orphans={} killed={}", counts.recorded, counts.orphans,
              counts.killed);
  }
  return counts;
}

}  // namespace app_lib::core::rarur_process::pidfile
