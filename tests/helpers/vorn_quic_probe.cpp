// A process of the transport's remote core whose storage goes over QUIC, for
// the cross-process tests against the fake revision server (its gRPC front
// answers the environment, naming its QUIC front as the storage URL). It
// connects through `connect`, writes a file through the content pipeline
// into the connection's pooled storage session, creates "<dir>/written",
// waits until "<dir>/go" exists (the test restarts the server meanwhile),
// then reads the file back from an empty local store, so every fragment
// comes from the server over the reconnected connection.
//
//   vorn_quic_probe roundtrip <remote> <file> <restored> <dir>   address= bytes= result=ok (or error=)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/pipeline_test_support.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/write.h"
#include "vorn-transport/src/connection/establish.h"
#include "vorn-transport/src/connection/registry.h"

namespace {

namespace connection = vorn_transport::connection;
namespace stdfs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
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

boost::asio::awaitable<int> roundtrip(std::string remote, std::string file, std::string restored, stdfs::path dir) {
  connection::install();
  vorn_base::types::Partition partition;
  partition.bytes.fill(0x5a);
  auto connecting = connection::connect(remote, "", "", "", partition, 1, vorn_transport::auth::mode::AuthMode::Auto);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(connected.error().to_string());
  auto opening = (*connected)->session(partition, "probe");
  auto session = co_await std::move(opening);
  if (!session) co_return fail(session.error().to_string());

  vorn_base::types::Context context;
  context.bytes.fill(0x11);
  auto writer_store = std::make_shared<vorn_storage::testing::MemoryStore>();
  auto writing = vorn_storage::write::write_from_file({}, vorn_storage::content::ContentSource::file(file),
                                                      writer_store, context, partition, *session, {});
  auto written = co_await std::move(writing);
  if (!written) co_return fail("write: " + written.error().to_string());
  print_line("address=" + written->address.to_string());
  std::ofstream(dir / "written") << "1";
  // The test restarts the server, then says go; waiting on its file is the
  // handshake between the two processes, not a timing.
  for (int i = 0; i < 60'000 && !stdfs::exists(dir / "go"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto reader_store = std::make_shared<vorn_storage::testing::MemoryStore>();
  auto reading = vorn_storage::read::read_into_file({}, std::nullopt, reader_store, restored, ".~vorntemp", partition,
                                                    written->address, *session);
  auto read = co_await std::move(reading);
  if (!read) co_return fail("read: " + read.error().to_string());
  print_line("bytes=" + std::to_string(read->header.size_content));
  print_line("result=ok");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vorn_base::log::set_filter(vorn_base::log::Level::Detail);
  vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
      [](vorn_base::log::Level, std::string_view target, std::string_view message) {
        std::cerr << target << ": " << message << "\n";
      }));
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "roundtrip" && argc == 6) return run(roundtrip(argv[2], argv[3], argv[4], argv[5]));
  std::cerr << "usage: vorn_quic_probe roundtrip <remote> <file> <restored> <dir>\n";
  return 2;
}
