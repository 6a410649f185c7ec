#pragma once
// The retained-process pidfile: every coding-agent process the registry keeps
// is recorded in "rarur-retained-processes.json" in the application's data
// folder, and removed again when it is killed or exits. Whatever is still
// recorded at the next start belongs to an earlier run; the orphan sweep kills
// the records that are provably still the same process.
//
//   auto file = std::make_shared<Pidfile>(data_folder / kPidfileName);
//   sweep_orphans(*file, SystemOrphanProber(), telemetry);   // once, at start-up
//   record(*file, *process_identity(pid));                   // after a spawn
//   forget_pidfile(file, entry);                             // after its end
//
// The file has its own lock, held across each read-modify-write; it is never
// held together with the registry's lock. Writes go to a sibling ".tmp" file,
// are flushed to disk and renamed over the file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/rarur_process/telemetry.h"

namespace app_lib::core::rarur_process::pidfile {

inline constexpr std::string_view kPidfileName = "rarur-retained-processes.json";

// One process as recorded: the pid and start time (whole seconds since the
// Unix epoch) name it; the executable path is compared by the sweep only.
struct PidfileEntry {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::optional<std::string> exe;

  bool same_record(const PidfileEntry& o) const { return pid == o.pid && start_time == o.start_time; }
  bool operator==(const PidfileEntry&) const = default;
};

// Parses the file's text; none for any fault (missing key, wrong type, a key
// given twice, text after the object). The version is not checked.
std::optional<std::vector<PidfileEntry>> parse_pidfile(std::string_view text);
// The compact form, version 1.
std::string serialize_pidfile(const std::vector<PidfileEntry>& entries);

class Pidfile {
 public:
  explicit Pidfile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  std::unique_lock<std::mutex> guard() { return std::unique_lock(mu_); }
  // The records; an unreadable or malformed file reads as none. Hold guard().
  std::vector<PidfileEntry> read_unlocked() const;
  // Replaces the file (an empty list deletes it). Hold guard().
  void write_unlocked(const std::vector<PidfileEntry>& entries) const;

 private:
  const std::filesystem::path path_;
  std::mutex mu_;  // serialises read-modify-write of the file
};

// Adds the record, replacing one with the same pid and start time.
void record(Pidfile& file, const PidfileEntry& entry);
// Removes the record; does nothing unless both are present. Rewrites the file
// only when something was removed.
void forget_pidfile(const std::shared_ptr<Pidfile>& file, const std::optional<PidfileEntry>& entry);

// The live process's record from the process table; none when no process has the pid.
std::optional<PidfileEntry> process_identity(std::uint32_t pid);

class OrphanProber {
 public:
  virtual ~OrphanProber() = default;
  virtual bool is_same_process(const PidfileEntry& entry) = 0;
  virtual bool kill(const PidfileEntry& entry) = 0;
  // For a record whose process is gone: kills what is left in its process
  // group when every member started no earlier than the record. True when
  // something was signalled.
  virtual bool kill_leftover_group(const PidfileEntry& entry) = 0;
};

// Against the live process table: the same pid, start time and (known) executable.
class SystemOrphanProber final : public OrphanProber {
 public:
  bool is_same_process(const PidfileEntry& entry) override;
  // SIGKILL to the whole group when the process leads one, else to the pid.
  bool kill(const PidfileEntry& entry) override;
  // A pid that still names a group is never handed to a new process, so a
  // group without its leader is the recorded agent's.
  bool kill_leftover_group(const PidfileEntry& entry) override;
};

struct SweepCounts {
  std::size_t recorded = 0;
  std::size_t orphans = 0;
  std::size_t killed = 0;
};
// Reads and deletes the file, then kills every recorded process that is still
// the same process; reports and logs the counts.
SweepCounts sweep_orphans(Pidfile& file, OrphanProber& prober, telemetry::RegistryTelemetry& telemetry);

}  // namespace app_lib::core::rarur_process::pidfile
