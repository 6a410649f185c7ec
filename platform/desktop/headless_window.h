/*
 * Stands in for a real window by remembering what was asked of it and what its page was sent. The
 * core drives it through the WindowImpl overrides, usually from the loop's thread, while a Page
 * reads the results from another, so the changing state sits behind one mutex. Deliveries append
 * under that mutex and then signal the condition variable on which the two wait methods sleep.
 * Readers get copies, which stay valid as more arrives.
 */
#pragma once
// A window of the headless backend: its state, and what its page received.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/desktop/core.h"
#include "platform/desktop/headless.h"
#include "platform/desktop/page_event_backlog.h"

namespace platform::desktop::detail {

class HeadlessWindow final : public WindowImpl {
 public:
  explicit HeadlessWindow(const WindowConfig& config);

  [[nodiscard]] Result<void> show() override;
  [[nodiscard]] Result<void> hide() override;
  [[nodiscard]] Result<void> set_focus() override;
  [[nodiscard]] Result<void> minimize() override;
  [[nodiscard]] Result<void> unminimize() override;
  [[nodiscard]] Result<void> maximize() override;
  [[nodiscard]] Result<void> unmaximize() override;
  [[nodiscard]] Result<void> set_title(std::string title) override;
  void destroy() override;
  [[nodiscard]] Result<bool> is_visible() const override;
  [[nodiscard]] Result<bool> is_minimized() const override;
  [[nodiscard]] Result<bool> is_maximized() const override;
  [[nodiscard]] Result<bool> is_focused() const override;
  [[nodiscard]] Result<std::string> title() const override;
  [[nodiscard]] Result<Theme> theme() const override;
  std::string url() const override;
  [[nodiscard]] Result<void> eval(std::string script) override;
  void deliver_event(const std::string& name, const nlohmann::json& payload, const std::string& text) override;
  void deliver_channel(std::uint32_t id, const nlohmann::json& message, const std::string& text) override;

  // These three change state as the page or the user would and raise no event; the caller reports
  // the change to the core itself.
  void set_url(std::string url);
  void set_theme(Theme theme);
  void set_focused(bool focused);
  std::vector<headless::ReceivedEvent> events() const;
  std::optional<headless::ReceivedEvent> wait_for_event(std::string_view name, std::chrono::milliseconds timeout) const;
  std::vector<nlohmann::json> channel_messages(std::uint32_t id) const;
  std::vector<std::string> channel_texts(std::uint32_t id) const;
  bool wait_for_channel_messages(std::uint32_t id, std::size_t count, std::chrono::milliseconds timeout) const;
  // Events dropped because more than kUntakenPageEventsPerName of their name waited.
  std::size_t dropped_events() const;

 private:
  // Const, so it is read without the lock.
  const std::string label_;
  // Mutable so that const readers can lock; guards the fields below.
  mutable std::mutex mu_;
  // Shared by both waits, hence notify_all: each waiter checks its own condition again.
  mutable std::condition_variable cv_;
  bool visible_ = true, minimized_ = false, maximized_ = false, focused_ = false;
  std::string title_;
  std::string url_;
  Theme theme_ = Theme::light;
  // Nothing takes a headless page's events: the newest of each name are kept.
  PageEventBacklog<headless::ReceivedEvent> events_{kUntakenPageEventsPerName};
  // Kept per channel id without a bound, unlike the events. An id appears with its first message.
  std::map<std::uint32_t, std::vector<nlohmann::json>> channels_;
  std::map<std::uint32_t, std::vector<std::string>> channel_texts_;
  std::vector<std::string> scripts_;
};

}  // namespace platform::desktop::detail
