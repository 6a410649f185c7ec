// The running application relays the coding agent's model calls to the model
// service: a streamed pass-through turn arrives byte for byte and chunk by
// chunk, the model list keeps its query, a cut answer stays broken, and a
// request without a credential is answered locally. An agent holding its
// launch's relay key is relayed with a token the program mints from the
// signed-in session, over TLS to a service it trusts through its CA file.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "tests/fakes/fake_model_service.h"
#include "tests/fakes/test_ca.h"
#include "tests/helpers/probe_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;

// The coding agent: one request per connection, the answer read chunk by chunk.
struct Agent {
  asio::io_context io;
  tcp::socket socket{io};
  // Reading the header can pull in the first body bytes too. They wait here for the next read, so
  // send() and read_at_least() must share one buffer.
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::vector<char> chunk = std::vector<char>(65536);
  std::string body;
  boost::system::error_code error;  // of the last read
  std::string host;

  // Connects at once and throws if nothing listens on the port; later read failures go to `error`
  // instead.
  explicit Agent(int port) : host("127.0.0.1:" + std::to_string(port)) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
    parser.body_limit(boost::none);
  }

  // Waits for the answer's header alone, so a test can check the status while the body is still
  // held back. A failed write throws, while a failed header read is left in `error`. The parser
  // serves one response, so a second request needs a new Agent.
  void send(bhttp::request<bhttp::string_body> req) {
    req.set(bhttp::field::host, host);
    req.prepare_payload();
    bhttp::write(socket, req);
    bhttp::read_header(socket, buffer, parser, error);
  }
  unsigned status() { return parser.get().result_int(); }
  // An absent header gives an empty string, so a comparison with "" also passes for a header sent
  // without a value.
  std::string header(std::string_view name) {
    auto it = parser.get().find(name);
    return it == parser.get().end() ? std::string() : std::string(it->value());
  }
  // Reads until the body holds at least `n` bytes, or to its end.
  bool read_at_least(std::size_t n) {
    // One read takes what has arrived, up to the chunk size, so the body may end up longer than
    // `n`. If it already holds enough, nothing is read.
    while (body.size() < n && !parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      bhttp::read_some(socket, buffer, parser, error);
      // need_buffer says that the lent chunk is full, not that the answer failed; clearing it lets
      // the loop lend the chunk again.
      if (error == bhttp::error::need_buffer) error = {};
      // After the read, size is the room left over: 65536 less a remaining 65000 means 536 new
      // bytes. They are kept before the error check, so what came ahead of a cut can still be
      // compared.
      body.append(chunk.data(), chunk.size() - parser.get().body().size);
      if (error) return false;
    }
    return body.size() >= n;
  }
  bool read_to_end() {
    // No body reaches this size, so the loop stops at the parser's end or at an error. The result
    // is ignored because it is false even for a complete body.
    read_at_least(std::numeric_limits<std::size_t>::max());
    return parser.is_done() && !error;
  }
};

// Everything the application logged under `root` so far.
std::string app_logs(const fs::path& root) {
  // The whole file name must match: "app.log" and "app-2.log" do, "app.log.1" and "myapp.log" do
  // not.
  static const std::regex name(R"(app(-.*)?\.log)");
  std::string all;
  std::error_code ec;
  // The program may be writing while this walks the tree, so walk errors go to `ec` instead of
  // throwing. An error ends the walk with the text gathered so far, and a missing root gives an
  // empty string. Files come in no fixed order, so search the result for text and do not rely on
  // its sequence.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!std::regex_match(it->path().filename().string(), name)) continue;
    all += test_support::file_text(it->path());
  }
  return all;
}

bhttp::request<bhttp::string_body> post(const std::string& target, const std::string& body,
                                        std::map<std::string, std::string> headers) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  return req;
}

