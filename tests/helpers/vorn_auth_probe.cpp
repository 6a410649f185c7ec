// A process of the library's credential layer, for the tests of processes
// that share one token store: it stores logins, refreshes them against a
// scripted provider, makes the store key, and reads tokens back. It prints
// what it observed on standard output, one "key=value" line each; the
// library's log lines go to standard error.
//
//   vorn_auth_probe seed <user> <exp-seconds>    store a login with refresh token "r1"; prints token=
//   vorn_auth_probe refresh <user> <expired>     refresh the expired login; prints token= or none
//   vorn_auth_probe store <user> <token>         store a login token
//   vorn_auth_probe lookup <user>                prints token= or error=
//
// The provider's grants are appended, one line each, to the file named by
// VORN_AUTH_PROBE_GRANTS.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/fakes/fake_authentication.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-credential/src/token_store.h"
#include "vorn-transport/src/auth/exchange.h"

namespace {

namespace ts = vorn_credential::token_store;
constexpr std::string_view kAuthUrl = "https://auth.example.org";

template <class T>
T run(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

void print_line(const std::string& line) {
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

void record_grant(const std::string& refresh_token) {
  const char* path = std::getenv("VORN_AUTH_PROBE_GRANTS");
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string line = refresh_token + "\n";
  if (fd >= 0) {
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
  }
}

int seed(const std::string& user, uint64_t exp) {
  std::string token = test_fakes::user_jwt(user, exp);
  auto record = run(ts::new_identity_token(user, token, {"example.org"}));
  if (!record) {
    print_line("error=" + record.error().to_string());
    return 1;
  }
  auto refresh = run(ts::encrypt_token("r1"));
  if (!refresh) {
    print_line("error=" + refresh.error().to_string());
    return 1;
  }
  record->refresh_token = std::move(*refresh);
  auto stored = run(ts::store_identity_token(std::string(kAuthUrl), std::move(*record)));
  if (!stored) {
    print_line("error=" + stored.error().to_string());
    return 1;
  }
  print_line("token=" + token);
  return 0;
}

int refresh(const std::string& user, const std::string& expired) {
  auto fake = std::make_shared<test_fakes::FakeAuthentication>();
  fake->on_refresh = [user](const std::string& refresh_token)
      -> test_fakes::FakeAuthentication::Answer<vorn_transport::traits::LoginToken> {
    record_grant(refresh_token);
    return vorn_transport::traits::LoginToken{
        .token = test_fakes::user_jwt(user, 4'000'000'000), .identity = user, .refresh_token = "r2"};
  };
  vorn_transport::auth::AuthEndpoint endpoint{.url = std::string(kAuthUrl), .method = fake};
  auto got = run(vorn_transport::auth::exchange::refresh_if_expired(expired, endpoint, user, "auth.example.org"));
  print_line(got ? "token=" + *got : std::string("none"));
  return got ? 0 : 1;
}

int store(const std::string& user, const std::string& token) {
  auto stored = run(ts::store_user_token(std::string(kAuthUrl), user, token, {"example.org"}));
  if (!stored) {
    print_line("error=" + stored.error().to_string());
    const char* choice = std::getenv("VORN_AUTH_STORE");
    print_line(std::string("VORN_AUTH_STORE=") + (choice ? choice : "(unset)"));
    return 1;
  }
  print_line("stored");
  return 0;
}

int lookup(const std::string& user) {
  auto found = run(ts::load_user_token_from_store("example.org", std::string(kAuthUrl), user));
  print_line(found ? "token=" + *found : "error=" + found.error().to_string());
  return found ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vorn_base::log::set_filter(vorn_base::log::Level::Detail);
  vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
      [](vorn_base::log::Level, std::string_view target, std::string_view message) {
        std::string line = std::string(target) + ": " + std::string(message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }));
  if (args.size() == 3 && args[0] == "seed") return seed(args[1], std::stoull(args[2]));
  if (args.size() == 3 && args[0] == "refresh") return refresh(args[1], args[2]);
  if (args.size() == 3 && args[0] == "store") return store(args[1], args[2]);
  if (args.size() == 2 && args[0] == "lookup") return lookup(args[1]);
  std::cerr << "usage: vorn_auth_probe seed|refresh|store|lookup ...\n";
  return 2;
}
