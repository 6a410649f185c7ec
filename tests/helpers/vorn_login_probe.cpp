// A process of the library's authentication providers, for the login tests
// against a real OpenID Connect provider and the fake revision server's gRPC
// auth service. Each command prints "key=value" lines on standard output;
// the library's log lines go to standard error.
//
//   vorn_login_probe select <mode> <auth_url|-> <issuer|-> <preferred 0|1>   path= url=, "none", or error=
//   vorn_login_probe device-start <issuer> <client_id>                       device_code= user_code=
//   vorn_login_probe device-poll <issuer> <client_id> <device_code>          identity= refresh_token= (stored)
//   vorn_login_probe client <issuer> <client_id> <secret>                    identity=
//   vorn_login_probe refresh <issuer> <client_id> <refresh_token>            identity= refresh_token=
//   vorn_login_probe grpc-login <auth_url>                                   identity= (stored)
//   vorn_login_probe exchange <mode> <auth_url|-> <issuer|-> <identity>      authorization= stored=
//
// Logins are stored in the token store under the auth URL the selection
// names ("oidc+<issuer>" or the gRPC auth URL), as a login would.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-credential/src/jwt.h"
#include "vorn-credential/src/token_store.h"
#include "vorn-transport/src/auth/authentication.h"
#include "vorn-transport/src/auth/exchange.h"
#include "vorn-transport/src/auth/oidc/provider.h"

