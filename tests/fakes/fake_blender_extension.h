#pragma once
// A stand-in for the application's extension inside Blender: a bridge service
// on 127.0.0.1 that reads newline-terminated JSON commands and answers each
// with one JSON reply, with the protocol handshake (or, in legacy mode, the
// "Unknown command type: handshake" error and the get_blender_info probe).
// Replies can be scripted per command type: slow, busy, closing after the
// command arrived, closing mid-reply, oversized, malformed, or raw bytes.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct BlenderAction {
  enum class Kind {
    send,        // write `bytes` (after `delay`), keep the connection
    close,       // close without answering (after `delay`)
    send_close,  // write `bytes`, then close
  };
  Kind kind = Kind::send;
  std::string bytes;
  std::chrono::milliseconds delay{0};
  // Bytes are written in pieces of this size with `piece_pause` between them (0: at once).
  std::size_t piece = 0;
  std::chrono::milliseconds piece_pause{0};

  static BlenderAction reply(const nlohmann::json& value, std::chrono::milliseconds delay = {});
  static BlenderAction raw(std::string bytes, std::chrono::milliseconds delay = {});
  static BlenderAction drop(std::chrono::milliseconds delay = {});
  static BlenderAction partial_then_close(std::string bytes);
  // A success reply padded to exactly `total` bytes (a trailing line feed included when `newline`).
  static BlenderAction sized(std::size_t total, bool newline = false);
};

class FakeBlenderExtension {
 public:
  enum class Handshake { modern, legacy };
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    // A listening socket made elsewhere to serve on instead (one another
    // user's process opened); the fake takes it over and closes it.
    int listen_fd = -1;
    Handshake handshake = Handshake::modern;
    std::string protocol = "1.0.0";
    std::string version = "4.2.1";
    bool reload_failed = false;
    // The managed-operation service: health frames and operation_* frames
    // answered from a ledger of reserved operations.
    bool managed = false;
    bool plugin_ops = true;
    std::optional<std::uint32_t> process_id;
    // Members added to the managed health result (heartbeat, last_exec, memory_guard, ...).
    nlohmann::json health_extra = nlohmann::json::object();
    // "save_as_mainfile" creates the file its "filepath" names, as Blender would.
    bool write_saved_files = false;
    // When set, "save_scene_copy" writes a small file at its "filepath" and
    // answers this object as the scene copy.
    std::optional<nlohmann::json> scene_copy;
    // "get_viewport_screenshot" writes a 2x2 PNG at its "filepath" and answers
    // {"path", "width", "height"}, as the extension does.
    bool write_screenshots = false;
    // The open scene: a .blend on disk that "execute_code" edits (appending
    // the code, so the same edits give the same bytes) and "capture_checkpoint"
    // copies, with a scene graph and a PNG thumbnail; "get_scene_thumbnail"
    // writes the PNG alone and "revert_mainfile_if_project" reverts when the
    // expected path is the scene's. Empty: no scene model.
    std::string scene_path;
    // Edits stay in the open scene until "save_mainfile" writes them, as in
    // Blender; the reverts reload the file. Off: every edit lands on disk.
    bool unsaved_edits = false;
    // The open scene was never saved: no path in the scene facts, and the
    // capture names the managed path it was asked to use.
    bool unsaved = false;
    // "capture_checkpoint" gives its copy the scene file's times, as a copy
    // that keeps them would: a scene rewritten with its size and times kept
    // then reaches the store looking unchanged.
    bool capture_keeps_times = false;
  };

  // How "capture_checkpoint" misbehaves.
  enum class CaptureMode {
    normal,
    unsupported,       // "Unknown command type: capture_checkpoint"
    other_file,        // the reply names another .blend
    drop_after_write,  // writes the copy, then closes without answering
  };

  // A valid 2x2 RGB PNG.
  static std::string tiny_png();

  // One operation in the managed ledger.
  struct Operation {
    std::string ticket;
    std::string key;
    std::string command_type;
    std::string digest;
    std::string state = "reserved";  // reserved, terminal
    std::string outcome = "pending";
    std::optional<std::string> command_json;
  };

  explicit FakeBlenderExtension(Options options);
  FakeBlenderExtension() : FakeBlenderExtension(Options{}) {}
  ~FakeBlenderExtension();
  FakeBlenderExtension(const FakeBlenderExtension&) = delete;
  FakeBlenderExtension& operator=(const FakeBlenderExtension&) = delete;

  std::uint16_t port() const { return port_; }

  // Queues one action for the next command of that type; without one, a
  // command gets {"status":"success","result":{"type":...,"params":...}}.
  void script(const std::string& type, BlenderAction action);

  // Runs `work` once, when the next command of that type has arrived and
  // before it is answered, so a test can change the world between two
  // commands of the program it drives.
  void before_answering(const std::string& type, std::function<void()> work);

  // Every command received, handshakes included, in order.
  std::vector<nlohmann::json> received() const;
  std::vector<std::string> received_types() const;
  std::size_t connections() const;
  // Connections accepted that have not sent a byte (yet): a connection opened
  // and closed unused counts here for good.
  std::size_t silent_connections() const;
  // Waits until `count` commands of that type arrived (false on timeout).
  bool wait_for(const std::string& type, std::size_t count, std::chrono::milliseconds limit) const;

  void stop();
  // Scene model: the bytes of the open scene, replaced or read.
  void set_scene(const std::string& bytes);
  std::string scene() const;
  // The scene as the extension holds it open (with unsaved edits).
  std::string open_scene() const;
  void set_capture_mode(CaptureMode mode);
  void set_thumbnail_bytes(std::string png);
  // Members that replace those of every later thumbnail report ("error",
  // "color_managed", "attempts", ...).
  void set_thumbnail_report(nlohmann::json members);
  // The scene-graph file every later capture writes, byte for byte.
  void set_graph_bytes(std::string bytes);
  // Replaces the members added to the health result from the next health frame on.
  void set_health_extra(nlohmann::json extra);

  // --- Managed service -------------------------------------------------------------
  std::string instance() const;
  // A new service instance, as after the extension restarted (the ledger is kept).
  void change_instance();
  // Operations held besides the ledger's own (another client's work).
  void set_foreign_active(std::uint64_t count);
  std::vector<Operation> ledger() const;
  // Every line received, exactly as it arrived (without the newline).
  std::vector<std::string> raw_frames() const;

 private:
  nlohmann::json managed_reply(const nlohmann::json& command);
  void accept_loop();
  void serve(int fd);
  bool act(int fd, const BlenderAction& action);
  BlenderAction next_action(const nlohmann::json& command);

  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<BlenderAction>> scripts_;
  std::map<std::string, std::deque<std::function<void()>>> before_answering_;
  std::vector<nlohmann::json> received_;
  std::vector<std::thread> workers_;
  std::vector<int> client_fds_;
  std::size_t connections_ = 0;
  std::size_t spoken_connections_ = 0;
  std::string instance_;
  std::uint64_t issued_ = 0;
  std::uint64_t scene_epoch_ = 0;
  std::uint64_t foreign_active_ = 0;
  std::vector<Operation> ledger_;
  std::vector<std::string> raw_frames_;
  bool stopping_ = false;
  CaptureMode capture_mode_ = CaptureMode::normal;
  std::optional<std::string> thumbnail_bytes_;
  std::string open_scene_;  // with unsaved_edits
  nlohmann::json thumbnail_report_ = nlohmann::json::object();
  std::optional<std::string> graph_bytes_;
  std::optional<BlenderAction> scene_action(const std::string& type, const nlohmann::json& params);
};

}  // namespace fakes
