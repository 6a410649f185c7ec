// The thread, assistant and message commands of commands.h and their bodies
// for the dispatcher.
#include "src/core/threads/commands.h"

#include <string.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "platform/desktop/invoke.h"
#include "src/core/app/commands.h"
#include "src/core/filesystem/image_attachments.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/threads/commands_internal.h"
#include "src/core/threads/utils.h"
#include "src/core/utf8.h"

namespace app_lib::core::threads::commands {

namespace fs = std::filesystem;
namespace pa = platform::async;
namespace attachments = filesystem::image_attachments;
using nlohmann::json;

namespace {

// Counted in bytes. A longer id is not an error: create_thread gives the thread a generated one
// instead.
inline constexpr std::size_t kMaxChosenIdLength = 64;

// The result converts to an expected of any value type whose error is a string, so one helper
// serves the functions here that return json, bool or nothing.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Waits for the thread's mutex and hands the guard to the caller, which holds the lock for as long
// as it keeps the guard. The id is taken by value so that the coroutine has its own copy while it
// is suspended.
Task<pa::MutexGuard> lock_thread(std::string thread_id) {
  // The table keeps the mutex alive for the whole process.
  auto lock = helpers::get_lock_for_thread(thread_id);
  auto guard = co_await lock->lock();
  co_return guard;
}

// A string member of an object, or nothing.
const std::string* string_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer looks into the object itself and holds only while that member is neither changed,
  // moved away nor destroyed. Callers that go on to alter or move the json copy the text first.
  return &it->get_ref<const std::string&>();
}

// A message whose id is absent or not a string never matches, so the number 5 is not taken for the
// id "5".
bool has_message_id(const Messages& messages, const std::string& id) {
  return std::any_of(messages.begin(), messages.end(), [&](const json& m) {
    const std::string* mid = string_member(m, "id");
    return mid != nullptr && *mid == id;
  });
}

// Whether the bytes hold a \u or \/ escape, the spellings of a string that
// its compact form never uses.
bool has_escape_u_or_solidus(std::string_view bytes) {
  // The search resumes one byte after each backslash, so an escaped backslash followed by a plain
  // u also counts as a hit. That costs message_id_known a full parse but never a wrong answer.
  for (auto at = bytes.find('\\'); at != std::string_view::npos; at = bytes.find('\\', at + 1)) {
    if (at + 1 < bytes.size() && (bytes[at + 1] == 'u' || bytes[at + 1] == '/')) return true;
  }
  return false;
}

// A quoted id starts with the quote, which is everywhere in a messages file:
// the C library's substring search copes with that far better than find.
bool contains(std::string_view haystack, std::string_view needle) {
  // Both lengths are passed, so a zero byte in the file does not end the search early.
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// Whether a stored message or a waiting update has this id: the same answer
// as looking through read_current_messages, without parsing a file that
// cannot hold the id. Every string of a file in our own form (no "\u" or "\/"
// escape anywhere) has exactly one spelling, so when the quoted id is not
// among its bytes no line has it; anything else is parsed. This keeps the
// creation of a message from parsing the whole thread each time.
std::expected<bool, std::string> message_id_known(const fs::path& data_folder, const std::string& thread_id,
                                                  const fs::path& messages_path, const std::string& id) {
  {
    // The waiting updates come first because the file does not show them yet. The table's mutex is
    // released before the file is read.
    auto& table = pending_writes();
    std::lock_guard guard(table.mutex);
    auto it = table.entries.find(messages_path);
    if (it != table.entries.end() && has_message_id(it->second.messages, id)) return true;
  }
  auto bytes = helpers::read_file_bytes(messages_path);
  // With no file and no waiting update nothing can have the id. Any other read error falls through
  // to read_current_messages, whose error is passed on if it fails too.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return false;
  if (bytes) {
    // The needle includes its quotes: for the id m1 it is "m1", which a file holding only "m10"
    // does not contain. A hit proves little, as the same text may stand in another field, so it
    // leads to the full parse.
    auto needle = helpers::compact_json(json(id));
    if (needle && !has_escape_u_or_solidus(*bytes) && !contains(*bytes, *needle)) return false;
  }
  auto current = read_current_messages(data_folder, thread_id);
  if (!current) return fail(current.error());
  return has_message_id(*current, id);
}

// An id the web interface may choose itself: 1 to 64 of A-Z a-z 0-9 - _.
bool is_choosable_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxChosenIdLength) return false;
  // Dots and slashes are left out, so a chosen id joined to the threads folder names a direct
  // child of it and cannot lead to a parent or a nested folder.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Anything under that name, even a dangling link, keeps the name taken.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  auto status = fs::symlink_status(p, ec);
  // An entry whose status cannot be read counts as taken, so create_thread turns to a generated id
  // instead of writing to a place it could not look at.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return status.type() != fs::file_type::not_found;
}