namespace {

namespace ts = vorn_credential::token_store;
namespace authn = vorn_transport::auth::authentication;
using vorn_transport::auth::AuthEndpoint;
using vorn_transport::auth::mode::AuthMode;
using vorn_transport::traits::LoginToken;

// exchange passes this same domain to auth_exchange and to the store lookup after it. With two
// different domains the lookup would ask for another domain's token, and the stored= line would
// say nothing about the exchange.
constexpr std::string_view kDomain = "repo.example.org";

// Blocks the calling thread until the coroutine ends. The value() unwraps what block_on adds
// around the result; the library's own success or error stays inside T, so callers still have to
// test what they get back.
template <class T>
T run(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

// The flush matters because standard output is fully buffered when it is a pipe: without it a test
// would see the lines when the process ends, not as they are printed.
void print_line(const std::string& line) {
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

// Returns the exit status 1, so that a command can print its error and leave in one statement.
int fail(const std::string& text) {
  print_line("error=" + text);
  return 1;
}

// The match is exact, and everything that is not "grpc" or "oidc" becomes Auto, so a misspelt mode
// such as "OIDC" is not reported but selects automatically.
AuthMode mode_of(const std::string& text) {
  return text == "grpc" ? AuthMode::Grpc : text == "oidc" ? AuthMode::Oidc : AuthMode::Auto;
}

// A "-" leaves its section unset, which is how a test describes an environment that offers one
// login path or none. With issuer "-" the client id and the preferred flag have no effect.
vorn_transport::types::EnvironmentConfig environment(const std::string& auth_url, const std::string& issuer,
                                                     const std::string& client_id, bool preferred) {
  vorn_transport::types::EnvironmentConfig config;
  if (auth_url != "-") config.endpoint = vorn_transport::types::Endpoint{.auth_url = auth_url};
  if (issuer != "-") {
    config.oidc = vorn_transport::types::Oidc{
        .issuer = issuer, .client_id = client_id, .scopes = {"openid", "profile"}, .preferred = preferred};
  }
  return config;
}

// A new provider is built for each call and nothing is kept between processes: device-poll
// continues a login begun by device-start purely from the device code on its command line.
vorn_transport::auth::oidc::OidcAuthentication provider(const std::string& issuer, const std::string& client_id) {
  return vorn_transport::auth::oidc::OidcAuthentication(
      vorn_transport::types::Oidc{.issuer = issuer, .client_id = client_id, .scopes = {"openid", "profile"}});
}

// The domains the token is stored for come from its own claims, so a token that does not decode is
// an error and is not stored. The identity is printed after the store has succeeded, so its
// presence in the output means the login can be looked up.
int store_login(const std::string& auth_url, const LoginToken& login) {
  auto decoded = vorn_credential::jwt::insecure_decode_token(login.token);
  if (!decoded) return fail("the login token does not decode");
  auto stored =
      run(ts::store_user_token(auth_url, login.identity, login.token, decoded->claims.acceptable_root_domains()));
  if (!stored) return fail(stored.error().to_string());
  print_line("identity=" + login.identity);
  if (login.refresh_token) print_line("refresh_token=" + *login.refresh_token);
  return 0;
}

// Exits 0 both for a chosen endpoint and for "none": having nothing to select is a valid answer,
// and 1 is kept for a selection that failed.
int select(const std::vector<std::string>& a) {
  auto chosen = authn::select(mode_of(a[1]), environment(a[2], a[3], "quorrel-cli", a[4] == "1"));
  if (!chosen) return fail(chosen.error().to_string());
  // The outer value is the result and the inner one an optional, so two dereferences lead to the
  // pair of endpoint and mode.
  if (!*chosen) {
    print_line("none");
    return 0;
  }
  print_line(std::string("path=") + std::string(vorn_transport::auth::mode::debug_text((*chosen)->second)));
  print_line("url=" + (*chosen)->first.url);
  return 0;
}

int device_start(const std::vector<std::string>& a) {
  auto session = run(provider(a[1], a[2]).start_auth_session("oidc+" + a[1], ""));
  if (!session) return fail(session.error().to_string());
  print_line("device_code=" + session->device_code);
  print_line("user_code=" + session->user_code);
  print_line("verification_url=" + session->verification_url);
  return 0;
}

// Polls once and does not loop. Pending and slow_down exit 0 like a finished login, so the caller
// has to read the printed line and run the command again.
int device_poll(const std::vector<std::string>& a) {
  auto status = run(provider(a[1], a[2]).poll_auth_session("oidc+" + a[1], "", a[3]));
  if (!status) return fail(status.error().to_string());
  if (std::holds_alternative<vorn_transport::traits::Pending>(*status)) {
    print_line("pending");
    return 0;
  }
  if (!std::holds_alternative<vorn_transport::traits::Authenticated>(*status)) {
    print_line("slow_down");
    return 0;
  }
  return store_login("oidc+" + a[1], std::get<vorn_transport::traits::Authenticated>(*status).token);
}

// Prints the identity but stores nothing, unlike the other logins. The client id under test goes
// to authenticate_client as an argument; the provider itself is built with a fixed one.
int client(const std::vector<std::string>& a) {
  auto login = run(provider(a[1], "quorrel-cli").authenticate_client("oidc+" + a[1], a[2], a[3]));
  if (!login) return fail(login.error().to_string());
  print_line("identity=" + login->identity);
  return 0;
}

int refresh(const std::vector<std::string>& a) {
  auto login = run(provider(a[1], a[2]).refresh_authentication("oidc+" + a[1], a[3]));
  if (!login) return fail(login.error().to_string());
  return store_login("oidc+" + a[1], *login);
}

// Starts the session and polls it once in the same process, so the service has to approve the
// login before that first poll; a pending answer counts as a failure here.
int grpc_login(const std::vector<std::string>& a) {
  auto method = authn::find(a[1]);
  if (!method) return fail(method.error().to_string());
  auto session = run((*method)->start_auth_session(a[1], "vorn_login_probe"));
  if (!session) return fail(session.error().to_string());
  auto status = run((*method)->poll_auth_session(a[1], "vorn_login_probe", session->device_code));
  if (!status) return fail(status.error().to_string());
  if (!std::holds_alternative<vorn_transport::traits::Authenticated>(*status)) return fail("not authenticated");
  return store_login(a[1], std::get<vorn_transport::traits::Authenticated>(*status).token);
}

int exchange(const std::vector<std::string>& a) {
  auto chosen = authn::select(mode_of(a[1]), environment(a[2], a[3], "quorrel-cli", false));
  if (!chosen) return fail(chosen.error().to_string());
  // When nothing was selected the exchange still runs, with the empty endpoint, so a test can
  // observe what it does then.
  const AuthEndpoint endpoint = *chosen ? (*chosen)->first : AuthEndpoint::none();
  vorn_base::types::Partition partition;
  partition.bytes[0] = 0x5e;
  auto tokens =
      run(vorn_transport::auth::exchange::auth_exchange(endpoint, std::string(kDomain), a[4], "", "", partition));
  print_line("authorization=" + tokens.authorization);
  // The key is built from the same endpoint and partition that went into the exchange; changing
  // one of them in between would make the lookup miss.
  const std::string key = vorn_transport::auth::exchange::authorization_store_key(endpoint, partition.to_string());
  auto stored = run(ts::load_user_token_from_store(std::string(kDomain), key, a[4]));
  // "yes" needs a token that is found and equal to the one just received, so a different token
  // left by an earlier login prints "no". The exit status does not depend on this line, just on
  // whether an authorization came back.
  print_line(std::string("stored=") + (stored && *stored == tokens.authorization ? "yes" : "no"));
  return tokens.authorization.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vorn_base::log::set_filter(vorn_base::log::Level::Debug);
  // Installed before a command runs, so that log lines go to standard error and cannot mix with
  // the key=value lines a test parses.
  vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
      [](vorn_base::log::Level, std::string_view target, std::string_view message) {
        std::string line = std::string(target) + ": " + std::string(message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }));
  const std::string command = args.empty() ? "" : args[0];
  // The sizes count the command name itself: select with its four arguments makes 5. These exact
  // checks are what lets the commands index their vector without testing its length; a wrong count
  // falls through to the usage text and status 2.
  if (command == "select" && args.size() == 5) return select(args);
  if (command == "device-start" && args.size() == 3) return device_start(args);
  if (command == "device-poll" && args.size() == 4) return device_poll(args);
  if (command == "client" && args.size() == 4) return client(args);
  if (command == "refresh" && args.size() == 4) return refresh(args);
  if (command == "grpc-login" && args.size() == 2) return grpc_login(args);
  if (command == "exchange" && args.size() == 5) return exchange(args);
  std::cerr << "usage: vorn_login_probe select|device-start|device-poll|client|refresh|grpc-login|exchange ...\n";
  return 2;
}