TEST(RelayProcess, TheRunningProgramRelaysTurnsToTheModelService) {
  fakes::FakeModelService service;
  auto stream = fakes::FakeModelService::sse(
      {{"response.created", {{"type", "response.created"}}},
       {"response.output_text.delta", {{"type", "response.output_text.delta"}, {"delta", "h\u00e9llo"}}},
       {"response.completed", {{"type", "response.completed"}}}});
  // The second piece waits: the agent must have the head and the first piece before it.
  stream.pieces[1].after_gate = "second";
  stream.headers.push_back({"x-request-id", "req-77"});
  stream.headers.push_back({"set-cookie", "session=secret"});
  auto cut = fakes::FakeModelService::sse({{"response.created", {{"type", "response.created"}}}});
  cut.cut_after_pieces = true;
  // The agent leaves while the service holds its next piece.
  auto left = fakes::FakeModelService::sse(
      {{"response.created", {{"type", "response.created"}}}, {"response.completed", {{"type", "response.completed"}}}});
  left.pieces[1].after_gate = "never";
  // The replies pair up with the requests below in order: the full turn, the cut one, then the one
  // the agent leaves. Moving one of those blocks means moving its reply.
  service.script("/v1/responses", {stream, cut, left});
  service.script(
      "/v1/models",
      {{.status = 200, .headers = {{"content-type", "application/json"}, {"etag", "m1"}}, .body = R"({"models":[]})"}});

  test_support::TempDir home;
  fs::path shell = home / "login-shell";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before it is made executable and named as SHELL.
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  ::chmod(shell.c_str(), 0755);
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  // The folders lie inside the temporary home, where the port and log searches look. The base URL
  // ends in a slash, yet the service must see "/v1/responses" with a single one.
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"XDG_RUNTIME_DIR", home.path().string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"SHELL", shell.string()},
                                         {"QUORREL_API_BASE_URL", service.base_url() + "/"}};
  test_support::ProcessResult app;
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    app = test_support::run_process(
        {QUORREL_APP_PATH},
        {.timeout = 120s, .env = env, .stop = &stop, .expect = test_support::ChildEnd::runs_until_stopped()});
  });

  // A failed ASSERT returns from the test, and destroying a thread that is still joinable
  // terminates the process. The flag is set before the join, which would otherwise wait for the
  // program to end or time out. Being declared after the home, the port holder and the service,
  // this guard is destroyed before them, so the program stops while they still exist.
  struct StopApp {
    std::atomic<bool>& stop;
    std::thread& runner;
    ~StopApp() {
      stop = true;
      if (runner.joinable()) runner.join();
    }
  } stop_app{stop, runner};

  std::optional<int> port;
  ASSERT_TRUE(test_support::eventually(
      [&] { return (port = test_support::listening_port_in_logs(home.path())).has_value(); }, 60s))
      << app.out << app.err;

  const std::string request_body = R"({"model":"m","input":[{"type":"message","content":"hi"}],"stream":true})";
  {
    Agent agent(*port);
    agent.send(
        post("/v1/responses", request_body,
             {{"authorization", "Bearer pt-token-1"}, {"x-request-id", "agent-req"}, {"accept", "text/event-stream"}}));
    ASSERT_FALSE(agent.error) << agent.error.message();
    EXPECT_EQ(agent.status(), 200u);
    EXPECT_EQ(agent.header("content-type"), "text/event-stream");
    EXPECT_EQ(agent.header("x-request-id"), "req-77");
    EXPECT_EQ(agent.header("set-cookie"), "");
    // The gate is still closed, so a relay that waited for the whole answer would leave this read
    // blocked. Releasing the gate any earlier would let such a relay pass.
    ASSERT_TRUE(agent.read_at_least(stream.pieces[0].bytes.size()));
    EXPECT_EQ(agent.body, stream.pieces[0].bytes);
    service.release("second");
    EXPECT_TRUE(agent.read_to_end()) << agent.error.message();
    EXPECT_EQ(agent.body, stream.pieces[0].bytes + stream.pieces[1].bytes + stream.pieces[2].bytes);
  }
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/responses");
  EXPECT_EQ(sent[0].body, request_body);
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer pt-token-1");
  EXPECT_EQ(sent[0].headers["x-request-id"], "agent-req");
  // post() sets no content type, so this value comes from the relay.
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  // The request line describes the items without their text.
  std::string logged;
  // The log line may appear after the answer has ended, hence the polling. `logged` keeps the last
  // text read, and the field checks below search that copy.
  EXPECT_TRUE(test_support::eventually(
      [&] {
        logged = app_logs(home.path());
        return logged.find("[agent-messages] request model=m ") != std::string::npos;
      },
      30s));
  // The spaces around a field are part of the match: " input_items=1 " is not found in "
  // input_items=12 ".
  for (std::string_view field :
       {" input_items=1 ", R"( input_types={"message": 1} )", R"( input_type_bytes={"message": 32} )",
        " largest_item_bytes=32 ", " image_count=0 ", " stream=true ", " transport=http "}) {
    EXPECT_NE(logged.find(field), std::string::npos) << field;
  }
  EXPECT_EQ(logged.find(R"("content":"hi")"), std::string::npos);

  {
    // The service cuts its answer: the agent's body is broken, not complete.
    Agent agent(*port);
    agent.send(post("/v1/responses", request_body, {{"x-api-key", "pt-token-1"}}));
    EXPECT_EQ(agent.status(), 200u);
    // The 200 is already out when the service cuts its answer, so the agent can learn of the
    // failure only from a body that stops short. A relay that ended the body properly would make
    // this true.
    EXPECT_FALSE(agent.read_to_end());
    EXPECT_EQ(agent.body, cut.pieces[0].bytes);
  }
  {
    Agent agent(*port);
    agent.send(post("/v1/responses", request_body, {{"x-api-key", "pt-token-1"}}));
    // Having the first piece shows that the answer is under way when the agent hangs up. The gate
    // "never" is not released in this test, so the rest of the answer cannot arrive first.
    ASSERT_TRUE(agent.read_at_least(left.pieces[0].bytes.size()));
    agent.socket.close();
    // The relay learns it at once and drops the service's answer.
    EXPECT_TRUE(service.wait_for_client_gone(1, 30s));
  }
  {
    Agent agent(*port);
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/v1/models?client_version=1.2", 11};
    req.set("authorization", "Bearer pt-token-1");
    req.set("x-quorrel-turn-id", "turn-1");
    agent.send(std::move(req));
    EXPECT_EQ(agent.status(), 200u);
    EXPECT_TRUE(agent.read_to_end());
    EXPECT_EQ(agent.body, R"({"models":[]})");
    EXPECT_EQ(agent.header("etag"), "m1");
    auto models = service.requests_to("/v1/models");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].target, "/v1/models?client_version=1.2");
    // With a pass-through token the turn id is dropped from the model list request; the relay key
    // test expects the same header to arrive with a turn.
    EXPECT_EQ(models[0].headers.count("x-quorrel-turn-id"), 0u);
  }
  {
    Agent agent(*port);
    // Neither credential header is set, and the script holds no fourth reply for this path: the
    // status and the exact text below are the relay's own.
    agent.send(post("/v1/responses", request_body, {}));
    EXPECT_EQ(agent.status(), 401u);
    EXPECT_TRUE(agent.read_to_end());
    EXPECT_EQ(agent.body, "Missing scoped token. Expected x-api-key or Authorization: Bearer.");
  }
}