// Follows links, unlike entry_exists, and a failed lookup counts as absent instead of throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::expected<json, std::string> parse_text(const std::string& bytes) {
  // Checked ahead of the parser, so bad bytes get this message whatever the JSON around them looks
  // like.
  if (!utf8::valid(bytes)) return fail("stream did not contain valid UTF-8");
  return helpers::parse_json(bytes);
}

// Folds a failed read and a failed parse into one error text. The listing does these two steps
// itself because it treats the two failures differently.
std::expected<json, std::string> read_metadata(const fs::path& path) {
  auto bytes = helpers::read_file_bytes(path);
  if (!bytes) return fail(bytes.error().message());
  return parse_text(*bytes);
}

// "thread.json" of a thread that must exist, for the assistant commands.
std::expected<json, std::string> read_existing_metadata(const fs::path& data_folder, const std::string& thread_id) {
  auto path = utils::get_thread_metadata_path(data_folder, thread_id);
  if (!path) return fail(path.error());
  // A lookup that fails is answered the same way as a missing file, since path_exists does not
  // tell them apart.
  if (!path_exists(*path)) return fail("Thread not found");
  return read_metadata(*path);
}

// Writes the metadata on the blocking pool. Callers hold the thread's lock across this call, which
// keeps another command on the same thread from writing in between.
Task<std::expected<void, std::string>> write_metadata(fs::path data_folder, std::string thread_id, json value) {
  // The closure owns all it uses, because it runs on another thread while this coroutine is
  // suspended.
  auto write = [data_folder = std::move(data_folder), thread_id = std::move(thread_id), value = std::move(value)] {
    return helpers::update_thread_metadata(data_folder, thread_id, value);
  };
  auto written = co_await detail::on_blocking_pool(std::move(write));
  co_return written;
}

// Reads the metadata of every thread folder, one file after another, and so has to run on the
// blocking pool. Threads come in the order the directory gives them, with no sorting.
std::expected<json, std::string> list_threads_blocking(const fs::path& data_folder) {
  if (auto made = utils::ensure_data_dirs(data_folder); !made) return fail(made.error());
  fs::path dir = utils::get_data_dir(data_folder);
  // A folder that is still absent here gives an empty history and a warning, not an error.
  if (!path_exists(dir)) {
    log::warn(kLogTarget, "list_threads: threads dir absent at {} (data_folder={}); returning empty history",
              dir.string(), data_folder.string());
    return json::array();
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  json threads = json::array();
  std::size_t skipped = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    // The type check has an error code of its own, so an entry whose type cannot be read is passed
    // over and not mistaken for a failure of the iteration.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    fs::path meta = it->path() / utils::kThreadMetadataFile;
    // create_thread makes the folder before it writes the metadata, and the listing takes no
    // thread lock, so it can meet a folder that has no file yet.
    if (!path_exists(meta)) continue;
    auto bytes = helpers::read_file_bytes(meta);
    // A file that cannot be read ends the whole listing, while one that is read but does not parse
    // costs only its own thread.
    if (!bytes) return fail(bytes.error().message());
    auto value = parse_text(*bytes);
    if (!value) {
      ++skipped;
      log::warn(kLogTarget, "list_threads: skipping unparseable thread metadata at {}: {}", meta.string(),
                value.error());
      continue;
    }
    threads.push_back(std::move(*value));
  }
  // An increment that fails can leave the iterator at the end, which closes the loop before the
  // check inside it runs, so the error is looked at once more.
  if (ec) return fail(ec.message());
  // One report covers the whole pass: with 3 bad files and 10 good ones it says "3 thread(s)
  // skipped, 10 loaded", and the log lines above name the files.
  if (skipped > 0) {
    logging::sentry_init::JsonMap extras{{"loaded_threads", json(threads.size())}, {"skipped_threads", json(skipped)}};
    logging::sentry_init::capture_handled_error_with_context(
        "chat_history", "thread_metadata_unparseable",
        fmt::format("{} thread(s) skipped, {} loaded, data_dir={}", skipped, threads.size(), dir.string()), nullptr,
        &extras);
  }
  log::info(kLogTarget, "list_threads: loaded {} thread(s) ({} skipped) from {}", threads.size(), skipped,
            dir.string());
  return threads;
}

