// A process of the transport's remote core, for the cross-process tests
// against the fake revision server's gRPC front (plaintext on loopback, or
// TLS under a test CA named by SSL_CERT_FILE). Each command prints
// "key=value" lines on standard output; the library's log lines go to
// standard error.
//
//   vorn_remote_probe environment <remote>                        endpoint= storage_url= generation= (or error=)
//   vorn_remote_probe authorized <remote> <identity> <partition>   endpoint= result=ok generation= (or error=)
//   vorn_remote_probe storage <remote> <clients> <file> <restored>  address= bytes= result=ok (or error=)
//   vorn_remote_probe connect <remote> <clients> <file> <restored>  same= revision= repository= obliterate= address=
//   bytes=
//                                                                    result=ok (or error=)
//   vorn_remote_probe services <remote>                           repository= latest= history= branches= owner=
//                                                                    released= result=ok (or error=)
//
// `authorized` asks the connection for the repository's authorization (a
// server without authentication: an unsigned identity token) and makes one
// administration call through the authorization interceptor and the
// reconnect loop. `storage` opens <clients> storage clients through the
// scheme's protocol, pools a session over them, writes the file through the
// content pipeline into an empty local store and the session, then reads it
// back into <restored> from another empty local store, so every fragment
// comes from the server. `connect` does the same through `connect`: the
// establishment's storage module, the connection's session pool, the
// revision and repository modules' outcomes, and a remote obliterate through
// the connection's admin client.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-storage/src/pipeline_test_support.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/write.h"
#include "vorn-transport/src/connection/establish.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/call.h"
#include "vorn-transport/src/grpc/environment_client.h"
#include "vorn-transport/src/grpc/storage_client.h"
#include "vorn-transport/src/session/storage_session.h"

