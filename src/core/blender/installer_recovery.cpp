/*
 * Recovers an install that left no extension on disk, and reports how installs went. The recovery
 * lists repositories, picks a local one or has one added, waits briefly, installs again and then
 * checks the folder itself. The steps run in sequence against one deadline taken at the start, and
 * each fills in part of a RecoveryReport, so a failure at any point returns what was learned until
 * then. The parser and the chooser are plain functions over text and entries, without I/O. The
 * folder probe and the telemetry call stand apart from the recovery and take their input from the
 * caller.
 */
#include "src/core/blender/installer_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "platform/async/runtime.h"
#include "src/core/blender/installer_archive.h"
#include "src/core/blender/installer_cli.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::installer {

namespace fs = std::filesystem;
namespace pa = platform::async;
using boost::asio::awaitable;

namespace {

// A repository block while its lines are still being read. The optionals tell a property that was
// absent from one that was given, which decides in finish whether the block is kept.
struct Building {
  std::string module;
  std::string name;
  std::optional<std::string> directory;
  bool remote = false;
  std::optional<std::string> source;
};

// Closes the open block, if there is one, and leaves the optional empty, so a second call does
// nothing. A block is kept when it has a directory and either a source or a url; one with a
// directory alone is dropped without an error.
void finish(std::optional<Building>& building, std::vector<RepoEntry>& out) {
  if (!building) return;
  Building b = std::move(*building);
  building.reset();
  if (!b.directory || (!b.source && !b.remote)) return;
  out.push_back({b.module, b.name, fs::path(*b.directory), b.remote, b.source == "SYSTEM"});
}

// Keeps the listing's order and its duplicates, so two repositories with the same module appear
// twice in the report.
std::vector<std::string> modules_of(const std::vector<RepoEntry>& entries) {
  std::vector<std::string> m;
  for (const auto& e : entries) m.push_back(e.module);
  return m;
}

// When failure is set, entries is empty; otherwise there is at least one entry.
struct Listing {
  std::vector<RepoEntry> entries;
  std::optional<RecoveryFailure> failure;
};

// Takes the paths by value so that the coroutine frame owns them across its suspension. The shared
// deadline is passed on, so a second listing gets the time that is left and not a fresh budget.
awaitable<Listing> list_repositories(pa::TimePoint deadline, fs::path exe, fs::path archive) {
  auto step = CliStep::repo_list();
  auto run = co_await run_budgeted(std::move(step), deadline, std::move(exe), std::move(archive));
  Listing l;
  if (std::holds_alternative<BudgetExhausted>(run)) {
    l.failure = RecoveryFailure{RecoveryFailure::Kind::budget_exhausted, {}};
  } else if (auto* error = std::get_if<std::string>(&run)) {
    l.failure = RecoveryFailure{RecoveryFailure::Kind::repo_list_failed, *error};
  } else {
    l.entries = parse_repo_list(combined_output(std::get<CliOutput>(run)));
    // A run that yields no usable block counts as a failed listing. Otherwise the recovery would
    // take it for a Blender without repositories and go on to add one.
    if (l.entries.empty()) {
      l.failure = RecoveryFailure{RecoveryFailure::Kind::repo_list_failed, "repo-list printed no repositories"};
    }
  }
  co_return l;
}

RecoveryReport failed(RecoveryReport report, RecoveryFailure failure) {
  report.result = std::move(failure);
  return report;
}

}  // namespace

// Reads line by line: a line that opens with white space is a property of the open block, and any
// other line closes that block and may open the next. Properties outside a block are ignored, so
// unrelated output does not disturb the result.
std::vector<RepoEntry> parse_repo_list(std::string_view output) {
  std::vector<RepoEntry> out;
  std::optional<Building> building;
  for (auto line : text_lines(output)) {
    std::size_t first_end = 0;
    // Decodes a whole code point rather than one byte, so a line that opens with a no-break space,
    // two bytes in UTF-8, is a property too.
    const bool property = !line.empty() && utf8::is_white_space(utf8::next(line, first_end));
    if (property) {
      std::string_view t = utf8::trim(line);
      // Splits at the first colon followed by a blank, so later ones stay in the value. For name:
      // "My Repo" the key is name and the value loses its quotes.
      auto sep = t.find(": ");
      if (sep == std::string_view::npos || !building) continue;
      std::string_view key = t.substr(0, sep);
      std::string_view value = t.substr(sep + 2);
      // Quotes go only as a pair. The size check keeps a value that is a single quote from
      // matching as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "name") {
        building->name = value;
      } else if (key == "directory") {
        // An empty directory counts as none, so finish drops the block.
        if (!value.empty()) building->directory = std::string(value);
      } else if (key == "url") {
        building->remote = true;
      } else if (key == "source") {
        building->source = std::string(value);
      }
      continue;
    }
    // Any line that is not indented ends the block, an empty line or a message included, so
    // indented lines after it cannot change the repository before it.
    finish(building, out);
    std::string_view t = utf8::trim(line);
    if (t.ends_with(':') && is_valid_remote_extension_identifier(t.substr(0, t.size() - 1))) {
      building = Building{std::string(t.substr(0, t.size() - 1)), {}, std::nullopt, false, std::nullopt};
    }
  }
  // The last block has no line after it to close it.
  finish(building, out);
  return out;
}

