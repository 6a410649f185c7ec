// The price of the strict decoder of the revision server's answers: the
// descriptor walk plus protobuf's parse, beside protobuf's parse alone, for a
// large storage answer and for a long branch listing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorn-proto/gen/vorn/revision/v1/revision.pb.h"
#include "vorn-proto/gen/vorn/storage/v1/storage.pb.h"
#include "vorn-proto/src/strict.h"
#include "vorn-revision/src/interface/encoding.h"

namespace {

std::string get_response_256k() {
  vorn::storage::v1::GetResponse answer;
  answer.mutable_address()->set_hash(std::string(32, '\x11'));
  answer.mutable_address()->set_context(std::string(16, '\x22'));
  answer.mutable_fragment()->set_flags(8);
  answer.mutable_fragment()->set_size_payload(256 * 1024);
  answer.mutable_fragment()->set_size_content(1 << 20);
  answer.set_payload(std::string(256 * 1024, '\x5a'));
  return answer.SerializeAsString();
}

std::vector<std::string> branch_list_responses(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    vorn::revision::v1::BranchListResponse answer;
    auto* branch = answer.mutable_branch();
    branch->set_id(std::string(16, char(i)));
    branch->set_name("feature/branch-" + std::to_string(i));
    branch->set_creator("someone@example.com");
    branch->set_category("feature");
    branch->set_created(1'700'000'000'000 + i);
    branch->set_latest(std::string(32, '\x33'));
    branch->set_metadata(std::string(32, '\x44'));
    for (int k = 0; k < 3; ++k) {
      auto* point = branch->add_stack();
      point->set_branch_id(std::string(16, char(k)));
      point->set_revision_signature(std::string(32, char(k + 1)));
    }
    out.push_back(answer.SerializeAsString());
  }
  return out;
}

std::span<const uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

void BM_GetResponse256k_Plain(benchmark::State& state) {
  const std::string bytes = get_response_256k();
  for (auto _ : state) {
    vorn::storage::v1::GetResponse answer;
    if (!answer.ParseFromArray(bytes.data(), int(bytes.size()))) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_GetResponse256k_Plain);

void BM_GetResponse256k_Strict(benchmark::State& state) {
  const std::string bytes = get_response_256k();
  for (auto _ : state) {
    auto answer = vorn_proto::strict::decode<vorn::storage::v1::GetResponse>(span_of(bytes));
    if (!answer) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_GetResponse256k_Strict);

void BM_BranchList1000_Plain(benchmark::State& state) {
  const auto answers = branch_list_responses(1000);
  for (auto _ : state) {
    for (const auto& bytes : answers) {
      vorn::revision::v1::BranchListResponse answer;
      if (!answer.ParseFromArray(bytes.data(), int(bytes.size()))) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(answer);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_BranchList1000_Plain);

void BM_BranchList1000_Strict(benchmark::State& state) {
  const auto answers = branch_list_responses(1000);
  for (auto _ : state) {
    for (const auto& bytes : answers) {
      auto answer = vorn_proto::strict::decode<vorn::revision::v1::BranchListResponse>(span_of(bytes));
      if (!answer) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(answer);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_BranchList1000_Strict);

// 10,000 events of a command's usual mix (log lines, texts, counters) in the
// service wire form.
std::vector<vorn_revision::event::VornEvent> event_mix() {
  namespace ev = vorn_revision::event;
  std::vector<ev::VornEvent> out;
  for (int i = 0; i < 10'000; ++i) {
    switch (i % 3) {
      case 0:
        out.push_back(ev::VornEvent::make<ev::VornEventIndex::Log>(ev::VornLogEventData{
            .level = ev::VornLogLevel::Info,
            .timestamp = uint64_t(1'700'000'000'000 + i),
            .target =
                vorn_revision::interface::VornString::from_bytes(std::string_view("vorn_revision::branch::merge")),
            .message = vorn_revision::interface::VornString::from_bytes("merged file " + std::to_string(i))}));
        break;
      case 1:
        out.push_back(ev::VornEvent::make<6>(
            ev::VornEvent6Data{vorn_revision::interface::VornString::from_bytes("path/" + std::to_string(i))}));
        break;
      default: out.push_back(ev::VornEvent::make<0>(ev::VornEvent0Data{.f0 = uint32_t(i)})); break;
    }
  }
  return out;
}

void BM_Events10000_Encode(benchmark::State& state) {
  const auto events = event_mix();
  for (auto _ : state) {
    auto wire = vorn_revision::interface::encoding::encode_events(events);
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10'000);
}
BENCHMARK(BM_Events10000_Encode);

void BM_Events10000_Decode(benchmark::State& state) {
  const auto wire = vorn_revision::interface::encoding::encode_events(event_mix());
  for (auto _ : state) {
    auto events = vorn_revision::interface::encoding::decode_events(wire);
    if (!events) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10'000);
}
BENCHMARK(BM_Events10000_Decode);

// 10,000 file-info events (a path, its context and address, flags, sizes) as
// one batch of the column serialization, in bytes per second.
std::vector<vorn_revision::event::VornEvent> file_infos() {
  namespace ev = vorn_revision::event;
  std::vector<ev::VornEvent> out;
  for (int i = 0; i < 10'000; ++i) {
    ev::VornFileInfoEventData info;
    info.f0 = vorn_revision::interface::VornString::from_bytes("scene/assets/mesh_" + std::to_string(i) + ".blend");
    info.f1.bytes.fill(uint8_t(i));
    info.f2.bytes.fill(uint8_t(i * 7));
    info.f3 = 1;
    info.f9 = uint16_t(i % 3);
    info.f10 = uint64_t(4096 + i * 13);
    info.f11 = uint64_t(1'700'000'000 + i);
    info.f12.bytes.fill(uint8_t(i * 3));
    info.f13 = uint64_t(i);
    out.push_back(ev::VornEvent::make<80>(std::move(info)));
  }
  return out;
}

void BM_FileInfo10000_Encode(benchmark::State& state) {
  const auto events = file_infos();
  size_t bytes = 0;
  for (auto _ : state) {
    auto wire = vorn_revision::interface::encoding::encode_events(events);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_FileInfo10000_Encode);

void BM_FileInfo10000_Decode(benchmark::State& state) {
  const auto wire = vorn_revision::interface::encoding::encode_events(file_infos());
  for (auto _ : state) {
    auto events = vorn_revision::interface::encoding::decode_events(wire);
    if (!events) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_FileInfo10000_Decode);

}  // namespace
