#pragma once
// The development server a development build loads its main window's page
// from (http://127.0.0.1:1420/), serving a page that plays the person at the
// window: it takes each command call from the test, makes it through the
// webview's own command channel and hands the answer back. One call at a
// time; the page asks for the next one as soon as it has answered.
//
//   fakes::DevelopmentPage page;   // listening before the program starts
//   auto answer = page.invoke("download_files", {{"items", items}, {"taskId", "t"}, {"headers", {}}});
//   EXPECT_EQ((*answer)["value"], "Error: ...");
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

class DevelopmentPage {
 public:
  // The address a development build's main window loads.
  static constexpr std::uint16_t kPort = 1420;

  DevelopmentPage();
  ~DevelopmentPage();
  DevelopmentPage(const DevelopmentPage&) = delete;
  DevelopmentPage& operator=(const DevelopmentPage&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  // The command's answer as {"ok": bool, "value": json, "messages": n}, n
  // counting the messages of a channel the arguments asked for ("$CHANNEL");
  // none when the page
  // gave none within `guard` (only a guard against a program that hangs).
  std::optional<nlohmann::json> invoke(std::string command, nlohmann::json args = nlohmann::json::object(),
                                       std::chrono::seconds guard = std::chrono::seconds(600));

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> calls_;      // guarded by mu_: waiting for the page to take them
  std::deque<nlohmann::json> answers_;    // guarded by mu_: answered, not yet handed to the test
  std::vector<int> open_fds_;             // guarded by mu_; shut down on destruction
  std::vector<std::thread> connections_;  // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  std::thread acceptor_;
};

}  // namespace fakes