// Deletes those candidate images that no remaining thread refers to. It runs after the thread's
// own folder is gone, so that thread's messages no longer count as references. The caller must not
// hold a thread lock here.
Task<void> delete_unreferenced(fs::path data_folder, std::string thread_id, std::vector<std::string> candidates) {
  auto referenced = co_await referenced_attachments(data_folder);
  // Without a full list of references any candidate might still be in use, so all of them are
  // kept.
  if (!referenced) {
    log::warn(kLogTarget, "[threads] kept the image attachments of {}: {}", thread_id, referenced.error());
    co_return;
  }
  // The candidates are copied and not moved, because the log line after the removal still needs
  // their number.
  auto remove = [data_folder, candidates, keep = std::move(*referenced)]() -> std::expected<std::size_t, std::string> {
    std::size_t count = 0;
    // Without an attachments root nothing is removed and the count stays 0.
    if (auto root = attachments::attachments_root(data_folder)) {
      for (const auto& file : attachments::resolved_image_attachments(data_folder, candidates)) {
        if (!keep.contains(file) && attachments::remove_resolved(*root, file)) ++count;
      }
    }
    return count;
  };
  auto removed = co_await detail::on_blocking_pool(std::move(remove));
  // A failure shows only as a count of 0 in the log. The thread is already deleted by now, so
  // delete_thread still answers success.
  log::info(kLogTarget, "[threads] deleted {} of {} image attachments for {}", removed.value_or(0), candidates.size(),
            thread_id);
}

}  // namespace

// --- Thread and assistant commands -----------------------------------------------

Task<Result> list_threads(fs::path data_folder) {
  // The reading happens on the blocking pool, so a long history does not hold up the other tasks
  // of the runtime.
  auto list = [data_folder = std::move(data_folder)] { return list_threads_blocking(data_folder); };
  auto listed = co_await detail::on_blocking_pool(std::move(list));
  co_return listed;
}

// Creates the folder and metadata of a new thread and answers the thread with its final id. A
// wanted id is used if it is choosable and free. Otherwise a generated one replaces it without an
// error, so the caller has to take the id from the answer.
Task<Result> create_thread(fs::path data_folder, json thread) {
  if (!thread.is_object()) co_return fail("Thread must be an object");
  if (auto made = utils::ensure_data_dirs(data_folder); !made) co_return fail(made.error());
  fs::path threads_dir = utils::get_data_dir(data_folder);

  // The name check and the write happen under the chosen id's lock, so two
  // creates asking for one id cannot both take it.
  std::string id;
  // Declared outside the branches so that whichever lock is taken lasts until the metadata is
  // written.
  pa::MutexGuard guard;
  if (const std::string* wanted = string_member(thread, "id"); wanted != nullptr && is_choosable_id(*wanted)) {
    std::string name = *wanted;
    guard = co_await lock_thread(name);
    if (!entry_exists(threads_dir / name)) {
      id = std::move(name);
    } else {
      // Given up before the generated id's lock is awaited, so that this call never holds two
      // thread locks at once.
      guard.unlock();
    }
  }
  // Still empty when the wanted id was absent, not choosable or already taken. A request for "my
  // notes" ends up here because of the space.
  if (id.empty()) {
    id = logging::sentry::uuid_v4();
    guard = co_await lock_thread(id);
  }
  // Set before the write, so the stored metadata and the answer carry the same id.
  thread["id"] = id;

  std::error_code ec;
  fs::create_directories(threads_dir / id, ec);
  if (ec) co_return fail(ec.message());
  auto written = co_await write_metadata(data_folder, id, thread);
  if (!written) co_return fail(written.error());
  co_return thread;
}

