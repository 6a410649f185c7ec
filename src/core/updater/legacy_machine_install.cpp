/*
 * Answers the web interface's questions about a legacy installation with constants: nothing to
 * offer, nothing shown, and a removal that reports failure. The command functions wrap the plain
 * functions or answer directly, and no state is kept between calls.
 */
#include "src/core/updater/legacy_machine_install.h"
#include "platform/json/json_text.h"

namespace app_lib::core::updater::legacy_machine_install {

namespace {
namespace desktop = platform::desktop;
using nlohmann::json;
}  // namespace

// ordered_json keeps insertion order, so the text sent to the page lists the keys as assigned
// here.
nlohmann::ordered_json legacy_install_status() {
  nlohmann::ordered_json j;
  j["offer"] = false;
  j["fromVersion"] = nullptr;
  j["promptNumber"] = 0;
  return j;
}

std::uint32_t legacy_install_offer_shown() { return 0; }

// The failure travels inside a successful command result; the page has to read "outcome" to see
// it.
nlohmann::ordered_json legacy_install_remove() {
  nlohmann::ordered_json j;
  j["outcome"] = "failed";
  j["code"] = kRemoveFailedCode;
  return j;
}

desktop::TextResult legacy_install_status_command(desktop::Invoke&) {
  return desktop::JsonText{platform::json::text(legacy_install_status())};
}
desktop::CommandResult legacy_install_offer_shown_command(desktop::Invoke&) {
  return json(legacy_install_offer_shown());
}
desktop::CommandResult legacy_install_dismissed_command(desktop::Invoke&) { return json(nullptr); }
desktop::TextResult legacy_install_remove_command(desktop::Invoke&) {
  return desktop::JsonText{platform::json::text(legacy_install_remove())};
}
desktop::CommandResult legacy_install_open_apps_settings_command(desktop::Invoke&) {
  // The one command here that answers through the error path.
  return std::unexpected(json("unsupported"));
}

}  // namespace app_lib::core::updater::legacy_machine_install
