// The out-of-process service road against the same commands run in process:
// `vorn::file::info` of one path, and a one-file stage and commit followed by
// `vorn::repository::flush`, each through the tests' relay service (which
// decodes the request, runs the command through the command API in its own
// process and sends the events back) and in this process.
//
// And the wire: 10,000 file-info events as service messages (one
// `MessageToClient` each) and as one column batch, beside protobuf for the
// same records (bench/vorn_service/file_info.proto), one message each and
// one repeated batch. Bytes per second count each form's own wire bytes;
// items per second compare the forms record for record.
#include <signal.h>
#include <stdlib.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/vorn_bench_repository.h"
#include "file_info.pb.h"
#include "vorn-revision/src/interface/encoding.h"
#include "vorn/src/file/file.h"
#include "vorn/src/remote/message.h"
#include "vorn/src/remote/test_hooks.h"
#include "vorn/src/repository/repository.h"
#include "vorn/src/revision/revision.h"

namespace {

namespace stdfs = std::filesystem;
namespace vr = vorn_revision;
namespace ev = vorn_revision::event;
namespace message = vorn::remote::message;
using vr::interface::VornString;

// Measures two separate things. The first half drives commands over a small committed tree:
// info_bench and commit_bench each build a ServedTree, choose the road with use_service, run the
// command once untimed and then time it. The second half needs no repository: records() makes the
// same 10,000 records on every call, events() wraps them and fill() copies them to protobuf, so
// the encode and decode benchmarks work on equal data. Setup and conversion happen ahead of the
// timed loops, and rates() turns the bytes of one pass into throughput.
constexpr int kRecords = 10'000;

// --- commands through the service and in process ------------------------------------------

// One committed file in an offline repository, and a relay service that the
// first command through the road starts; the service is ended with the tree.
class ServedTree {
 public:
  // The environment is complete before the first command runs, since the road to the service
  // depends on it. The first version is committed with the service turned off, so its start is
  // left to the benchmark's own first command.
  ServedTree() {
    refused_ = vorn_bench::create_offline_repository(scratch_.path(), tree_);
    stdfs::create_directories(scratch_.path() / "runtime");
    ::setenv("XDG_RUNTIME_DIR", (scratch_.path() / "runtime").c_str(), 1);
    ::setenv("VORN_SERVICE_EXECUTABLE", QUORREL_FAKE_VORN_SERVICE_PATH, 1);
    ::setenv("FAKE_VORN_SERVICE_PID", (scratch_.path() / "service.pid").c_str(), 1);
    ::setenv("FAKE_VORN_SERVICE_IDLE_SECONDS", "120", 1);
    ::unsetenv("FAKE_VORN_SERVICE_SCRIPT");
    if (refused_) return;
    use_service(false);
    if (!stage_and_commit()) refused_ = "committing the first version";
  }
  // Runs while scratch_ still exists, so the process id can be read from it. If no file was
  // written, the read fails and pid stays 0.
  ~ServedTree() {
    use_service(false);
    std::ifstream pid_file(scratch_.path() / "service.pid");
    long pid = 0;
    // Only a positive number may reach kill(): 0 or a negative one would address process groups,
    // with 0 this process's own.
    if (pid_file >> pid && pid > 0) ::kill(pid_t(pid), SIGTERM);
  }

  const std::optional<std::string>& refused() const { return refused_; }

  // The decision is taken once per process; the benchmark takes it again.
  static void use_service(bool on) {
    ::setenv("VORN_USE_SERVICE", on ? "1" : "0", 1);
    vorn::remote::service_process::testing::reset_service_decision();
  }

  vr::interface::VornGlobalArgs global() const {
    vr::interface::VornGlobalArgs g;
    g.repository_path = VornString::from_path(tree_);
    g.local_only = true;
    g.offline = true;
    return g;
  }

