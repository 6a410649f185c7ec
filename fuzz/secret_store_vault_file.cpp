// The vault file as found on disk: damaged, cut short or written by someone
// else. The first input byte chooses between the rest as the decrypted
// content (the serialised clients), and a vault written with a known key from
// clients the input names, then damaged and loaded. Content that reads writes
// back to bytes that read as the same clients; an undamaged file loads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_file.h"
#include "src/secret_store/vault.h"

namespace {

namespace vault = app_lib::secret_store::vault;

const vault::KeyProvider& key() {
  static const auto k = [] {
    std::vector<std::uint8_t> bytes(vault::KeyProvider::kKeyBytes, 0x5a);
    auto made = vault::KeyProvider::create(bytes);
    if (!made) std::abort();
    return *made;
  }();
  return *k;
}

vault::Bytes take(quorrel_fuzz::Input& in) {
  vault::Bytes out(in.byte() % 24);
  in.fill(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorrel_fuzz::Input in(data, size);
  if ((in.byte() & 1) == 0) {
    auto clients = vault::deserialize(in.rest());
    if (!clients) return 0;
    auto again = vault::deserialize(vault::serialize(*clients));
    if (!again || *again != *clients) std::abort();
    return 0;
  }
  vault::Clients clients;
  const int count = in.byte() % 4;
  for (int c = 0; c < count; ++c) {
    auto name = take(in);
    auto& store = clients[std::string(name.begin(), name.end())];
    const int entries = in.byte() % 5;
    for (int e = 0; e < entries; ++e) store[take(in)] = take(in);
  }
  const auto file = quorrel_fuzz::scratch_folder() / "vault";
  vault::Vault writer;
  if (!writer.commit(file, key(), clients)) std::abort();
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream f(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  const bool damaged = quorrel_fuzz::damage(in, bytes);
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string wanted = clients.empty() ? std::string("none") : clients.begin()->first;
  vault::Vault reader;
  auto loaded = reader.load_client(file, wanted, key());
  if (!damaged && !clients.empty()) {
    if (!loaded || reader.clients() != clients) std::abort();
  }
  return 0;
}
