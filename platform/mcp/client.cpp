#include "platform/mcp/client.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/json/json_reader.h"

namespace platform::mcp {

using nlohmann::json;

namespace {

json message_of(std::optional<std::int64_t> id, std::string_view method, const json& params) {
  json m = {{"jsonrpc", "2.0"}};
  if (id) m["id"] = *id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = params;
  return m;
}

boost::asio::awaitable<void> send_quietly(std::shared_ptr<Transport> transport, json message) {
  auto sent = co_await transport->send(std::move(message));
  (void)sent;
}

// The id of a response we sent a request with: only integers are ours.
std::optional<std::int64_t> our_id(const json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_unsigned() && id.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(id.get<std::uint64_t>());
  return std::nullopt;
}

std::string ended_text(std::string_view why) { return fmt::format("{}: {}", kTransportClosed, why); }

}  // namespace

std::string CallError::text() const {
  if (code == 0) return message;
  return fmt::format("Mcp error: {}: {}", code, message);
}

std::expected<std::vector<json>, platform::json::ReadError> parse_messages(std::string_view text) {
  auto read = platform::json::parse(text, {.max_values = kMaxMessageValues});
  if (!read) return std::unexpected(std::move(read.error()));
  json parsed = std::move(*read);
  std::vector<json> out;
  if (parsed.is_array()) {
    for (auto& m : parsed) out.push_back(std::move(m));
  } else {
    out.push_back(std::move(parsed));
  }
  return out;
}

void ClientSession::Core::fail_all(const std::string& why) {
  std::map<std::int64_t, async::OneshotSender<Reply>> waiting;
  {
    std::lock_guard lock(mu);
    ended = true;
    waiting.swap(pending);
  }
  for (auto& [id, tx] : waiting) (void)tx.send(std::unexpected(CallError{.code = 0, .message = why, .data = {}}));
}

boost::asio::awaitable<void> ClientSession::read_loop(std::shared_ptr<Transport> transport,
                                                      std::shared_ptr<Core> core) {
  for (;;) {
    auto next = co_await transport->receive();
    if (!next) break;
    json message = std::move(*next);
    if (!message.is_object()) continue;
    auto method = message.find("method");
    auto id = message.find("id");
    if (method != message.end()) {
      // A notification from the server (progress, logging, list changes):
      // nothing here needs it.
      if (id == message.end() || id->is_null()) continue;
      json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
      if (method->is_string() && *method == "ping") {
        reply["result"] = json::object();
      } else {
        reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
      }
      auto sent = co_await transport->send(std::move(reply));
      (void)sent;
      continue;
    }
    if (id == message.end()) continue;
    auto key = our_id(*id);
    if (!key) continue;
    std::optional<async::OneshotSender<Reply>> waiter;
    {
      std::lock_guard lock(core->mu);
      auto it = core->pending.find(*key);
      if (it == core->pending.end()) continue;
      waiter.emplace(std::move(it->second));
      core->pending.erase(it);
    }
    if (auto result = message.find("result"); result != message.end()) {
      (void)waiter->send(Reply(std::move(*result)));
    } else if (auto error = message.find("error"); error != message.end() && error->is_object()) {
      CallError e;
      if (auto c = error->find("code"); c != error->end() && c->is_number_integer()) e.code = c->get<int>();
      if (auto m = error->find("message"); m != error->end() && m->is_string()) e.message = m->get<std::string>();
      if (auto d = error->find("data"); d != error->end()) e.data = *d;
      if (e.code == 0) e.code = -32603;
      (void)waiter->send(std::unexpected(std::move(e)));
    } else {
      (void)waiter->send(std::unexpected(
          CallError{.code = 0, .message = "the server sent a response without result or error", .data = {}}));
    }
  }
  core->fail_all(ended_text("the connection to the MCP server ended"));
}

boost::asio::awaitable<std::expected<std::shared_ptr<ClientSession>, std::string>> ClientSession::connect(
    std::shared_ptr<Transport> transport, ClientInfo info, std::chrono::milliseconds initialize_limit) {
  auto runtime = async::Handle::try_current();
  if (!runtime) co_return std::unexpected(std::string("not running on an async runtime"));
  auto core = std::make_shared<Core>();
  runtime->spawn(read_loop(transport, core));
  std::shared_ptr<ClientSession> session(new ClientSession(transport, core));
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", info.name}, {"version", info.version}}}};
  std::string method = "initialize";
  auto initializing = session->request(std::move(method), std::move(params), initialize_limit);
  auto init = co_await std::move(initializing);
  if (!init) {
    co_await transport->close();
    co_return std::unexpected(init.error().text());
  }
  if (!init->is_object()) {
    co_await transport->close();
    co_return std::unexpected(std::string("the initialize result is not an object"));
  }
  session->initialize_result_ = std::move(*init);
  std::string note = "notifications/initialized";
  auto notifying = session->notify(std::move(note), json());
  auto initialized = co_await std::move(notifying);
  if (!initialized) {
    co_await transport->close();
    co_return std::unexpected(initialized.error());
  }
  co_return session;
}

ClientSession::~ClientSession() {
  transport_->abort();
  core_->fail_all(ended_text("the MCP session was released"));
}

bool ClientSession::connected() const {
  std::lock_guard lock(core_->mu);
  return !core_->ended;
}

boost::asio::awaitable<void> ClientSession::close() {
  co_await transport_->close();
  core_->fail_all(ended_text("the MCP session was closed"));
}

boost::asio::awaitable<std::expected<json, CallError>> ClientSession::request(
    std::string method, json params, std::optional<std::chrono::milliseconds> limit) {
  auto [tx, rx] = async::oneshot<Reply>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended)
      co_return std::unexpected(
          CallError{.code = 0, .message = ended_text("the connection to the MCP server ended"), .data = {}});
    id = core_->next_id++;
    core_->pending.emplace(id, std::move(tx));
  }
  // Leaving without an answer (an error, the limit, or this task being
  // cancelled) abandons the call: the server is told so it can stop working.
  struct Abandon {
    std::shared_ptr<Transport> transport;
    std::shared_ptr<Core> core;
    std::int64_t id;
    bool answered = false;
    bool sent = false;
    ~Abandon() {
      if (answered) return;
      {
        std::lock_guard lock(core->mu);
        core->pending.erase(id);
      }
      if (!sent) return;
      if (auto runtime = async::Handle::try_current()) {
        runtime->spawn(send_quietly(transport, message_of(std::nullopt, "notifications/cancelled",
                                                          {{"requestId", id}, {"reason", "abandoned"}})));
      }
    }
  } abandon{transport_, core_, id};

  auto outgoing = message_of(id, method, params);
  auto sent = co_await transport_->send(std::move(outgoing));
  if (!sent) co_return std::unexpected(CallError{.code = 0, .message = sent.error(), .data = {}});
  abandon.sent = true;
  std::expected<Reply, async::RecvError> got;
  if (limit) {
    auto waited = co_await async::with_timeout(*limit, rx.recv());
    if (!waited) {
      co_return std::unexpected(CallError{
          .code = 0, .message = fmt::format("no answer to {} within {} ms", method, limit->count()), .data = {}});
    }
    got = std::move(*waited);
  } else {
    got = co_await rx.recv();
  }
  abandon.answered = true;
  if (!got)
    co_return std::unexpected(
        CallError{.code = 0, .message = ended_text("the connection to the MCP server ended"), .data = {}});
  co_return std::move(*got);
}