  bool info() {
    vorn::file::VornFileInfoArgs args;
    std::vector<VornString> paths;
    paths.push_back(VornString::from_path(tree_ / "scene.blend"));
    args.paths = vr::interface::VornArray<VornString>::from_vec(std::move(paths));
    return vorn::file::info_blocking(global(), std::move(args), count_) == 0;
  }

  // Each call writes a new text, so there is a change to commit: the constructor writes "version
  // 1", the untimed round of commit_bench "version 2" and its first timed round "version 3". The
  // first failing step ends the call with false.
  bool stage_and_commit() {
    std::ofstream(tree_ / "scene.blend", std::ios::binary) << "version " << ++round_;
    vorn::file::VornFileStageArgs stage;
    std::vector<VornString> paths;
    paths.push_back(VornString::from_path(tree_ / "scene.blend"));
    stage.paths = vr::interface::VornArray<VornString>::from_vec(std::move(paths));
    if (vorn::file::stage_blocking(global(), std::move(stage), count_) != 0) return false;
    vorn::revision::VornRevisionCommitArgs commit;
    commit.message = VornString::from_bytes(std::string_view("bench"));
    if (vorn::revision::commit_blocking(global(), std::move(commit), count_) != 0) return false;
    // Wherever the command ran, its store flushes run there; wait for them.
    return vorn::repository::flush_blocking(global(), {}, count_) == 0;
  }

  uint64_t events = 0;