Task<Result> modify_thread(fs::path data_folder, json thread) {
  const std::string* id_ptr = string_member(thread, "id");
  if (id_ptr == nullptr) co_return fail("Missing thread id");
  // Copied because the thread object is moved into the write further down while the id is still
  // needed.
  std::string id = *id_ptr;
  // An id that get_thread_dir refuses is turned away before lock_thread, so it adds no entry to
  // the lock table, which keeps its mutexes for the whole process.
  auto dir = utils::get_thread_dir(data_folder, id);
  if (!dir) co_return fail(dir.error());
  auto guard = co_await lock_thread(id);
  // Looked at under the lock, so a delete_thread that got there first is noticed.
  if (!path_exists(*dir)) co_return fail("Thread directory does not exist");
  auto written = co_await write_metadata(data_folder, id, std::move(thread));
  if (!written) co_return fail(written.error());
  // A null pointer becomes JSON null, the answer of commands that have nothing to return.
  co_return nullptr;
}

// Removes the thread's folder and its waiting updates under the thread's lock, then cleans up
// images with the lock released. Image cleanup comes last because it depends on which threads are
// left.
Task<Result> delete_thread(fs::path data_folder, std::string thread_id) {
  auto dir = utils::get_thread_dir(data_folder, thread_id);
  if (!dir) co_return fail(dir.error());
  fs::path messages_path = *dir / utils::kMessagesFile;

  std::vector<std::string> candidates;
  {
    auto guard = co_await lock_thread(thread_id);
    // The messages have to be read before the folder goes, as they are the only record here of
    // which images the thread used. If they cannot be read the thread is still deleted and its
    // images stay.
    if (auto messages = read_current_messages(data_folder, thread_id)) {
      candidates = attachments::referenced_image_attachments(*messages);
    } else {
      log::warn(kLogTarget, "[threads] could not read {} to find its image attachments: {}", thread_id,
                messages.error());
    }
    auto remove = [folder = *dir]() -> std::expected<void, std::string> {
      std::error_code ec;
      // A folder that does not exist is no error for remove_all, so deleting a thread twice
      // succeeds both times.
      fs::remove_all(folder, ec);
      if (ec) return fail(ec.message());
      return {};
    };
    auto removed = co_await detail::on_blocking_pool(std::move(remove));
    if (!removed) co_return fail(removed.error());
    auto& table = pending_writes();
    // Taken after the last co_await of this block, so the table's mutex is never held while the
    // coroutine is suspended.
    std::lock_guard table_guard(table.mutex);
    // An entry left behind would make message_id_known find the old messages if a new thread took
    // the same id.
    table.entries.erase(messages_path);
  }
  // The scan takes every thread's lock in turn, this one's included.
  if (!candidates.empty()) {
    co_await delete_unreferenced(data_folder, thread_id, std::move(candidates));
  }
  co_return nullptr;
}

Task<Result> get_thread_assistant(fs::path data_folder, std::string thread_id) {
  auto meta = read_existing_metadata(data_folder, thread_id);
  if (!meta) co_return fail(meta.error());
  if (meta->is_object()) {
    // Only the first assistant is answered. A missing list, an empty one and a value that is not
    // an array all end in the same error.
    if (auto it = meta->find("assistants"); it != meta->end() && it->is_array() && !it->empty()) {
      co_return it->front();
    }
  }
  co_return fail("Assistant not found");
}