// Remote and system repositories are never chosen. A local user_default wins wherever it is
// listed; failing that, the first by name is taken, and with no candidate the result is empty.
std::optional<RepoChoice> choose_install_repo(const std::vector<RepoEntry>& entries) {
  std::vector<const RepoEntry*> candidates;
  for (const auto& e : entries) {
    if (!e.remote && !e.system) candidates.push_back(&e);
  }
  for (const auto* c : candidates) {
    if (c->module == "user_default") return RepoChoice{c->module, c->directory, "user_default"};
  }
  if (candidates.empty()) return std::nullopt;
  // Folds ASCII letters only; the bytes of other characters are compared as they are.
  auto lower = [](const std::string& s) {
    std::string l = s;
    for (auto& ch : l) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return l;
  };
  // A stable sort, so names that differ only in case, such as Same and same, keep their listing
  // order and the choice is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const RepoEntry* a, const RepoEntry* b) { return lower(a->name) < lower(b->name); });
  return RepoChoice{candidates.front()->module, candidates.front()->directory, "other_local"};
}

// The text for an exhausted budget states the whole budget and ignores detail; the other kinds
// append it.
std::string RecoveryFailure::text() const {
  switch (kind) {
    case Kind::repo_list_failed: return "repo-list failed: " + detail;
    case Kind::repo_add_failed: return "repo-add failed: " + detail;
    case Kind::retry_install_failed: return "retry install-file failed: " + detail;
    case Kind::still_missing: return "still missing after retry: " + detail;
    case Kind::budget_exhausted: break;
  }
  return fmt::format("recovery budget of {}s exhausted", kRecoveryBudget.count());
}