 private:
  // Has to stay ahead of tree_, whose initializer reads it: members are initialized in order of
  // declaration.
  bench_support::ScratchDir scratch_{"vorn-service-bench"};
  stdfs::path tree_ = scratch_.path() / "tree";
  std::optional<std::string> refused_;
  uint64_t round_ = 0;
  // Captures this, so a copy of the tree would go on counting into the original.
  vorn::call::Callback count_ = [this](const ev::VornEvent&) { ++events; };
};

// The tree is built anew on each call, and the library may make several while it settles the
// iteration count. That setup and the first command, which bears the start of the service, lie
// outside the timed loop.
void info_bench(benchmark::State& state, bool served) {
  ServedTree t;
  if (t.refused()) return state.SkipWithError(t.refused()->c_str());
  ServedTree::use_service(served);
  if (!t.info()) return state.SkipWithError("the first info");  // starts the service
  // Drops the events of the untimed command, so that the counter below covers the timed ones
  // alone.
  t.events = 0;
  for (auto _ : state)
    if (!t.info()) return state.SkipWithError("info");
  // kAvgIterations divides by the iteration count: 1,500 events over 500 iterations are shown as
  // 3, the events of one info.
  state.counters["events"] = benchmark::Counter(double(t.events), benchmark::Counter::kAvgIterations);
}

void BM_FileInfoOfOnePath_InProcess(benchmark::State& state) { info_bench(state, false); }
void BM_FileInfoOfOnePath_ThroughTheService(benchmark::State& state) { info_bench(state, true); }
BENCHMARK(BM_FileInfoOfOnePath_InProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileInfoOfOnePath_ThroughTheService)->Unit(benchmark::kMillisecond);

// Unlike an info, a round leaves its commit behind: after n timed rounds the repository has had n
// + 2 commits, one from the constructor and one from the untimed round. A timed round includes the
// write of the file and the closing flush.
void commit_bench(benchmark::State& state, bool served) {
  ServedTree t;
  if (t.refused()) return state.SkipWithError(t.refused()->c_str());
  ServedTree::use_service(served);
  if (!t.stage_and_commit()) return state.SkipWithError("the first commit");
  t.events = 0;
  for (auto _ : state)
    if (!t.stage_and_commit()) return state.SkipWithError("stage and commit");
  state.counters["events"] = benchmark::Counter(double(t.events), benchmark::Counter::kAvgIterations);
}

void BM_OneFileCommit_InProcess(benchmark::State& state) { commit_bench(state, false); }
void BM_OneFileCommit_ThroughTheService(benchmark::State& state) { commit_bench(state, true); }
BENCHMARK(BM_OneFileCommit_InProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFileCommit_ThroughTheService)->Unit(benchmark::kMillisecond);

// --- 10,000 file-info records on the wire ---------------------------------------------------

// Ids and hashes are random-looking, as real ones are: a byte column packs
// runs of equal bytes, which would flatter the column form.
template <class Bytes>
void scramble(Bytes& bytes, uint64_t& state) {
  for (auto& b : bytes) {
    // A linear congruential step modulo 2^64, for which the wrapping of unsigned overflow is
    // needed. state is a reference, so the next field goes on from here and gets different bytes.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is taken because the low bits of such a generator repeat after short periods:
    // the lowest bit merely alternates.
    b = uint8_t(state >> 56);
  }
}

std::vector<ev::VornFileInfoEventData> records() {
  std::vector<ev::VornFileInfoEventData> out;
  out.reserve(kRecords);
  // A fixed seed makes every call return the same records, so the wire sizes of the forms can be
  // compared and an encode benchmark matches its decode benchmark.
  uint64_t state = 42;
  for (int i = 0; i < kRecords; ++i) {
    ev::VornFileInfoEventData info;
    info.f0 = VornString::from_bytes("scene/assets/mesh_" + std::to_string(i) + ".blend");
    scramble(info.f1.bytes, state);
    scramble(info.f2.bytes, state);
    info.f3 = 1;
    info.f9 = uint16_t(i % 3);
    // The int arithmetic stays in range: the last record gives 4096 + 9,999 * 13 = 134,083.
    info.f10 = uint64_t(4096 + i * 13);
    info.f11 = uint64_t(1'700'000'000 + i);
    scramble(info.f12.bytes, state);
    info.f13 = uint64_t(i);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ev::VornEvent> events() {
  std::vector<ev::VornEvent> out;
  out.reserve(kRecords);
  for (auto& r : records()) out.push_back(ev::VornEvent::make<80>(std::move(r)));
  return out;
}

// All of f0 to f13 are carried over, also those records() does not set. Byte fields go in with
// pointer and length because random bytes may hold a zero, which would end a C string early.
void fill(quorrel::bench::FileInfo& p, const ev::VornFileInfoEventData& r) {
  p.set_path(std::string(r.f0.as_bytes()));
  p.set_id(reinterpret_cast<const char*>(r.f1.bytes.data()), r.f1.bytes.size());
  p.set_hash(reinterpret_cast<const char*>(r.f2.bytes.data()), r.f2.bytes.size());
  p.set_flag_a(r.f3);
  p.set_flag_b(r.f4);
  p.set_flag_c(r.f5);
  p.set_flag_d(r.f6);
  p.set_flag_e(r.f7);
  p.set_flag_f(r.f8);
  p.set_kind(r.f9);
  p.set_size(r.f10);
  p.set_time(r.f11);
  p.set_content_hash(reinterpret_cast<const char*>(r.f12.bytes.data()), r.f12.bytes.size());
  p.set_serial(r.f13);
}

// wire_bytes is the size of one pass over all the records; the iterations are multiplied in here.
// The counter of that name carries no flag, so it is shown undivided.
void rates(benchmark::State& state, size_t wire_bytes) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire_bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
  state.counters["wire_bytes"] = double(wire_bytes);
}

// One service message per event, as the service sends them.
void BM_FileInfo10000_ServiceMessages_Encode(benchmark::State& state) {
  const auto all = events();
  size_t bytes = 0;
  for (auto _ : state) {
    // Starts again for each iteration, so that rates() receives the bytes of one pass; a running
    // sum would be multiplied by the iteration count once more.
    bytes = 0;
    for (const auto& e : all) {
      auto payload = message::encode_event_reply(e);
      bytes += payload.size();
      benchmark::DoNotOptimize(payload);
    }
  }
  rates(state, bytes);
}
BENCHMARK(BM_FileInfo10000_ServiceMessages_Encode);

void BM_FileInfo10000_ServiceMessages_Decode(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> payloads;
  size_t bytes = 0;
  for (const auto& e : events()) {
    payloads.push_back(message::encode_event_reply(e));
    bytes += payloads.back().size();
  }
  for (auto _ : state) {
    for (const auto& p : payloads) {
      auto reply = message::decode_reply(p);
      if (!reply) return state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(reply);
    }
  }
  rates(state, bytes);
}
BENCHMARK(BM_FileInfo10000_ServiceMessages_Decode);

void BM_FileInfo10000_Protobuf_Messages_Encode(benchmark::State& state) {
  std::vector<quorrel::bench::FileInfo> all(kRecords);
  const auto rs = records();
  for (int i = 0; i < kRecords; ++i) fill(all[size_t(i)], rs[size_t(i)]);
  size_t bytes = 0;
  // One string serves all messages, so its buffer can be reused; the service messages above get a
  // new payload for each event.
  std::string out;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& m : all) {
      out.clear();
      m.SerializeToString(&out);
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  rates(state, bytes);
}
BENCHMARK(BM_FileInfo10000_Protobuf_Messages_Encode);

void BM_FileInfo10000_Protobuf_Messages_Decode(benchmark::State& state) {
  std::vector<std::string> wire;
  size_t bytes = 0;
  for (const auto& r : records()) {
    quorrel::bench::FileInfo m;
    fill(m, r);
    wire.push_back(m.SerializeAsString());
    bytes += wire.back().size();
  }
  // Reused for all the input: ParseFromString clears it first, so nothing of the record before
  // remains.
  quorrel::bench::FileInfo m;
  for (auto _ : state) {
    for (const auto& w : wire) {
      if (!m.ParseFromString(w)) return state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(m);
    }
  }
  rates(state, bytes);
}
BENCHMARK(BM_FileInfo10000_Protobuf_Messages_Decode);

// All 10,000 in one value: the column batch beside one repeated message.
void BM_FileInfo10000_ColumnBatch_Encode(benchmark::State& state) {
  const auto all = events();
  size_t bytes = 0;
  for (auto _ : state) {
    auto wire = vr::interface::encoding::encode_events(all);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire);
  }
  rates(state, bytes);
}
BENCHMARK(BM_FileInfo10000_ColumnBatch_Encode);

void BM_FileInfo10000_ColumnBatch_Decode(benchmark::State& state) {
  const auto wire = vr::interface::encoding::encode_events(events());
  for (auto _ : state) {
    auto back = vr::interface::encoding::decode_events(wire);
    if (!back) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  rates(state, wire.size());
}
BENCHMARK(BM_FileInfo10000_ColumnBatch_Decode);

void BM_FileInfo10000_Protobuf_Batch_Encode(benchmark::State& state) {
  quorrel::bench::FileInfoBatch batch;
  for (const auto& r : records()) fill(*batch.add_infos(), r);
  size_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    batch.SerializeToString(&out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  rates(state, bytes);
}
BENCHMARK(BM_FileInfo10000_Protobuf_Batch_Encode);

void BM_FileInfo10000_Protobuf_Batch_Decode(benchmark::State& state) {
  quorrel::bench::FileInfoBatch batch;
  for (const auto& r : records()) fill(*batch.add_infos(), r);
  const std::string wire = batch.SerializeAsString();
  for (auto _ : state) {
    // Made anew in each iteration, so building and destroying all 10,000 elements is part of the
    // measured time, as it is for `back` in the column form.
    quorrel::bench::FileInfoBatch back;
    if (!back.ParseFromString(wire)) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(back);
  }
  rates(state, wire.size());
}
BENCHMARK(BM_FileInfo10000_Protobuf_Batch_Decode);

}  // namespace
