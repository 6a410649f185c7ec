// A stand-in for the out-of-process Vorn service, written from its socket
// protocol: started as `<exe> service run`, it makes the per-user folder
// "<base>/vorn-<uid>" (0700), listens on the socket in it and serves one
// connection at a time: one request frame in, reply frames out. It leaves
// when no client has come for FAKE_VORN_SERVICE_IDLE_SECONDS (default 20).
//
// FAKE_VORN_SERVICE_SCRIPT picks the answers:
//   relay              decode the request, run it through the command API in
//                      this process and relay its events, then its code
//   events:N:CODE      N log events "event <i>", then the result CODE
//   close              close right after reading the request
//   version2           a frame whose version byte is 2
//   serialization1     a frame whose serialization byte is 1
//   extra-byte         the result 0 with one byte too many
//   announce:N         a header announcing N payload bytes, then nothing
//   exit               exit at once, without listening
//   never-listen       keep running without listening
// FAKE_VORN_SERVICE_RECORD names a file that receives each request payload
// (the last one wins); FAKE_VORN_SERVICE_PID the file that gets the pid.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "vorn/src/file/file.h"
#include "vorn/src/remote/message.h"
#include "vorn/src/remote/service_call.h"
#include "vorn/src/remote/service_process.h"
#include "vorn/src/repository/repository.h"
#include "vorn/src/revision/revision.h"

namespace {

namespace message = vorn::remote::message;
namespace call = vorn::remote::service_call;
using vorn::remote::service_process::UdsStream;
using vorn_revision::event::VornEvent;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

void send_payload(const UdsStream& s, const std::vector<uint8_t>& payload) { (void)s.write_all(call::frame(payload)); }

void send_raw(const UdsStream& s, std::vector<uint8_t> bytes) { (void)s.write_all(bytes); }

VornEvent log_event(const std::string& text) {
  return VornEvent::make<vorn_revision::event::VornEventIndex::Log>(
      vorn_revision::relay::EventDispatcher::make_log(text));
}

int32_t relay(const UdsStream& s, message::Request request) {
  // The closing event is the client's own; every other event goes back in order.
  vorn::call::Callback callback = [&s](const VornEvent& e) {
    if (e.index() == vorn_revision::event::VornEventIndex::StreamEnd) return;
    send_payload(s, message::encode_event_reply(e));
  };
  auto global = std::move(request.global);
  return std::visit(
      [&](auto&& args) -> int32_t {
        using A = std::decay_t<decltype(args)>;
        auto g = std::move(global);
        if constexpr (std::is_same_v<A, vorn::file::VornFileInfoArgs>)
          return vorn::file::info_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::file::VornFileStageArgs>)
          return vorn::file::stage_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::file::VornFileWriteArgs>)
          return vorn::file::write_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::file::VornFileObliterateArgs>)
          return vorn::file::obliterate_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::repository::VornRepositoryCreateArgs>)
          return vorn::repository::create_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::repository::VornRepositoryFlushArgs>)
          return vorn::repository::flush_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::repository::VornRepositoryGcArgs>)
          return vorn::repository::gc_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::repository::VornRepositoryVerifyStateArgs>)
          return vorn::repository::verify_state_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::repository::VornRepositoryVerifyFragmentArgs>)
          return vorn::repository::verify_fragment_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::revision::VornRevisionCommitArgs>)
          return vorn::revision::commit_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::revision::VornRevisionInfoArgs>)
          return vorn::revision::info_blocking(std::move(g), std::move(args), callback);
        else if constexpr (std::is_same_v<A, vorn::revision::VornRevisionHistoryArgs>)
          return vorn::revision::history_blocking(std::move(g), std::move(args), callback);
        else
          return vorn::revision::sync_blocking(std::move(g), std::move(args), callback);
      },
      std::move(request.command));
}

void serve(const UdsStream& s, const std::string& script) {
  auto payload = call::read_frame(s);
  if (!payload || !*payload) return;
  const std::string record = env_or("FAKE_VORN_SERVICE_RECORD", "");
  if (!record.empty()) {
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>((*payload)->data()), std::streamsize((*payload)->size()));
  }
  if (script == "close") return;
  if (script == "version2") return send_raw(s, {2, 3, 0, 0, 0, 0, 1, 4, 0});
  if (script == "serialization1") return send_raw(s, {1, 3, 0, 0, 0, 1, 1, 4, 0});
  if (script == "extra-byte") return send_payload(s, {1, 4, 0, 0});
  if (script.starts_with("announce:")) {
    const uint32_t n = uint32_t(std::strtoul(script.c_str() + 9, nullptr, 10));
    return send_raw(s, {1, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 0});
  }
  if (script.starts_with("events:")) {
    const int n = std::atoi(script.c_str() + 7);
    const int32_t code = std::atoi(script.c_str() + script.rfind(':') + 1);
    for (int i = 0; i < n; ++i) send_payload(s, message::encode_event_reply(log_event("event " + std::to_string(i))));
    return send_payload(s, message::encode_result_reply(code));
  }
  auto request = message::decode_request((*payload)->span());
  if (!request) return send_payload(s, message::encode_result_reply(-1));
  const int32_t code = relay(s, std::move(*request));
  send_payload(s, message::encode_result_reply(code));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "service" || std::string(argv[2]) != "run") return 2;
  // Commands run here stay here.
  ::setenv("VORN_USE_SERVICE", "0", 1);
  const std::string pid_file = env_or("FAKE_VORN_SERVICE_PID", "");
  if (!pid_file.empty()) std::ofstream(pid_file) << ::getpid() << "\n";
  const std::string script = env_or("FAKE_VORN_SERVICE_SCRIPT", "relay");
  if (script == "exit") return 3;
  const auto idle = std::chrono::seconds(std::atoi(env_or("FAKE_VORN_SERVICE_IDLE_SECONDS", "20").c_str()));
  if (script == "never-listen") {
    std::this_thread::sleep_for(idle);
    return 0;
  }
  const auto folder = vorn::remote::service_process::socket_folder();
  ::mkdir(folder.c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  const auto path = vorn::remote::service_process::socket_path();
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 16) != 0) {
    std::perror("fake_vorn_service: listen");
    return 1;
  }
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::chrono::milliseconds(idle).count()));
    if (ready <= 0) break;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    UdsStream stream(fd);
    serve(stream, script);
  }
  ::unlink(path.c_str());
  return 0;
}