namespace {

namespace grpc = vorn_transport::grpc;
namespace connection = vorn_transport::connection;
namespace rpc = vorn_proto::rpc;
using vorn_transport::traits::ProtocolError;

// The answer is printed once the body ends, but a connection's background
// tasks (a storage client still connecting, say) may still run on the
// library's runtimes; leaving without the process's exit handlers keeps
// OpenSSL's teardown from pulling the ground from under them.
template <class T>
[[noreturn]] void run(boost::asio::awaitable<T> body) {
  const int code = vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
  std::fflush(nullptr);
  std::cerr.flush();
  std::_Exit(code);
}

void print_line(const std::string& line) {
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& text) {
  print_line("error=" + text);
  return 1;
}

boost::asio::awaitable<int> environment(std::string remote) {
  auto parsed = connection::parse(remote);
  if (!parsed) co_return fail(parsed.error().to_string());
  auto made = co_await parsed->protocol->environment({}, parsed->url.text);
  if (!made) co_return fail(made.error().to_string());
  auto config = co_await (*made)->get();
  auto* client = dynamic_cast<grpc::GRPCEnvironment*>(made->get());
  print_line("endpoint=" + client->connection()->url().text);
  print_line("generation=" + std::to_string(client->connection()->generation()));
  if (!config) co_return fail(config.error().to_string());
  print_line("storage_url=" + config->storage_url(parsed->url.text));
  co_return 0;
}

boost::asio::awaitable<int> authorized(std::string remote, std::string identity, std::string partition_hex) {
  auto parsed = connection::parse(remote);
  if (!parsed) co_return fail(parsed.error().to_string());
  vorn_base::types::Partition partition;
  if (!vorn_base::types::decode_hex(partition_hex, partition.bytes)) co_return fail("bad partition");
  auto connected = co_await grpc::connect(parsed->url.text, {}, /*shared=*/true);
  if (!connected) co_return fail(connected.error().to_string());
  auto conn = *connected;
  auto credentials = std::make_shared<connection::SuppliedCredentials>("", "");
  auto authz =
      co_await conn->repository_authz(partition, identity, vorn_transport::auth::AuthEndpoint::none(), credentials);
  grpc::UnaryOptions options;
  options.interceptor = [interceptor = grpc::AuthzInterceptor{authz, partition}](grpc::Metadata& metadata) {
    return interceptor.intercept(metadata);
  };
  auto slot = std::make_shared<grpc::ClientSlot>(conn->channel());
  auto make_call = [options](std::shared_ptr<::grpc::Channel> channel) {
    return grpc::unary_call<rpc::admin::Obliterate>(std::move(channel), rpc::admin::Obliterate::Request(), options);
  };
  auto answer = co_await grpc::with_reconnect<wyv::model::ObliterateResponse>(conn, slot, make_call);
  print_line("endpoint=" + conn->url().text);
  print_line("generation=" + std::to_string(conn->generation()));
  if (!answer) co_return fail(answer.error().to_string());
  print_line("result=ok");
  co_return 0;
}

boost::asio::awaitable<int> write_and_read(std::shared_ptr<vorn_storage::store_access::StorageSession> session,
                                           vorn_base::types::Partition partition, std::string file,
                                           std::string restored) {
  vorn_base::types::Context context;
  context.bytes.fill(0x11);
  auto writer_store = std::make_shared<vorn_storage::testing::MemoryStore>();
  auto writing = vorn_storage::write::write_from_file({}, vorn_storage::content::ContentSource::file(file),
                                                      writer_store, context, partition, session, {});
  auto written = co_await std::move(writing);
  if (!written) co_return fail("write: " + written.error().to_string());
  print_line("address=" + written->address.to_string());

  auto reader_store = std::make_shared<vorn_storage::testing::MemoryStore>();
  auto reading = vorn_storage::read::read_into_file({}, std::nullopt, reader_store, restored, ".~vorntemp", partition,
                                                    written->address, session);
  auto read = co_await std::move(reading);
  if (!read) co_return fail("read: " + read.error().to_string());
  print_line("bytes=" + std::to_string(read->header.size_content));
  print_line("result=ok");
  co_return 0;
}

boost::asio::awaitable<int> storage(std::string remote, size_t clients, std::string file, std::string restored) {
  auto parsed = connection::parse(remote);
  if (!parsed) co_return fail(parsed.error().to_string());
  vorn_base::types::Partition partition;
  partition.bytes.fill(0x5a);
  auto credentials = std::make_shared<connection::SuppliedCredentials>("", "");
  std::vector<std::shared_ptr<vorn_transport::session::SessionStorage>> storages;
  for (uint32_t index = 0; index < clients; ++index) {
    auto making = parsed->protocol->storage({}, parsed->url.text, vorn_transport::auth::AuthEndpoint::none(), "probe",
                                            partition, index, credentials);
    auto made = co_await std::move(making);
    if (!made) co_return fail(made.error().to_string());
    auto client = std::dynamic_pointer_cast<vorn_transport::session::SessionStorage>(*made);
    if (!client) co_return fail("the protocol's storage client has no sessions");
    storages.push_back(std::move(client));
  }
  auto connector = std::make_shared<vorn_transport::session::StorageConnector>(std::move(storages));
  auto pool = co_await connector->pool(partition, "probe");
  if (!pool) co_return fail(pool.error().to_string());
  auto session = (*pool)->session();

  auto round_trip = write_and_read(std::move(session), partition, std::move(file), std::move(restored));
  co_return co_await std::move(round_trip);
}

boost::asio::awaitable<int> connect_and_store(std::string remote, uint32_t clients, std::string file,
                                              std::string restored) {
  connection::install();
  vorn_base::types::Partition partition;
  partition.bytes.fill(0x5a);
  auto connecting =
      connection::connect(remote, "", "", "", partition, clients, vorn_transport::auth::mode::AuthMode::Auto);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(connected.error().to_string());
  auto again = connection::connect(remote, "", "", "", partition, clients, vorn_transport::auth::mode::AuthMode::Auto);
  auto second = co_await std::move(again);
  print_line(std::string("same=") + (second && *second == *connected ? "1" : "0"));
  auto& conn = *connected;
  auto revision = co_await conn->revision_ready->wait();
  print_line("revision=" + (revision ? std::string("ok") : revision.error().to_string()));
  auto repository = co_await conn->repository_ready->wait();
  print_line("repository=" + (repository ? std::string("ok") : repository.error().to_string()));
  auto admin = co_await conn->admin();
  if (!admin) co_return fail("admin: " + admin.error().to_string());
  vorn_base::types::Address doomed;
  doomed.hash.bytes.fill(0x77);
  auto gone = co_await (*admin)->obliterate(doomed);
  print_line("obliterate=" + (gone ? std::string("ok") : gone.error().to_string()));
  auto session = co_await conn->session(partition, "probe");
  if (!session) co_return fail(session.error().to_string());
  auto round_trip = write_and_read(std::move(*session), partition, std::move(file), std::move(restored));
  co_return co_await std::move(round_trip);
}

// Through `connect` and the revision layer's view of the connection: the
// repository is registered and found, a branch is created, pushed three
// times, found by name and its history read, the partition's branches are
// listed, and a resource is locked and released.
boost::asio::awaitable<int> services(std::string remote) {
  namespace vp = vorn_revision::protocol;
  connection::install();
  vorn_base::types::Partition partition;
  partition.bytes.fill(0x5a);
  auto connecting = connection::connect(remote, "", "", "", partition, 1, vorn_transport::auth::mode::AuthMode::Auto);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(connected.error().to_string());
  std::shared_ptr<vp::Connection> conn = *connected;

  auto acquiring = conn->repository();
  auto repository = co_await std::move(acquiring);
  if (!repository) co_return fail("repository: " + repository.error().to_string());
  vp::RepositoryCreate request;
  request.id = partition;
  request.name = "probe-repo";
  request.default_branch_name = "main";
  request.creator = "probe";
  auto registering = (*repository)->create(std::move(request));
  auto registered = co_await std::move(registering);
  if (!registered) co_return fail("register: " + registered.error().to_string());
  auto querying = (*repository)->query(partition);
  auto found = co_await std::move(querying);
  if (!found) co_return fail("query: " + found.error().to_string());
  print_line("repository=" + found->name);

  auto opening = conn->revision();
  auto revision = co_await std::move(opening);
  if (!revision) co_return fail("revision: " + revision.error().to_string());
  vorn_base::types::Context branch;
  branch.bytes.fill(0x11);
  auto creating = (*revision)->branch_create(branch, "main", "", "probe", {});
  auto created = co_await std::move(creating);
  if (!created) co_return fail("branch_create: " + created.error().to_string());
  for (uint8_t n = 1; n <= 3; ++n) {
    vorn_base::types::Hash head;
    head.bytes.fill(n);
    auto pushing = (*revision)->branch_push(branch, head, false, false);
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return fail("branch_push: " + pushed.error().to_string());
  }
  auto asking = (*revision)->branch_query(std::nullopt, std::string("main"));
  auto head = co_await std::move(asking);
  if (!head) co_return fail("branch_query: " + head.error().to_string());
  print_line("latest=" + head->latest.to_string());
  auto paging = (*revision)->revision_list(vp::RevisionNumberStart{branch, 0});
  auto page = co_await std::move(paging);
  if (!page) co_return fail("revision_list: " + page.error().to_string());
  std::string numbers;
  for (const auto& item : page->items) numbers += (numbers.empty() ? "" : ",") + std::to_string(item.number);
  print_line("history=" + numbers);
  auto listing = (*revision)->branch_list();
  auto branches = co_await std::move(listing);
  if (!branches) co_return fail("branch_list: " + branches.error().to_string());
  print_line("branches=" + std::to_string(branches->size()));

  auto locking = conn->lock();
  auto locks = co_await std::move(locking);
  if (!locks) co_return fail("lock: " + locks.error().to_string());
  vp::LockResource resource;
  resource.branch = branch;
  resource.description = "scene.blend";
  std::vector<vp::LockResource> resources(1, resource);
  auto taking = (*locks)->lock(resources, std::nullopt);
  auto taken = co_await std::move(taking);
  if (!taken || taken->size() != 1)
    co_return fail("lock: " + (taken ? std::string("no lock") : taken.error().to_string()));
  print_line("owner=" + taken->front().owner);
  auto releasing = (*locks)->unlock(resources);
  auto released = co_await std::move(releasing);
  if (!released) co_return fail("unlock: " + released.error().to_string());
  print_line("released=" + std::to_string(released->size()));
  print_line("result=ok");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vorn_base::log::set_filter(vorn_base::log::Level::Debug);
  vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
      [](vorn_base::log::Level, std::string_view target, std::string_view message) {
        std::cerr << target << ": " << message << "\n";
      }));
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "environment" && argc == 3) run(environment(argv[2]));
  if (command == "authorized" && argc == 5) run(authorized(argv[2], argv[3], argv[4]));
  if (command == "storage" && argc == 6) run(storage(argv[2], std::stoul(argv[3]), argv[4], argv[5]));
  if (command == "connect" && argc == 6)
    run(connect_and_store(argv[2], static_cast<uint32_t>(std::stoul(argv[3])), argv[4], argv[5]));
  if (command == "services" && argc == 3) run(services(argv[2]));
  std::cerr << "usage: vorn_remote_probe environment <remote> | authorized <remote> <identity> <partition>\n";
  return 2;
}