Task<Result> create_thread_assistant(fs::path data_folder, std::string thread_id, json assistant) {
  if (!utils::is_plain_component(thread_id)) co_return fail(std::string(utils::kInvalidThreadId));
  // Held from the read to the write, so two assistants added at the same time both end up in the
  // list.
  auto guard = co_await lock_thread(thread_id);
  auto meta = read_existing_metadata(data_folder, thread_id);
  if (!meta) co_return fail(meta.error());
  // Null is let through because the subscript below turns it into an object. On an array, a string
  // or a number the same subscript would throw.
  if (!meta->is_object() && !meta->is_null()) co_return fail("Thread metadata is not an object");
  json& list = (*meta)["assistants"];
  if (list.is_array()) {
    list.push_back(assistant);
  } else {
    // The subscript adds a missing key as null, which also lands here: {} becomes an object with a
    // list of one assistant.
    list = json::array({assistant});
  }
  auto written = co_await write_metadata(data_folder, thread_id, std::move(*meta));
  if (!written) co_return fail(written.error());
  co_return assistant;
}

// Replaces the first stored assistant that has the same id. When there is no list or no match the
// assistant is answered as given and the file is not written, so a success does not prove that
// anything was stored.
Task<Result> modify_thread_assistant(fs::path data_folder, std::string thread_id, json assistant) {
  if (!utils::is_plain_component(thread_id)) co_return fail(std::string(utils::kInvalidThreadId));
  auto guard = co_await lock_thread(thread_id);
  auto meta = read_existing_metadata(data_folder, thread_id);
  if (!meta) co_return fail(meta.error());
  const std::string* id = string_member(assistant, "id");
  if (id == nullptr) co_return fail("Missing id");
  if (!meta->is_object()) co_return assistant;
  auto list = meta->find("assistants");
  if (list == meta->end() || !list->is_array()) co_return assistant;
  auto match = std::find_if(list->begin(), list->end(), [&](const json& element) {
    const std::string* eid = string_member(element, "id");
    return eid != nullptr && *eid == *id;
  });
  if (match == list->end()) co_return assistant;
  *match = assistant;
  auto written = co_await write_metadata(data_folder, thread_id, std::move(*meta));
  if (!written) co_return fail(written.error());
  co_return assistant;
}

// --- Message commands ---------------------------------------------------------------

Task<Result> list_messages(fs::path data_folder, std::string thread_id) {
  if (!utils::is_plain_component(thread_id)) co_return fail(std::string(utils::kInvalidThreadId));
  auto guard = co_await lock_thread(thread_id);
  // Gives the stored messages with the waiting updates applied, so the page sees an edit before it
  // has reached the file.
  auto messages = read_current_messages(data_folder, thread_id);
  if (!messages) co_return fail(messages.error());
  co_return json(std::move(*messages));
}

// Appends a message as a new line, unless its id is already known. The whole check, flush and
// append run under the thread's lock, so the same message created twice at once gets one line.
Task<Result> create_message(fs::path data_folder, json message) {
  const std::string* thread_ptr = string_member(message, "thread_id");
  if (thread_ptr == nullptr) co_return fail("Missing thread_id");
  // Copied out before the object may gain an id on the next line.
  std::string thread_id = *thread_ptr;
  if (!message.contains("id")) message["id"] = logging::sentry::uuid_v4();
  auto path = utils::get_messages_path(data_folder, thread_id);
  if (!path) co_return fail(path.error());

  auto guard = co_await lock_thread(thread_id);
  if (auto made = utils::ensure_thread_dir_exists(data_folder, thread_id); !made) co_return fail(made.error());
  if (const std::string* id = string_member(message, "id")) {
    auto known = message_id_known(data_folder, thread_id, *path, *id);
    if (!known) co_return fail(known.error());
    // If an update for m1 was queued before this create, appending would leave two lines for m1.
    // The flush alone is enough, and the queued version is the one that stays.
    if (*known) {
      // Its update came first and already holds the message.
      auto flushed = co_await flush_pending(data_folder, thread_id);
      if (!flushed) co_return fail(flushed.error());
      co_return message;
    }
  }
  // Waiting updates go first so that the new line follows them.
  auto flushed = co_await flush_pending(data_folder, thread_id);
  if (!flushed) co_return fail(flushed.error());
  // The message is copied into the closure because it is also the answer.
  auto append = [path = *path, thread_id, message] { return helpers::append_message_line(path, thread_id, message); };
  auto appended = co_await detail::on_blocking_pool(std::move(append));
  if (!appended) co_return fail(appended.error());
  co_return message;
}