boost::asio::awaitable<std::expected<void, std::string>> ClientSession::notify(std::string method, json params) {
  json message = message_of(std::nullopt, method, params);
  auto sending = transport_->send(std::move(message));
  auto sent = co_await std::move(sending);
  co_return sent;
}

boost::asio::awaitable<std::expected<std::vector<json>, std::string>> ClientSession::list_all_tools() {
  std::vector<json> tools;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (;;) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    std::string method = "tools/list";
    auto listing = request(std::move(method), std::move(params));
    auto page = co_await std::move(listing);
    if (!page) co_return std::unexpected(page.error().text());
    auto list = page->find("tools");
    if (list == page->end() || !list->is_array())
      co_return std::unexpected(std::string("the tools/list result has no tools"));
    for (auto& t : *list) tools.push_back(std::move(t));
    auto next = page->find("nextCursor");
    if (next == page->end() || !next->is_string()) break;
    // A server that hands out a cursor twice would page forever.
    if (!seen.insert(next->get<std::string>()).second) break;
    cursor = next->get<std::string>();
  }
  co_return tools;
}

boost::asio::awaitable<std::expected<json, CallError>> ClientSession::call_tool(std::string name, json arguments) {
  json params = {{"name", std::move(name)}};
  // No arguments is a request without the member, not one with null.
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  std::string method = "tools/call";
  auto calling = request(std::move(method), std::move(params));
  auto r = co_await std::move(calling);
  co_return r;
}

}  // namespace platform::mcp