// The arguments are held by value in the coroutine, but staged is a plain pointer, so the archive
// it points to must outlive the recovery.
awaitable<RecoveryReport> recover_missing_install(RecoveryArgs args) {
  RecoveryReport report;
  const pa::TimePoint deadline = pa::now() + kRecoveryBudget;
  auto first = co_await list_repositories(deadline, args.executable, args.archive_path);
  if (first.failure) co_return failed(std::move(report), std::move(*first.failure));
  report.repo_modules = modules_of(first.entries);
  if (args.extensions_root) {
    std::error_code ec;
    const bool folder = fs::exists(*args.extensions_root / "user_default", ec);
    const bool listed = std::any_of(first.entries.begin(), first.entries.end(),
                                    [](const RepoEntry& e) { return e.module == "user_default"; });
    // The folder is on disk but Blender no longer lists the repository. This stays unset when the
    // extensions root is unknown, which differs from false.
    report.default_repo_disabled_or_removed = folder && !listed;
  }
  auto choice = choose_install_repo(first.entries);
  if (choice) {
    report.choice = choice->label;
  } else {
    // The stage is set before each step, so an early return names the step that failed.
    report.stage = "repo_add";
    report.choice = "created_default";
    auto add_step = CliStep::repo_add();
    auto added = co_await run_budgeted(std::move(add_step), deadline, args.executable, args.archive_path);
    if (std::holds_alternative<BudgetExhausted>(added)) {
      co_return failed(std::move(report), RecoveryFailure{RecoveryFailure::Kind::budget_exhausted, {}});
    }
    if (auto* error = std::get_if<std::string>(&added)) {
      co_return failed(std::move(report), RecoveryFailure{RecoveryFailure::Kind::repo_add_failed, *error});
    }
    report.stage = "repo_list";
    auto again = co_await list_repositories(deadline, args.executable, args.archive_path);
    if (again.failure) co_return failed(std::move(report), std::move(*again.failure));
    report.repo_modules = modules_of(again.entries);
    // The added repository is found by comparing the two listings: the first local entry whose
    // module was not there before. If a system user_default was listed first, a new local one with
    // the same module does not count.
    for (const auto& e : again.entries) {
      if (e.remote || e.system) continue;
      const bool listed_before = std::any_of(first.entries.begin(), first.entries.end(),
                                             [&](const RepoEntry& f) { return f.module == e.module; });
      if (listed_before) continue;
      choice = RepoChoice{e.module, e.directory, "created_default"};
      break;
    }
    if (!choice) {
      co_return failed(std::move(report), RecoveryFailure{RecoveryFailure::Kind::repo_add_failed,
                                                          "no new local repository was listed after repo-add"});
    }
  }
  report.stage = "retry_install";
  // Recorded before the retry, so a report of a failed or exhausted retry still names the
  // repository it was meant for.
  report.chosen_module = choice->module;
  report.chosen_directory = choice->directory;
  // The pause never runs past the deadline: with 1 s left it lasts 1 s instead of 3 s, and with
  // nothing left it is zero.
  const auto settle = std::min<pa::Duration>(kSettlePause, std::max(pa::Duration::zero(), deadline - pa::now()));
  co_await pa::sleep(settle);
  // Taken after the pause, so the reported duration covers the install step alone.
  const auto started = pa::now();
  auto retry_step = CliStep::install_file(choice->module);
  auto retried = co_await run_budgeted(std::move(retry_step), deadline, args.executable, args.archive_path);
  if (std::holds_alternative<BudgetExhausted>(retried)) {
    co_return failed(std::move(report), RecoveryFailure{RecoveryFailure::Kind::budget_exhausted, {}});
  }
  if (auto* error = std::get_if<std::string>(&retried)) {
    co_return failed(std::move(report), RecoveryFailure{RecoveryFailure::Kind::retry_install_failed, *error});
  }
  report.step_duration = pa::now() - started;
  const std::string output = combined_output(std::get<CliOutput>(retried));
  report.signature = classify_cli_signature(output, choice->module, args.archive_path);
  report.child_status = child_status_from_output(output);
  log_child_status_lines(output);
  report.stage = "verify";

  // The exit status of the retry is not consulted here; what is on disk decides the outcome.
  fs::path folder = choice->directory;
  bool fallback = false;
  {
    std::error_code ec;
    const std::string text = utf8::path_text(folder);
    // The listed path is replaced only if it holds U+FFFD, does not exist, and the module has a
    // folder under the known extensions root. The report's chosen_directory keeps the path as
    // listed, while the result carries the folder that was verified.
    if (text.find("\uFFFD") != std::string::npos && !fs::exists(folder, ec) && args.extensions_root &&
        fs::exists(*args.extensions_root / choice->module, ec)) {
      folder = *args.extensions_root / choice->module;
      fallback = true;
    }
  }
  report.directory_fallback = fallback;
  auto verified = verify_installed_dir(folder / std::string(kExtensionId), args.shipped_version);
  // If the retry could not read the staged copy, one more install is tried from the archive it was
  // copied from. Its outcome is just logged and the report keeps the signature of the retry; a
  // second verification decides. With the budget used up, the logged outcome is empty.
  if (!verified && report.signature == CliSignature::source_zip_unreadable && args.staged != nullptr &&
      args.staged->is_copy()) {
    const fs::path shipped = args.staged->source();
    auto readable_op = archive_readable_async(shipped);
    const bool readable = co_await std::move(readable_op);
    if (readable) {
      auto shipped_step = CliStep::install_file(choice->module, sanitize_path(shipped));
      auto again = co_await run_budgeted(std::move(shipped_step), deadline, args.executable, args.archive_path);
      std::string outcome;
      if (auto* out = std::get_if<CliOutput>(&again)) outcome = exit_status_text(out->exit);
      if (auto* error = std::get_if<std::string>(&again)) outcome = *error;
      log::info(kLogTarget, "[blender-installer] original-path recovery install exit status: {}", outcome);
      verified = verify_installed_dir(folder / std::string(kExtensionId), args.shipped_version);
    }
  }
  if (!verified) {
    report.archive_unreadable = report.signature == CliSignature::source_zip_unreadable;
    co_return failed(std::move(report), RecoveryFailure{RecoveryFailure::Kind::still_missing, verified.error()});
  }
  report.result = InstallTarget{choice->module, folder};
  co_return report;
}