TEST(RelayProcess, ARelayKeyIsRelayedWithAMintedTokenAndRetriedOnceAfterARefusal) {
  auto ca = fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Quorrel Test Service CA"}});
  // The identity is signed by the test CA. The program can verify it because SSL_CERT_FILE below
  // names that CA's certificate, a variable OpenSSL reads for its default trust file.
  fakes::FakeModelService service(fakes::issue_identity(ca));
  auto stream = fakes::FakeModelService::sse(
      {{"response.created", {{"type", "response.created"}}}, {"response.completed", {{"type", "response.completed"}}}});
  service.script("/v1/responses", {stream});
  // The first token is refused on the model list: a fresh one is minted and
  // the list asked for once more.
  service.script("/v1/models",
                 {{.status = 401, .body = "expired"},
                  {.status = 200, .headers = {{"content-type", "application/json"}}, .body = R"({"models":[1]})"}});

  test_support::TempDir home;
  fs::create_directories(home / "agent");
  fs::create_directories(home / "tmp");
  fs::permissions(home / "tmp", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(home / "ca.pem") << ca.cert_pem;
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "xdg").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"XDG_CACHE_HOME", (home / "cache").string()},
                                         {"XDG_RUNTIME_DIR", home.path().string()},
                                         {"TMPDIR", (home / "tmp").string()},
                                         {"APP_NAME", "RelayKeyTest"},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"SSL_CERT_FILE", (home / "ca.pem").string()},
                                         {"QUORREL_API_BASE_URL", service.base_url()}};
  const std::string brellix = QUORREL_BRELLIX_PATH;
  const std::string request_body = R"({"model":"m","input":[],"stream":true})";
  auto invoke = [](std::string name, json args) {
    return json{{"invoke", std::move(name)}, {"args", std::move(args)}};
  };
  // "$ANSWER5.out" stands for what step 5 prints, the relay key, so these requests must come after
  // that step.
  auto with_key = [&](std::string method, std::string target, std::string body) {
    return json{{"http",
                 {{"method", std::move(method)},
                  {"target", std::move(target)},
                  {"headers", {{"authorization", "Bearer $ANSWER5.out"}, {"x-quorrel-turn-id", "turn-k1"}}},
                  {"body", std::move(body)}}}};
  };
  // The numbers in "$ANSWER0" to "$ANSWER5" and in the out[...] checks below are positions in this
  // list, so inserting a step means renumbering both. The order matters as well: the turn comes
  // before the model list so that the list starts with the turn's token, and the last turn must
  // follow the revocation.
  const json steps = json::array({
      invoke("begin_rarur_launch", json::object()),        // 0
      invoke("prepare_brellix_endpoint", json::object()),  // 1
      {{"config", (home / "agent").string()}},             // 2
      {{"agent", true}},                                   // 3
      invoke("start_brellix_listener",
             {{"rarurHome", (home / "agent").string()},
              {"rarurPid", "$AGENT"},
              {"scopedTokenCommand", {{"command", brellix}, {"args", {"$ANSWER1"}}, {"timeoutMs", 30000}}},
              {"launch", "$ANSWER0.launch"}}),                                   // 4
      {{"agent_run", brellix + " \"$ANSWER1\" 2>&1"}},                           // 5: the key
      with_key("POST", "/v1/responses", request_body),                           // 6
      with_key("GET", "/v1/models", ""),                                         // 7
      invoke("revoke_relay_key", {{"key", "$ANSWER5.out"}}),                     // 8
      with_key("POST", "/v1/responses", request_body),                           // 9
      invoke("stop_brellix_listener", {{"listenerId", "$ANSWER4.listenerId"}}),  // 10
      {{"agent_exit", true}},                                                    // 11
  });
  const json script{{"steps", steps}, {"session", {{"sub", "alice"}, {"session_id", "s1"}}}};
  std::ofstream(home / "script.json") << script.dump();
  test_support::PreferredPortHolder holder(test_support::PortHold::unless_taken);
  ASSERT_TRUE(holder.taken());
  auto run = test_support::run_process({QUORREL_BRELLIX_PROBE_PATH, (home / "script.json").string()},
                                       {.timeout = 110s, .env = env});
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  std::map<int, json> out;
  for (const auto& [kind, n, rest] : probe::lines_of(run.out, "@@probe ")) {
    if (kind == "http" || kind == "ran") out[n] = json::parse(rest);
    if (kind == "answer") out[n] = probe::answer_of(rest);
  }
  // Checked before the exit code because the later requests use this step's output as their key. A
  // step that reported nothing gives null here, which differs from 0 and fails the check instead
  // of throwing.
  ASSERT_EQ(out[5]["rc"], 0) << out[5] << run.out;
  ASSERT_EQ(run.exit_code, 0) << run.term_signal << run.out << run.err;

  EXPECT_EQ(out[6]["status"], 200) << out[6] << run.out;
  EXPECT_EQ(out[6]["body"], stream.pieces[0].bytes + stream.pieces[1].bytes);
  auto mints = service.requests_to("/v1/auth/scoped-token");
  // One token is minted for the turn and another after the refusal. This is a lower bound, so
  // further mints do not fail the test.
  ASSERT_GE(mints.size(), 2u);
  // The mint carries the signed-in session, never the agent's relay key.
  EXPECT_TRUE(mints[0].headers["authorization"].starts_with("Bearer ")) << mints[0].headers["authorization"];
  EXPECT_TRUE(mints[0].headers["authorization"].ends_with(".sig"));
  EXPECT_FALSE(mints[0].headers["x-quorrel-scoped-token-max-ttl"].empty());
  auto sent = service.requests_to("/v1/responses");
  // The probe has finished by now, so a single entry also shows that the turn sent after the
  // revocation did not arrive.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, request_body);
  EXPECT_EQ(sent[0].headers["x-quorrel-turn-id"], "turn-k1");
  const std::string first_token = sent[0].headers["authorization"];
  EXPECT_TRUE(first_token.starts_with("Bearer minted-")) << first_token;

  EXPECT_EQ(out[7]["status"], 200) << out[7];
  EXPECT_EQ(out[7]["body"], R"({"models":[1]})");
  auto models = service.requests_to("/v1/models");
  ASSERT_EQ(models.size(), 2u);
  // The first try reuses the turn's token and is refused with 401; the second must carry a
  // different one. The agent sees just the final 200.
  EXPECT_EQ(models[0].headers["authorization"], first_token);
  EXPECT_TRUE(models[1].headers["authorization"].starts_with("Bearer minted-"));
  EXPECT_NE(models[1].headers["authorization"], first_token);

  EXPECT_EQ(out[8]["body"], true) << out[8];
  // The revoked key is an ended session; nothing more reaches the service.
  EXPECT_EQ(out[9]["status"], 401) << out[9];
  EXPECT_EQ(json::parse(out[9]["body"].get<std::string>())["error_code"], "invalid_scoped_token");
  EXPECT_EQ(service.requests_to("/v1/responses").size(), 1u);
}

}  // namespace
