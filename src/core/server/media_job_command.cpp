/*
 * Answers two desktop commands that ask how an image job or a video job stands. Both pass through
 * one runner, which reads the arguments and spawns a task; the task runs the command's body and
 * resolves or rejects the call. A body validates its inputs, awaits the job check and turns the
 * result into a JSON view. Each failure travels as a code with an HTTP status. Since the command
 * returns before its task ends, the task owns everything it uses.
 */
#include "src/core/server/media_job_command.h"

#include <utility>

#include "platform/desktop/app.h"
#include "src/core/app/commands.h"
#include "src/core/auth/http_client.h"
#include "src/core/filesystem/workspace_key.h"
#include "src/core/runtime.h"
#include "src/core/server/media_route.h"
#include "src/secret_store.h"

namespace app_lib::core::server::media_job_command {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
namespace image = media_image_job_route;
namespace video = media_video_route;
using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The bare unexpected converts to an expected of whichever value type the caller returns, so the
// input checks and both views can share it.
std::unexpected<MediaJobStatusFailure> refuse(std::string_view code, std::uint16_t status) {
  return std::unexpected(MediaJobStatusFailure{std::string(code), status});
}

using Body = awaitable<std::expected<ordered_json, MediaJobStatusFailure>> (*)(
    fs::path, std::shared_ptr<secret_store::SecretStore>, std::string, std::string, std::string);

// The command's answer, from a task of the runtime.
awaitable<void> answer(desktop::Resolver resolver, Body body, fs::path data_folder,
                       std::shared_ptr<secret_store::SecretStore> store, std::string key, std::string job) {
  // The arguments move into the body's own coroutine frame. An Asio awaitable starts only when
  // awaited, so nothing has run yet after this statement.
  auto running =
      body(std::move(data_folder), std::move(store), std::move(key), std::move(job), auth::resolved_api_base_url());
  auto answered = co_await std::move(running);
  if (answered) {
    // As text: a JSON value would reach the page with its members sorted.
    resolver.resolve_text(desktop::JsonText{answered->dump()});
  } else {
    resolver.reject(answered.error().to_json());
  }
}

// Reads the arguments before anything is spawned. The first one that is missing or unreadable
// rejects the call, and no task starts.
void run_command(desktop::Invoke& inv, Body body) {
  auto state = desktop::state<secret_store::SecretStoreState>(inv, "state");
  if (!state) return inv.resolver.reject(state.error());
  auto key = desktop::arg<std::string>(inv, "workspaceKey");
  if (!key) return inv.resolver.reject(key.error());
  auto job = desktop::arg<std::string>(inv, "jobId");
  if (!job) return inv.resolver.reject(job.error());
  // A store that did not open leaves the user signed out.
  std::shared_ptr<secret_store::SecretStore> store = (*state)->store();
  // The task gets its own copy of the resolver, because inv may be gone when the answer is ready.
  // The shared pointer keeps the store alive for as long as the task needs it.
  async_runtime().spawn(answer(inv.resolver, body, app::commands::get_vesk_data_folder_path(), std::move(store),
                               std::move(*key), std::move(*job)));
}

}  // namespace

json MediaJobStatusFailure::to_json() const { return json{{"code", code}, {"httpStatus", http_status}}; }

// Stops at the first failed check, so a bad workspace key from a signed-out user gives
// invalid_chat_id with 400, not sign_in_required with 401. Nothing here contacts the service.
std::expected<JobCommandInputs, MediaJobStatusFailure> job_command_inputs(const fs::path& workspaces_root,
                                                                          const secret_store::SecretStore* store,
                                                                          std::string_view workspace_key,
                                                                          std::string_view job_id) {
  auto dir = filesystem::workspace_key::workspace_dir_in(workspaces_root, workspace_key);
  if (!dir) return refuse("invalid_chat_id", 400);
  // From here on the parsed id replaces the caller's text, so an id typed in upper case names the
  // same job.
  auto id = video::parse_uuid(job_id);
  if (!id) return refuse("invalid_job_id", 400);
  // A well-formed key can still be refused here, for instance when the workspace has no folder.
  auto folder = media_route::validate_output_dir(workspaces_root, dir->string());
  if (!folder) return refuse("invalid_output_dir", 400);
  // A null store gives no token either, so it ends in the same 401 as a missing session.
  auto token = media_route::session_jwt(store);
  if (!token) return refuse("sign_in_required", 401);
  return JobCommandInputs{std::move(*folder), std::move(*id), std::move(*token)};
}