// Queues the update instead of writing it at once. It reaches the file with a later flush or with
// the rewrite in delete_message.
Task<Result> modify_message(fs::path data_folder, json message) {
  const std::string* thread_ptr = string_member(message, "thread_id");
  if (thread_ptr == nullptr) co_return fail("Missing thread_id");
  const std::string* id = string_member(message, "id");
  if (id == nullptr) co_return fail("Missing message id");
  std::string thread_id = *thread_ptr;
  auto path = utils::get_messages_path(data_folder, thread_id);
  if (!path) co_return fail(path.error());

  auto guard = co_await lock_thread(thread_id);
  if (auto made = utils::ensure_thread_dir_exists(data_folder, thread_id); !made) co_return fail(made.error());
  auto current = read_current_messages(data_folder, thread_id);
  if (!current) co_return fail(current.error());
  // Has to be settled before the update is queued, because from then on a lookup would find the
  // message through its own update.
  bool known = has_message_id(*current, *id);
  auto queued = co_await queue_message_write(data_folder, thread_id, *path, message);
  if (!queued) co_return fail(queued.error());
  // An unknown id is not an error: the update is kept as the message itself, and a create_message
  // that comes later finds it and adds no second line. It is reported only once the update is
  // queued.
  if (!known) {
    log::warn(kLogTarget,
              "modify_message: recreated missing message record after create/modify race "
              "(diagnostic_schema=thread_message_persistence_v1, failure=modify_missing_message_recreated, "
              "outcome=recovered, backend={})",
              "jsonl");
    logging::sentry_init::JsonMap extras{{"backend", json("jsonl")},
                                         {"diagnostic_schema", json("thread_message_persistence_v1")},
                                         {"outcome", json("recovered")}};
    logging::sentry_init::capture_handled_warning_with_context(
        "thread_persistence", "modify_missing_message_recreated",
        "modify_message recreated a missing record after the create/modify race", nullptr, &extras);
  }
  co_return message;
}

Task<Result> delete_message(fs::path data_folder, std::string thread_id, std::string message_id) {
  auto path = utils::get_messages_path(data_folder, thread_id);
  if (!path) co_return fail(path.error());
  auto guard = co_await lock_thread(thread_id);
  auto current = read_current_messages(data_folder, thread_id);
  if (!current) co_return fail(current.error());
  // Drops every message with this id, repeated lines included. An id that is not there is no
  // error.
  std::erase_if(*current, [&](const json& m) {
    const std::string* id = string_member(m, "id");
    return id != nullptr && *id == message_id;
  });
  // Rewritten even when nothing was removed: this carries the waiting updates
  // to disk as well.
  auto rewrite = [path = *path, kept = std::move(*current)] { return helpers::write_messages_to_file(path, kept); };
  auto written = co_await detail::on_blocking_pool(std::move(rewrite));
  if (!written) co_return fail(written.error());
  // Only after the write has succeeded, since the file then holds the waiting updates too. On a
  // failed write they stay in the table.
  mark_flushed(*path);
  co_return nullptr;
}

// --- Command bodies --------------------------------------------------------------------