// A missing folder gives no iteration and leaves writable unset, which keeps "not there" apart
// from "there but not writable".
DirectoryProbe probe_repo_directory(const fs::path& folder) {
  DirectoryProbe probe;
  const std::string temp_prefix = "." + std::string(kExtensionId) + ".~temp~";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8::path_text(it->path().filename());
    if (name.starts_with(temp_prefix)) probe.temp_present = true;
  }
  std::error_code rec;
  // Looks at the entry itself without following it, so a symbolic link whose target is gone still
  // counts as present.
  probe.relocated_present = fs::exists(fs::symlink_status(folder / (std::string(kExtensionId) + "@"), rec));
  std::error_code dec;
  if (!fs::is_directory(folder, dec)) return probe;
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string name = ".quorrel-write-probe";
  for (int i = 0; i < 6; ++i) name += kChars[rd() % kChars.size()];
  const fs::path file = folder / name;
  // Permission is tested by really creating a file. O_EXCL makes the call fail rather than open
  // something that already exists, so the unlink below removes a file made here.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  probe.writable = fd >= 0;
  if (fd >= 0) {
    ::close(fd);
    ::unlink(file.c_str());
  }
  return probe;
}

// Fields with no value are left out of the event rather than sent as a default, so their absence
// can be told from false or zero.
void capture_install_telemetry(TelemetryLevel level, std::string_view code, const InstallTelemetryContext& c) {
  logging::sentry_init::JsonMap tags;
  tags["blender_version"] =
      c.blender_version ? version_key(c.blender_version->first, c.blender_version->second) : std::string("unknown");
  tags["install_stage"] = c.install_stage;
  tags["repo_choice"] = c.repo_choice;
  tags["cli_signature"] = std::string(tag(c.signature));
  tags["child_status"] = std::string(tag(c.child_status));
  tags["attempt"] = c.attempt;
  tags["blender_install_source"] = c.install_source;
  if (auto id = logging::sentry_init::install_id()) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(id->data()), id->size());
    std::string hex;
    // Six bytes of the digest give twelve hexadecimal digits: enough to group reports by
    // installation without sending the identifier itself.
    for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
    tags["install_id_hash"] = hex;
  }
  if (c.default_repo_disabled_or_removed)
    tags["default_repo_disabled_or_removed"] = *c.default_repo_disabled_or_removed;
  logging::sentry_init::JsonMap extras;
  if (!c.repo_modules.empty()) extras["repo_modules"] = c.repo_modules;
  if (c.dir_matches_default) extras["dir_matches_default"] = *c.dir_matches_default;
  if (c.dir_fallback) extras["dir_fallback"] = *c.dir_fallback;
  if (c.step_duration) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*c.step_duration).count();
    // A negative duration is raised to zero first, since the cast to unsigned would turn it into a
    // huge number.
    extras["cli_duration_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms));
  }
  if (c.recovery_failure) extras["recovery_failure"] = scrub_paths(c.recovery_failure->text());
  if (c.directory_probe) {
    extras["temp_dir_present"] = c.directory_probe->temp_present;
    extras["relocated_dir_present"] = c.directory_probe->relocated_present;
    // Three outcomes share this key: true, false, or the text "missing" when the folder was not a
    // directory.
    extras["repo_dir_writable"] =
        c.directory_probe->writable ? nlohmann::json(*c.directory_probe->writable) : nlohmann::json("missing");
  }
  std::optional<std::string_view> repo;
  if (c.line_repo) repo = *c.line_repo;
  std::string detail;
  for (const auto& line : cli_telemetry_lines(c.output, repo)) {
    if (!detail.empty()) detail += '\n';
    detail += line;
  }
  std::optional<std::string_view> detail_arg;
  // A view into detail, which therefore has to live, unchanged, until the capture call below has
  // returned.
  if (!detail.empty()) detail_arg = detail;
  if (level == TelemetryLevel::warning) {
    logging::sentry_init::capture_handled_warning_with_context_privacy_minimal(kCaptureArea, code, detail_arg, &tags,
                                                                               &extras);
  } else {
    logging::sentry_init::capture_handled_error_with_context_privacy_minimal(kCaptureArea, code, detail_arg, &tags,
                                                                             &extras);
  }
}

}  // namespace app_lib::core::blender::installer