std::expected<ordered_json, MediaJobStatusFailure> image_job_status_view(
    std::string_view job_id, const std::expected<image::ImageJobCheck, image::JobFailure>& checked) {
  // Only a failed check takes this way out. A job that failed or expired is a value and gets a
  // normal view below.
  if (!checked) return refuse(checked.error().code, checked.error().status);
  // ordered_json keeps members in the order they are added, so moving the assignments below
  // changes the text the page receives.
  ordered_json view{{"jobId", job_id}};
  if (std::holds_alternative<image::Running>(*checked)) {
    view["status"] = "running";
  } else if (auto* saved = std::get_if<image::Saved>(&*checked)) {
    view["status"] = "succeeded";
    view["file"] = saved->file;
  } else {
    // The last alternative left. If ImageJobCheck gains another, std::get throws here until it has
    // a branch of its own.
    const auto& ended = std::get<image::Ended>(*checked);
    view["status"] = image::as_str(ended.state);
    view["reason"] = ended.failure.code;
    // An unknown refund leaves the member out instead of writing null.
    if (ended.failure.refunded_prompts) view["refundedPrompts"] = *ended.failure.refunded_prompts;
  }
  return view;
}

// Same shape as the image view, with two differences: the creation time is given for pending and
// saved jobs, and a failed job may come without a reason.
std::expected<ordered_json, MediaJobStatusFailure> video_job_status_view(
    std::string_view job_id, const std::expected<video::VideoJobCheck, video::VideoJobCheckError>& checked) {
  if (!checked) return refuse(checked.error().code, static_cast<std::uint16_t>(checked.error().http_status));
  ordered_json view{{"jobId", job_id}};
  if (auto* pending = std::get_if<video::Pending>(&*checked)) {
    view["status"] = video::as_str(pending->status);
    if (pending->created_at) view["createdAt"] = *pending->created_at;
  } else if (auto* saved = std::get_if<video::Saved>(&*checked)) {
    view["status"] = "succeeded";
    if (saved->created_at) view["createdAt"] = *saved->created_at;
    view["file"] = saved->file;
    view["path"] = saved->path;
  } else if (auto* failed = std::get_if<video::Failed>(&*checked)) {
    view["status"] = "failed";
    // The reason is text from the service, so it is copied only when is_safe_code accepts it.
    // "Sensitive_Output" has capitals and is dropped; the status remains "failed".
    if (failed->error && media_route::is_safe_code(*failed->error)) view["reason"] = *failed->error;
    if (failed->refunded_prompts) view["refundedPrompts"] = *failed->refunded_prompts;
  } else {
    const auto& expired = std::get<video::Expired>(*checked);
    view["status"] = "expired";
    if (expired.refunded_prompts) view["refundedPrompts"] = *expired.refunded_prompts;
  }
  return view;
}

// Parameters are taken by value because the coroutine runs on after its caller has returned.
// inputs lives in the coroutine frame across the wait, so the folder and token stay valid during
// the check.
awaitable<std::expected<ordered_json, MediaJobStatusFailure>> image_job_status_in(
    fs::path data_folder, std::shared_ptr<secret_store::SecretStore> store, std::string workspace_key,
    std::string job_id, std::string api_base) {
  auto inputs =
      job_command_inputs(filesystem::workspace_key::workspaces_root(data_folder), store.get(), workspace_key, job_id);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto checking = image::check_image_job(inputs->job_id, inputs->folder, std::move(api_base), inputs->session_token);
  auto checked = co_await std::move(checking);
  // Answers with the parsed id, not the text that was passed in.
  co_return image_job_status_view(inputs->job_id, checked);
}

awaitable<std::expected<ordered_json, MediaJobStatusFailure>> video_job_status_in(
    fs::path data_folder, std::shared_ptr<secret_store::SecretStore> store, std::string workspace_key,
    std::string job_id, std::string api_base) {
  auto inputs =
      job_command_inputs(filesystem::workspace_key::workspaces_root(data_folder), store.get(), workspace_key, job_id);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  // The argument order differs from check_image_job: here the folder comes first and the job id
  // last.
  auto checking = video::check_video_job(inputs->folder, inputs->session_token, std::move(api_base), inputs->job_id);
  auto checked = co_await std::move(checking);
  co_return video_job_status_view(inputs->job_id, checked);
}

// Both bodies must keep exactly the signature of Body, or their addresses no longer fit
// run_command.
void image_job_status_command(desktop::Invoke inv) { run_command(inv, &image_job_status_in); }

void video_job_status_command(desktop::Invoke inv) { run_command(inv, &video_job_status_in); }

}  // namespace app_lib::core::server::media_job_command
