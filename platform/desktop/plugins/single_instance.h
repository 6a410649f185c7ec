#pragma once
// The single-instance plugin ("single-instance"). The first start of the
// application holds a lock file and listens on a Unix socket in the runtime
// folder; a later start finds the lock taken, hands its arguments and working
// directory to the first over the socket, says so in one line on standard
// error and ends. The first process gets them on its main thread through the
// callback, and deep links among them go to the "deep-link" plugin.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/plugin.h"

namespace platform::desktop::plugins {

struct SingleInstanceOptions {
  std::filesystem::path runtime_dir;  // empty: platform::facts::runtime_dir()
  std::vector<std::string> args;      // empty: this process's command line
  // How a later start ends after the hand-over (0) or when it could not
  // reach the first (kHandOverFailedStatus). Tests replace it; by default the
  // process ends.
  std::function<void(int)> end_process;
};

// A later start that could not hand over ends as a start whose plugins failed
// to initialise does.
inline constexpr int kHandOverFailedStatus = 101;

class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

  SingleInstancePlugin(Callback callback, SingleInstanceOptions options = {});
  ~SingleInstancePlugin() override;
  std::string name() const override { return "single-instance"; }
  [[nodiscard]] std::expected<void, std::string> setup(const AppHandle& app, const nlohmann::json& config) override;
  void on_run_event(const AppHandle& app, const RunEvent& event) override;

  bool primary() const { return listener_ != nullptr; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  // What the acceptor's thread reads, shared with it: the last reference to
  // the application, and so this plugin, may go on that very thread, which
  // must then still find its sockets to end its loop.
  struct Listener;
  static void accept_loop(std::shared_ptr<Listener> listener, std::weak_ptr<detail::AppCore> core);
  static void handle_client(const Listener& listener, int fd, const std::weak_ptr<detail::AppCore>& core);

  Callback callback_;
  SingleInstanceOptions options_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  std::shared_ptr<Listener> listener_;
  std::thread acceptor_;
};

std::shared_ptr<SingleInstancePlugin> make_single_instance_plugin(SingleInstancePlugin::Callback callback,
                                                                  SingleInstanceOptions options = {});

// The message a later start sends: one JSON line {"args":[...],"cwd":"..."}.
[[nodiscard]] std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                                         const std::vector<std::string>& args, const std::string& cwd);

}  // namespace platform::desktop::plugins