namespace {

namespace desktop = platform::desktop;

// Waits for the command and passes its result to the page. Nothing waits for the spawned task, so
// an exception that left it would leave the page's call without an answer; it is turned into a
// rejection instead.
Task<void> answer(desktop::Resolver resolver, Task<Result> command) {
  try {
    Result result = co_await std::move(command);
    if (result) {
      resolver.resolve(std::move(*result));
    } else {
      resolver.reject(result.error());
    }
  } catch (const std::exception& e) {
    resolver.reject(e.what());
  }
}

// Starts the command on the application's runtime; it answers when it ends.
void start(const desktop::Invoke& inv, Task<Result> command) {
  // The resolver is copied into the task because the invocation belongs to the command function,
  // which returns before the task ends.
  async_runtime().spawn(answer(inv.resolver, std::move(command)));
}

// Asked for again with each command and on the calling thread, before the task is spawned.
fs::path data_folder() { return app::commands::get_vesk_data_folder_path(); }

}  // namespace

void list_threads_command(desktop::Invoke inv) { start(inv, list_threads(data_folder())); }

void create_thread_command(desktop::Invoke inv) {
  auto thread = desktop::arg<json>(inv, "thread");
  // An argument that does not decode is rejected at once and no task is started; the other command
  // bodies do the same.
  if (!thread) return inv.resolver.reject(thread.error());
  start(inv, create_thread(data_folder(), std::move(*thread)));
}

void modify_thread_command(desktop::Invoke inv) {
  auto thread = desktop::arg<json>(inv, "thread");
  if (!thread) return inv.resolver.reject(thread.error());
  start(inv, modify_thread(data_folder(), std::move(*thread)));
}

void delete_thread_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::string>(inv, "threadId");
  if (!id) return inv.resolver.reject(id.error());
  start(inv, delete_thread(data_folder(), std::move(*id)));
}

void get_thread_assistant_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::string>(inv, "threadId");
  if (!id) return inv.resolver.reject(id.error());
  start(inv, get_thread_assistant(data_folder(), std::move(*id)));
}

void create_thread_assistant_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::string>(inv, "threadId");
  if (!id) return inv.resolver.reject(id.error());
  // Arguments are decoded one by one, so when both are bad the page hears only about the thread
  // id.
  auto assistant = desktop::arg<json>(inv, "assistant");
  if (!assistant) return inv.resolver.reject(assistant.error());
  start(inv, create_thread_assistant(data_folder(), std::move(*id), std::move(*assistant)));
}

void modify_thread_assistant_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::string>(inv, "threadId");
  if (!id) return inv.resolver.reject(id.error());
  auto assistant = desktop::arg<json>(inv, "assistant");
  if (!assistant) return inv.resolver.reject(assistant.error());
  start(inv, modify_thread_assistant(data_folder(), std::move(*id), std::move(*assistant)));
}

void list_messages_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::string>(inv, "threadId");
  if (!id) return inv.resolver.reject(id.error());
  start(inv, list_messages(data_folder(), std::move(*id)));
}

void create_message_command(desktop::Invoke inv) {
  // There is no separate thread argument: create_message takes the thread from the "thread_id"
  // member of the message itself.
  auto message = desktop::arg<json>(inv, "message");
  if (!message) return inv.resolver.reject(message.error());
  start(inv, create_message(data_folder(), std::move(*message)));
}

void modify_message_command(desktop::Invoke inv) {
  auto message = desktop::arg<json>(inv, "message");
  if (!message) return inv.resolver.reject(message.error());
  start(inv, modify_message(data_folder(), std::move(*message)));
}

void delete_message_command(desktop::Invoke inv) {
  // Unlike create and modify, a delete has no message object to read the thread from, so both ids
  // come as arguments.
  auto thread_id = desktop::arg<std::string>(inv, "threadId");
  if (!thread_id) return inv.resolver.reject(thread_id.error());
  auto message_id = desktop::arg<std::string>(inv, "messageId");
  if (!message_id) return inv.resolver.reject(message_id.error());
  start(inv, delete_message(data_folder(), std::move(*thread_id), std::move(*message_id)));
}

}  // namespace app_lib::core::threads::commands
