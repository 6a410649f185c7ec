#pragma once
// The keep-alive flag remembered per account: the last server value of
// `rarur_keep_alive` for the signed-in account is kept in
// "rarur-keep-alive.json" (the account only as a salted hash), so that the
// next start begins with that account's value. One writer thread does all
// writing; the rest of the system queues requests and never waits for disk.
//
//   RememberedFlag flag(data_folder / kFileName, telemetry);
//   flag.send(Op::set(Record{.account = account_hash(sub), .keep_alive = true}));
//   flag.send(Op::forget());
//   auto record = flag.load();   // at start-up, after a Sync round trip
//
// Also the environment override QUORREL_RARUR_RETAIN_PROCESS.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "src/core/rarur_process/telemetry.h"

namespace app_lib::core::rarur_process::remembered_flag {

inline constexpr std::string_view kFileName = "rarur-keep-alive.json";
inline constexpr std::string_view kOverrideEnv = "QUORREL_RARUR_RETAIN_PROCESS";

// "1", "true", "on", "yes" (trimmed, any case): on; "0", "false", "off", "no": off; else none.
std::optional<bool> retain_flag_override(const std::optional<std::string>& value);

// SHA-256 of "rarur-keep-alive:" and the subject, 64 lower-case hex digits.
std::string account_hash(std::string_view subject);

struct Record {
  std::uint32_t version = 1;
  std::string account;
  bool keep_alive = false;
  bool operator==(const Record&) const = default;
};
// The object (keys in any order, others ignored) or an array of the three
// values; none when corrupt or not version 1.
std::optional<Record> parse_record(std::string_view text);
std::string serialize_record(const Record& record);

// A file-system error's kind as one CamelCase word (PermissionDenied, NotFound, ...).
std::string error_kind(const std::error_code& ec);

// The file and the one-time failure report, shared by the writer and the senders.
class Disk {
 public:
  Disk(std::filesystem::path path, std::shared_ptr<telemetry::RegistryTelemetry> telemetry)
      : path_(std::move(path)), telemetry_(std::move(telemetry)) {}
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path retired_path() const;
  std::filesystem::path temp_path() const;
  // Renames the file aside and deletes it; a missing file is success.
  std::error_code remove() const;
  // Reports the first failure of the run only.
  void report_failure(std::string_view operation, std::string_view detail);

 private:
  const std::filesystem::path path_;
  const std::shared_ptr<telemetry::RegistryTelemetry> telemetry_;
  std::atomic<bool> reported_{false};
};

struct Op {
  enum class Kind { set, forget, sync };
  Kind kind = Kind::sync;
  Record record;                              // set
  std::shared_ptr<std::promise<void>> reply;  // sync
  static Op set(Record r) { return Op{Kind::set, std::move(r), nullptr}; }
  static Op forget() { return Op{Kind::forget, {}, nullptr}; }
};

class RememberedFlag {
 public:
  // Starts the writer thread "rarur-keep-alive".
  RememberedFlag(std::filesystem::path path, std::shared_ptr<telemetry::RegistryTelemetry> telemetry);
  // Closes the queue; the writer finishes what is queued and ends.
  ~RememberedFlag();
  RememberedFlag(const RememberedFlag&) = delete;
  RememberedFlag& operator=(const RememberedFlag&) = delete;

  // Queues a request; never blocks.
  void send(Op op);
  // The start-up read: waits at most `wait` for the writer to finish what is
  // queued, then reads the file. Reports problems once; none for a missing,
  // stalled, unreadable or corrupt file.
  std::optional<Record> load(std::chrono::milliseconds wait = std::chrono::seconds(2));
  Disk& disk() { return *disk_; }

  struct Queue;

 private:
  std::shared_ptr<Disk> disk_;
  std::shared_ptr<Queue> queue_;  // none when the writer could not start
};

}  // namespace app_lib::core::rarur_process::remembered_flag
