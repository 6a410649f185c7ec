/*
 * Splits content into chunks, either of a fixed size or at places chosen by a rolling hash over
 * the bytes. One function finds a single content-defined cut; cutting in memory, cutting a file in
 * parallel stretches and streaming a file's chunks all go through it. They agree on the cuts
 * because each call sees a maximum chunk of bytes or the rest of the content. The file paths keep
 * uncut bytes in front of the next window and take a memory permit before they allocate buffers. A
 * cut list gives ends and hashes; the streaming chunker copies out the bytes.
 */
#include "vorn-storage/src/chunker.h"

#include <algorithm>
#include <cstring>

#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/concurrency.h"
#include "vorn-storage/src/hash.h"

namespace vorn_storage::chunker {

namespace {

// Checked against the MD5 rule by the chunker's tests.
constexpr std::array<uint64_t, 256> GEAR = {
    0x3b5d3c7d207e37dc, 0x784d68ba91123086, 0xcd52880f882e7298, 0xeacf8e4e19fdcca7, 0xc31f385dfbd1632b,
    0x1d5f27001e25abe6, 0x83130bde3c9ad991, 0xc4b225676e9b7649, 0xaa329b29e08eb499, 0xb67fcbd21e577d58,
    0x0027baaada2acf6b, 0xe3ef2d5ac73c2226, 0x0890f24d6ed312b7, 0xa809e036851d7c7e, 0xf0a6fe5e0013d81b,
    0x1d026304452cec14, 0x03864632648e248f, 0xcdaacf3dcd92b9b4, 0xf5e012e63c187856, 0x8862f9d3821c00b6,
    0xa82f7338750f6f8a, 0x1e583dc6c1cb0b6f, 0x7a3145b69743a7f1, 0xabb20fee404807eb, 0xb14b3cfe07b83a5d,
    0xb9dc27898adb9a0f, 0x3703f5e91baa62be, 0xcf0bb866815f7d98, 0x3d9867c41ea9dcd3, 0x1be1fa65442bf22c,
    0x14300da4c55631d9, 0xe698e9cbc6545c99, 0x4763107ec64e92a5, 0xc65821fc65696a24, 0x76196c064822f0b7,
    0x485be841f3525e01, 0xf652bc9c85974ff5, 0xcad8352face9e3e9, 0x2a6ed1dceb35e98e, 0xc6f483badc11680f,
    0x3cfd8c17e9cf12f1, 0x89b83c5e2ea56471, 0xae665cfd24e392a9, 0xec33c4e504cb8915, 0x3fb9b15fc9fe7451,
    0xd7fd1fd1945f2195, 0x31ade0853443efd8, 0x255efc9863e1e2d2, 0x10eab6008d5642cf, 0x46f04863257ac804,
    0xa52dc42a789a27d3, 0xdaaadf9ce77af565, 0x6b479cd53d87febb, 0x6309e2d3f93db72f, 0xc5738ffbaa1ff9d6,
    0x6bd57f3f25af7968, 0x67605486d90d0a4a, 0xe14d0b9663bfbdae, 0xb7bbd8d816eb0414, 0xdef8a4f16b35a116,
    0xe7932d85aaaffed6, 0x08161cbae90cfd48, 0x855507beb294f08b, 0x91234ea6ffd399b2, 0xad70cf4b2435f302,
    0xd289a97565bc2d27, 0x8e558437ffca99de, 0x96d2704b7115c040, 0x0889bbcdfc660e41, 0x5e0d4e67dc92128d,
    0x72a9f8917063ed97, 0x438b69d409e016e3, 0xdf4fed8a5d8a4397, 0x00f41dcf41d403f7, 0x4814eb038e52603f,
    0x9dafbacc58e2d651, 0xfe2f458e4be170af, 0x4457ec414df6a940, 0x06e62f1451123314, 0xbd1014d173ba92cc,
    0xdef318e25ed57760, 0x9fea0de9dfca8525, 0x459de1e76c20624b, 0xaeec189617e2d666, 0x126a2c06ab5a83cb,
    0xb1321532360f6132, 0x65421503dbb40123, 0x2d67c287ea089ab3, 0x6c93bff5a56bd6b6, 0x4ffb2036cab6d98d,
    0xce7b785b1be7ad4f, 0xedb42ef6189fd163, 0xdc905288703988f6, 0x365f9c1d2c691884, 0xc640583680d99bfe,
    0x3cd4624c07593ec6, 0x7f1ea8d85d7c5805, 0x014842d480b57149, 0x0b649bcb5a828688, 0xbcd5708ed79b18f0,
    0xe987c862fbd2f2f0, 0x982731671f0cd82c, 0xbaf13e8b16d8c063, 0x8ea3109cbd951bba, 0xd141045bfb385cad,
    0x2acbc1a0af1f7d30, 0xe6444d89df03bfdf, 0xa18cc771b8188ff9, 0x9834429db01c39bb, 0x214add07fe086a1f,
    0x8f07c19b1f6b3ff9, 0x56a297b1bf4ffe55, 0x94d558e493c54fc7, 0x40bfc24c764552cb, 0x931a706f8a8520cb,
    0x32229d322935bd52, 0x2560d0f5dc4fefaf, 0x9dbcc48355969bb6, 0x0fd81c3985c0b56a, 0xe03817e1560f2bda,
    0xc1bb4f81d892b2d5, 0xb0c4864f4e28d2d7, 0x3ecc49f9d9d6c263, 0x51307e99b52ba65e, 0x8af2b688da84a752,
    0xf5d72523b91b20b6, 0x6d95ff1ff4634806, 0x562f21555458339a, 0xc0ce47f889336346, 0x487823e5089b40d8,
    0xe4727c7ebc6d9592, 0x5a8f7277e94970ba, 0xfca2f406b1c8bb50, 0x5b1f8a95f1791070, 0xd304af9fc9028605,
    0x5440ab7fc930e748, 0x312d25fbca2ab5a1, 0x10f4a4b234a4d575, 0x90301d55047e7473, 0x3b6372886c61591e,
    0x293402b77c444e06, 0x451f34a4d3e97dd7, 0x3158d814d81bc57b, 0x034942425b9bda69, 0xe2032ff9e532d9bb,
    0x62ae066b8b2179e5, 0x9545e10c2f8d71d8, 0x7ff7483eb2d23fc0, 0x00945fcebdc98d86, 0x8764bbbe99b26ca2,
    0x1b1ec62284c0bfc3, 0x58e0fcc4f0aa362b, 0x5f4abefa878d458d, 0xfd74ac2f9607c519, 0xa4e3fb37df8cbfa9,
    0xbf697e43cac574e5, 0x86f14a3f68f4cd53, 0x24a23d076f1ce522, 0xe725cd8048868cc8, 0xbf3c729eb2464362,
    0xd8f6cd57b3cc1ed8, 0x6329e52425541577, 0x62aa688ad5ae1ac0, 0x0a242566269bf845, 0x168b1a4753aca74b,
    0xf789afefff2e7e3c, 0x6c3362093b6fccdb, 0x4ce8f50bd28c09b2, 0x006a2db95ae8aa93, 0x975b0d623c3d1a8c,
    0x18605d3935338c5b, 0x5bb6f6136cad3c71, 0x0f53a20701f8d8a6, 0xab8c5ad2e7e93c67, 0x40b5ac5127acaa29,
    0x8c7bf63c2075895f, 0x78bd9f7e014a805c, 0xb2c9e9f4f9c8c032, 0xefd6049827eb91f3, 0x2be459f482c16fbd,
    0xd92ce0c5745aaa8c, 0x0aaa8fb298d965b9, 0x2b37f92c6c803b15, 0x8c54a5e94e0f0e78, 0x95f9b6e90c0a3032,
    0xe7939faa436c7874, 0xd16bfe8f6a8a40c9, 0x44982b86263fd2fa, 0xe285fb39f984e583, 0x779a8df72d7619d3,
    0xf2d79a8de8d5dd1e, 0xd1037354d66684e2, 0x004c82a4e668a8e5, 0x31d40a7668b044e6, 0xd70578538bd02c11,
    0xdb45431078c5f482, 0x977121bb7f6a51ad, 0x73d5ccbd34eff8dd, 0xe437a07d356e17cd, 0x47b2782043c95627,
    0x9fb251413e41d49a, 0xccd70b60652513d3, 0x1c95b31e8a1b49b2, 0xcae73dfd1bcb4c1b, 0x34d98331b1f5b70f,
    0x784e39f22338d92f, 0x18613d4a064df420, 0xf1d8dae25f0bcebe, 0x33f77c15ae855efc, 0x3c88b3b912eb109c,
    0x956a2ec96bafeea5, 0x1aa005b5e0ad0e87, 0x5500d70527c4bb8e, 0xe36c57196421cc44, 0x13c4d286cc36ee39,
    0x5654a23d818b2a81, 0x77b1dc13d161abdc, 0x734f44de5f8d5eb5, 0x60717e174a6c89a2, 0xd47d9649266a211e,
    0x5b13a4322bb69e90, 0xf7669609f8b5fc3c, 0x21e6ac55bedcdac9, 0x9b56b62b61166dea, 0xf48f66b939797e9c,
    0x35f332f9c0e6ae9a, 0xcc733f6a9a878db0, 0x3da161e41cc108c2, 0xb7d74ae535914d51, 0x4d493b0b11d36469,
    0xce264d1dfba9741a, 0xa9d1f2dc7436dc06, 0x70738016604c2a27, 0x231d36e96e93f3d5, 0x7666881197838d19,
    0x4a2a83090aaad40c, 0xf1e761591668b35d, 0x7363236497f730a7, 0x301080e37379dd4d, 0x502dea2971827042,
    0xc2c5eb858f32625f, 0x786afb9edfafbdff, 0xdaee0d868490b2a4, 0x617366b3268609f6, 0xae0e35a0fe46173e,
    0xd1a07de93e824f11, 0x079b8b115ea4cca8, 0x93a99274558faebb, 0xfb1e6e22e08a03b3, 0xea635fdba3698dd0,
    0xcf53659328503a5c, 0xcde3b31e6fd5d780, 0x8e3e4221d3614413, 0xef14d0d86bf1a22c, 0xe1d830d3f16c5ddb,
    0xaabd2b2a451504e1,
};

constexpr std::array<uint64_t, 256> shifted_gear() {
  std::array<uint64_t, 256> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = GEAR[i] << 1;
  return out;
}
constexpr std::array<uint64_t, 256> GEAR_LS = shifted_gear();
// After the first byte of a pair the hash stands one bit further left than a byte-by-byte hash
// would, so the masks move with it. This picks the same cuts only if bit 63 of both masks is
// clear, since the shift drops that bit.
constexpr uint64_t MASK_S_LS = MASK_S << 1;
constexpr uint64_t MASK_L_LS = MASK_L << 1;

// Takes the handle and the window by value, so a spawned read owns what it works on even after the
// caller has moved on.
boost::asio::awaitable<FileChunker::ReadOutcome> read_window_task(ContentHandle handle, WindowRead window) {
  auto op = handle.read_window(std::move(window));
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

}  // namespace

const std::array<uint64_t, 256>& gear_table() noexcept { return GEAR; }

// Returns the length of the chunk at the start of `data`. The hash begins at zero for each chunk
// and no more than a maximum chunk is looked at, so the result depends only on the bytes from the
// chunk's start on. `content_defined_ends` relies on this to join lists that were cut apart.
size_t content_defined_cut(std::span<const uint8_t> data) noexcept {
  size_t remaining = data.size();
  // Too short to cut, so it all becomes one chunk; empty data gives 0, and a caller that loops
  // must stop before that.
  if (remaining <= MIN_CHUNK_SIZE) return remaining;
  size_t center = AVG_CHUNK_SIZE;
  if (remaining > MAX_CHUNK_SIZE) {
    remaining = MAX_CHUNK_SIZE;
  } else if (remaining < center) {
    center = remaining;
  }
  const uint8_t* p = data.data();
  uint64_t hash = 0;
  // Bytes below the minimum size are not hashed at all, so a cut cannot fall among them.
  size_t index = MIN_CHUNK_SIZE / 2;
  // Two bytes per step: the first through the shifted table and mask.
  for (; index < center / 2; ++index) {
    const size_t a = index * 2;
    // Two single steps, h = (h << 1) + GEAR[x], folded into one shift: the first byte's value is
    // doubled here because the second step would have doubled it. The chunk ends before the byte
    // that matched, so a hit on byte a gives length a.
    hash = (hash << 2) + GEAR_LS[p[a]];
    if ((hash & MASK_S_LS) == 0) return a;
    hash += GEAR[p[a + 1]];
    if ((hash & MASK_S) == 0) return a + 1;
  }
  // Past the average size the other mask decides. With an odd length the last byte has no partner
  // and is not tested; it falls into the chunk through the final return.
  for (; index < remaining / 2; ++index) {
    const size_t a = index * 2;
    hash = (hash << 2) + GEAR_LS[p[a]];
    if ((hash & MASK_L_LS) == 0) return a;
    hash += GEAR[p[a + 1]];
    if ((hash & MASK_L) == 0) return a + 1;
  }
  return remaining;
}

namespace {

// Cuts a file one chunk after another from a given position, reading it a
// window at a time. Each read lands behind room for a maximum chunk, where
// the bytes of the window before that are not cut yet go (a cut needs fewer
// than a maximum chunk ahead of it to run short). Cutting straight on, it
// can read the next window into a second buffer while it cuts this one: the
// cutting and hashing then need not wait for the reads between windows.
class SerialCutter {
 public:
  enum class ReadAhead : bool { no, yes };

  // Raising the window to two maximum chunks leaves, behind the room for the tail, at least one
  // maximum chunk per read, so a single `fill` is enough for the next cut. The handle is kept by
  // reference and must outlive the cutter.
  SerialCutter(const ContentHandle& handle, uint64_t size, size_t window, ReadAhead read_ahead)
      : handle_(handle), size_(size), window_(std::max(window, 2 * MAX_CHUNK_SIZE)), read_ahead_(read_ahead) {}
  SerialCutter(const SerialCutter&) = delete;
  SerialCutter& operator=(const SerialCutter&) = delete;

  // The memory the cutter's buffers take.
  static size_t budget(size_t window, ReadAhead read_ahead) noexcept {
    return std::max(window, 2 * MAX_CHUNK_SIZE) * (read_ahead == ReadAhead::yes ? 2 : 1);
  }

  void seek(uint64_t position) noexcept { position_ = position; }
  uint64_t position() const noexcept { return position_; }
  // No window that starts at or past `at` is read ahead.
  void stop_reading_ahead_at(uint64_t at) noexcept { read_ahead_until_ = at; }
  // Waits for a window still being read ahead: its buffer is the cutter's
  // memory permit's until it lands.
  boost::asio::awaitable<void> settle() {
    if (!ahead_) co_return;
    // The outcome is dropped, an error too, because no cut waits for these bytes.
    auto joining = ahead_->task.join();
    (void)co_await std::move(joining);
    ahead_.reset();
  }

  // The chunk that starts at the position, which moves to its end.
  boost::asio::awaitable<std::expected<Cut, IoError>> next() {
    // The position must be below the file size: at the end the cut would have length 0 and a loop
    // would not advance.
    const size_t ahead = static_cast<size_t>(std::min<uint64_t>(size_ - position_, MAX_CHUNK_SIZE));
    // After a seek outside the held bytes nothing of them can be reused, so the window restarts
    // empty at the new position; a position inside them, or right at their end, keeps them.
    if (position_ < held_at_ || position_ > held_at_ + held_) {
      held_at_ = position_;
      held_ = 0;
    }
    if (position_ + ahead > held_at_ + held_) {
      auto filling = fill();
      if (auto filled = co_await std::move(filling); !filled) co_return std::unexpected(std::move(filled).error());
    }
    const uint8_t* at = current_.data() + start_ + (position_ - held_at_);
    // `ahead` is a whole maximum chunk or the rest of the file, so the cut is the one the entire
    // file would give here.
    const size_t length = content_defined_cut(std::span<const uint8_t>(at, ahead));
    position_ += length;
    co_return Cut{position_, hash::hash_slice(std::span<const uint8_t>(at, length))};
  }

 private:
  struct InFlight {
    platform::async::JoinHandle<FileChunker::ReadOutcome> task;
    uint64_t at = 0;
  };

  size_t read_length(uint64_t from) const noexcept {
    return static_cast<size_t>(std::min<uint64_t>(size_ - from, window_ - MAX_CHUNK_SIZE));
  }

  BytesMut fresh_buffer() const {
    BytesMut buffer = BytesMut::with_capacity(window_);
    buffer.set_len(window_);
    return buffer;
  }

  InFlight start_read(BytesMut buffer, uint64_t from) const {
    WindowRead window{std::move(buffer), MAX_CHUNK_SIZE, read_length(from), from};
    auto task = vorn_base::runtime::spawned_task(read_window_task(handle_, std::move(window)));
    return InFlight{vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable()), from};
  }

  // Unpacks two layers of failure: the task that did not finish, and the read that did but failed.
  // On success the filled buffer comes back to the caller.
  static boost::asio::awaitable<std::expected<BytesMut, IoError>> land(InFlight read) {
    auto joining = read.task.join();
    auto joined = co_await std::move(joining);
    if (!joined) co_return std::unexpected(IoError::other("a chunk cutting read ended early"));
    if (!*joined) co_return std::unexpected(std::move(*joined).error());
    co_return std::move((*joined)->buffer);
  }

  // The bytes from the position to the end of those held, then a window
  // more from the file.
  boost::asio::awaitable<std::expected<void, IoError>> fill() {
    // If 100 bytes are held from offset 0 and the position is 90, the read starts at 100 and the
    // tail is 10. `next` calls this only when less than `ahead` is held, so the tail is shorter
    // than a maximum chunk and fits the room in front.
    const uint64_t from = held_at_ + held_;
    const size_t tail = static_cast<size_t>(from - position_);
    const size_t length = read_length(from);
    std::expected<BytesMut, IoError> read;
    if (read_ahead_ == ReadAhead::no) {
      if (current_.size() == 0) current_ = fresh_buffer();
      // The tail has to move before the buffer is given to the read, and within one buffer the
      // ranges may overlap, hence memmove.
      if (tail != 0)
        std::memmove(current_.data() + MAX_CHUNK_SIZE - tail, current_.data() + start_ + (position_ - held_at_), tail);
      auto reading = handle_.read_window(WindowRead{std::move(current_), MAX_CHUNK_SIZE, length, from});
      auto landed = co_await std::move(reading);
      if (landed)
        read = std::move(landed->buffer);
      else
        read = std::unexpected(std::move(landed).error());
    } else {
      if (ahead_ && ahead_->at != from) {
        // Read ahead of a cut that went elsewhere.
        auto landing = land(std::move(*ahead_));
        ahead_.reset();
        // Waiting for the unwanted read recovers its buffer, which keeps the cutter at the two
        // buffers its budget covers; a failure of that read does not matter here.
        if (auto stale = co_await std::move(landing)) spare_ = std::move(*stale);
      }
      if (!ahead_) ahead_ = start_read(spare_.size() != 0 ? std::move(spare_) : fresh_buffer(), from);
      auto landing = land(std::move(*ahead_));
      ahead_.reset();
      read = co_await std::move(landing);
      // The tail stays in the old buffer until the new window has landed; only after this copy may
      // the old one become the spare.
      if (read && tail != 0)
        std::memcpy(read->data() + MAX_CHUNK_SIZE - tail, current_.data() + start_ + (position_ - held_at_), tail);
      if (read) spare_ = std::exchange(current_, BytesMut());
    }
    if (!read) co_return std::unexpected(std::move(read).error());
    current_ = std::move(*read);
    start_ = MAX_CHUNK_SIZE - tail;
    held_at_ = position_;
    held_ = tail + length;
    const uint64_t next = held_at_ + held_;
    if (read_ahead_ == ReadAhead::yes && next < size_ && next < read_ahead_until_)
      ahead_ = start_read(spare_.size() != 0 ? std::move(spare_) : fresh_buffer(), next);
    co_return std::expected<void, IoError>();
  }

  const ContentHandle& handle_;
  uint64_t size_;
  size_t window_;
  ReadAhead read_ahead_;
  uint64_t read_ahead_until_ = UINT64_MAX;
  BytesMut current_;
  BytesMut spare_;
  std::optional<InFlight> ahead_;
  size_t start_ = MAX_CHUNK_SIZE;  // where the held bytes begin in the buffer
  // File offset of the first held byte; `held_` counts the bytes from there, tail and window
  // together.
  uint64_t held_at_ = 0;
  size_t held_ = 0;
  uint64_t position_ = 0;
};

// The cuts from `from` on, up to the first one at or past `until`.
boost::asio::awaitable<std::expected<std::vector<Cut>, IoError>> stretch_ends(ContentHandle handle, uint64_t size,
                                                                              uint64_t from, uint64_t until,
                                                                              size_t window) {
  auto reserving =
      concurrency::acquire_fragment_memory_permit(SerialCutter::budget(window, SerialCutter::ReadAhead::yes));
  const std::optional<platform::async::Permit> permit = co_await std::move(reserving);
  SerialCutter cutter(handle, size, window, SerialCutter::ReadAhead::yes);
  // The stretch's last chunk starts before `until`.
  cutter.stop_reading_ahead_at(until + MAX_CHUNK_SIZE);
  cutter.seek(from);
  std::vector<Cut> cuts;
  cuts.reserve(static_cast<size_t>((until - from) / AVG_CHUNK_SIZE + 2));
  // Kept instead of returned at once, so that `settle` still runs before the permit is released.
  std::optional<IoError> failed;
  // With `until` at 100 and ends at 40, 95 and 130, all three are kept: the last chunk starts
  // before 100 and reaches into the next stretch.
  while (cutter.position() < until && cutter.position() < size) {
    auto cutting = cutter.next();
    auto cut = co_await std::move(cutting);
    if (!cut) {
      failed = std::move(cut).error();
      break;
    }
    cuts.push_back(*cut);
  }
  auto settling = cutter.settle();
  co_await std::move(settling);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return cuts;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<Cut>, IoError>> content_defined_ends(ContentHandle handle,
                                                                                      uint64_t size, size_t segments,
                                                                                      size_t window) {
  if (size == 0) co_return std::vector<Cut>{};
  // Each stretch spans at least one maximum chunk unless there is just one; the inner max keeps
  // clamp's upper bound from falling below 1 for a small file.
  segments = static_cast<size_t>(std::clamp<uint64_t>(segments, 1, std::max<uint64_t>(1, size / MAX_CHUNK_SIZE)));
  std::vector<uint64_t> starts;
  for (size_t k = 0; k <= segments; ++k) starts.push_back(size / segments * k);
  // Division rounds down, so the last bound is set by hand: in small numbers, 10 in 3 parts would
  // give 0, 3, 6, 9 and leave a byte out.
  starts.back() = size;
  std::vector<platform::async::JoinHandle<std::expected<std::vector<Cut>, IoError>>> stretches;
  for (size_t k = 0; k < segments; ++k) {
    auto task = vorn_base::runtime::spawned_task(stretch_ends(handle, size, starts[k], starts[k + 1], window));
    stretches.push_back(vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable()));
  }
  std::vector<std::vector<Cut>> lists;
  std::optional<IoError> failure;
  // Goes on after a failure so that no stretch is left running; an empty list keeps the indexes
  // aligned, and the first failure is the one returned.
  for (auto& stretch : stretches) {
    auto joined = co_await stretch.join();
    if (!joined) {
      if (!failure) failure = IoError::other("a chunk cutting task ended early");
      lists.emplace_back();
    } else if (!*joined) {
      if (!failure) failure = std::move(*joined).error();
      lists.emplace_back();
    } else {
      lists.push_back(std::move(**joined));
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  // The first stretch began at offset 0, a real chunk start, so its cuts stand. The others began
  // at guessed offsets.
  std::vector<Cut> cuts = std::move(lists[0]);
  // Asked for after the stretches have been joined, so it is not held while they wait for permits
  // of their own.
  auto reserving =
      concurrency::acquire_fragment_memory_permit(SerialCutter::budget(window, SerialCutter::ReadAhead::no));
  const std::optional<platform::async::Permit> permit = co_await std::move(reserving);
  SerialCutter cutter(handle, size, window, SerialCutter::ReadAhead::no);
  const auto ends_before = [](const Cut& cut, uint64_t at) { return cut.end < at; };
  for (size_t k = 1; k < segments && (cuts.empty() || cuts.back().end < size); ++k) {
    const std::vector<Cut>& guess = lists[k];
    // The cuts so far reach into this stretch; they go on one by one until
    // they meet one of its cuts, or pass its last. A cut met has the same
    // chunk start and end as the guess's next one, so the same bytes.
    for (;;) {
      const uint64_t reached = cuts.back().end;
      // With cuts ending at 130 and a guess of 118, 130, 171, the lists meet at 130 and only 171
      // is added. A cut exactly on the stretch's start is not in the guess; one more cut from
      // there meets its first entry.
      auto met = std::lower_bound(guess.begin(), guess.end(), reached, ends_before);
      if (met != guess.end() && met->end == reached) {
        cuts.insert(cuts.end(), met + 1, guess.end());
        break;
      }
      // The stretch was passed without a meeting, or the file's end is reached; its guesses are
      // dropped.
      if (guess.empty() || reached >= guess.back().end || reached >= size) break;
      cutter.seek(reached);
      auto cutting = cutter.next();
      auto cut = co_await std::move(cutting);
      if (!cut) co_return std::unexpected(std::move(cut).error());
      cuts.push_back(*cut);
    }
  }
  // A last stretch passed by the cuts before it leaves nothing to cut; one
  // that ended short of the file (it cannot) would be cut here.
  cutter.seek(cuts.empty() ? 0 : cuts.back().end);
  while (cutter.position() < size) {
    auto cutting = cutter.next();
    auto cut = co_await std::move(cutting);
    if (!cut) co_return std::unexpected(std::move(cut).error());
    cuts.push_back(*cut);
  }
  co_return cuts;
}

// A size of 0 becomes 1, as the loops over fixed chunks would not advance otherwise.
ChunkingMode ChunkingMode::fixed_size(uint64_t size) noexcept {
  return {true, static_cast<size_t>(std::clamp<uint64_t>(size, 1, MAX_CHUNK_SIZE))};
}

// Pairs are half-open offsets in order and without gaps: 10 bytes at a fixed size of 4 give (0,
// 4), (4, 8) and (8, 10). Empty content gives none.
std::vector<std::pair<uint64_t, uint64_t>> boundaries(std::span<const uint8_t> content, ChunkingMode mode) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const uint64_t length = content.size();
  if (mode.fixed) {
    out.reserve(length / mode.size + 1);
    for (uint64_t start = 0; start < length; start += mode.size) {
      out.emplace_back(start, std::min<uint64_t>(length, start + mode.size));
    }
    return out;
  }
  out.reserve(length / AVG_CHUNK_SIZE + 1);
  uint64_t start = 0;
  while (start < length) {
    const size_t len = content_defined_cut(content.subspan(start));
    out.emplace_back(start, start + len);
    start += len;
  }
  return out;
}

// --- FileChunker -------------------------------------------------------------------

boost::asio::awaitable<FileChunker> FileChunker::content_defined(ContentHandle handle, uint64_t size) {
  auto op = open(std::move(handle), ChunkingMode::content_defined(), size);
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

boost::asio::awaitable<FileChunker> FileChunker::fixed_size(ContentHandle handle, uint64_t chunk_size, uint64_t size) {
  auto op = open(std::move(handle), ChunkingMode::fixed_size(chunk_size), size);
  auto op_done = co_await std::move(op);
  co_return std::move(op_done);
}

boost::asio::awaitable<FileChunker> FileChunker::open(ContentHandle handle, ChunkingMode mode, uint64_t size) {
  const bool single = size <= WINDOW_SIZE;
  const size_t window = static_cast<size_t>(std::min<uint64_t>(size, WINDOW_SIZE));
  // A file that fits one window needs one buffer and no room for a tail. The budget covers the
  // buffers and up to one maximum chunk more, the most that `next_chunk` copies out at a time.
  const uint64_t budget = single ? size + std::min<uint64_t>(size, MAX_CHUNK_SIZE) : 2 * WINDOW_SIZE + MAX_CHUNK_SIZE;
  auto wait = concurrency::acquire_fragment_memory_permit(budget);
  std::optional<platform::async::Permit> permit = co_await std::move(wait);
  FileChunker chunker(std::move(handle), mode, size);
  chunker.permit_ = std::move(permit);
  chunker.read_offset_ = single ? 0 : MAX_CHUNK_SIZE;
  chunker.current_ = BytesMut::with_capacity(window);
  chunker.current_.set_len(window);
  if (!single) {
    chunker.spare_ = BytesMut::with_capacity(window);
    chunker.spare_->set_len(window);
  }
  chunker.region_start_ = chunker.read_offset_;
  chunker.eof_ = size == 0;
  co_return chunker;
}

// `position_` moves only when the read has landed, so two reads in flight would fetch the same
// bytes; `issue_read` refuses a second.
FileChunker::InFlight FileChunker::start_read(BytesMut buffer) {
  const uint64_t left = position_ < size_ ? size_ - position_ : 0;
  const size_t length = static_cast<size_t>(std::min<uint64_t>(left, buffer.size() - read_offset_));
  WindowRead window{std::move(buffer), read_offset_, length, position_};
  auto task = vorn_base::runtime::spawned_task(read_window_task(handle_, std::move(window)));
  return InFlight{vorn_base::runtime::runtime().spawn(std::move(task).into_awaitable()), length};
}

FileChunker::InFlight FileChunker::take_read() {
  if (in_flight_) {
    InFlight out = std::move(*in_flight_);
    in_flight_.reset();
    return out;
  }
  if (spare_) {
    BytesMut buffer = std::move(*spare_);
    spare_.reset();
    return start_read(std::move(buffer));
  }
  // Reached only with a single window, whose one read happens before any bytes are held in
  // `current_`.
  return start_read(std::exchange(current_, BytesMut()));
}

void FileChunker::issue_read() {
  if (in_flight_ || position_ >= size_ || !spare_) return;
  BytesMut buffer = std::move(*spare_);
  spare_.reset();
  in_flight_ = start_read(std::move(buffer));
}

// Queue entries point into `current_`, so the queue must be empty here; `next_chunk` sees to that.
// A region of 100 bytes cut up to 90 leaves a tail of 10, put right before the new bytes, and
// `handed_over_` grows by 90.
void FileChunker::swap_in(BytesMut buffer, size_t read) {
  const size_t tail = region_len_ - region_cut_;
  if (tail != 0) {
    std::memcpy(buffer.data() + read_offset_ - tail, current_.data() + region_start_ + region_cut_, tail);
  }
  handed_over_ += region_cut_;
  BytesMut old = std::exchange(current_, std::move(buffer));
  if (old.size() != 0) spare_ = std::move(old);
  region_start_ = read_offset_ - tail;
  region_len_ = tail + read;
  region_cut_ = 0;
}

void FileChunker::cut() {
  size_t p = region_cut_;
  const uint8_t* region = current_.data() + region_start_;
  if (mode_.fixed) {
    while (p < region_len_) {
      const size_t take = std::min(mode_.size, region_len_ - p);
      // A short piece may be the front of a full chunk, so it waits as the tail until the end of
      // the file is known.
      if (take < mode_.size && !eof_) break;
      queue_.emplace_back(region_start_ + p, take);
      p += take;
    }
  } else {
    while (p < region_len_) {
      // A cut is final only with a whole maximum chunk ahead of it, or at the end.
      if (!eof_ && p + MAX_CHUNK_SIZE > region_len_) break;
      const size_t len = content_defined_cut(std::span<const uint8_t>(region + p, region_len_ - p));
      queue_.emplace_back(region_start_ + p, len);
      p += len;
    }
  }
  region_cut_ = p;
}

boost::asio::awaitable<std::expected<std::optional<FileChunker::Chunk>, StorageError>> FileChunker::next_chunk() {
  using Result = std::expected<std::optional<Chunk>, StorageError>;
  // A failed read took its buffer along, so the stream cannot go on from there.
  if (failed_) co_return std::unexpected(StorageError::internal("chunker was used again after a read failure"));
  for (;;) {
    if (!queue_.empty()) {
      auto offset_length = queue_.front();
      auto offset = offset_length.first;
      auto length = offset_length.second;
      queue_.pop_front();
      // Copied, because the buffer is reused for a later window.
      Bytes bytes = Bytes::copy_from(std::span<const uint8_t>(current_.data() + offset, length));
      // Buffer offset to file offset: region start 60, `handed_over_` 90 and offset 65 give 95.
      const uint64_t at = handed_over_ + (offset - region_start_);
      co_return Result(std::in_place, Chunk{std::move(bytes), at});
    }
    // Checked after the queue, which may still hold chunks when the end is reached.
    if (eof_) co_return Result(std::in_place, std::nullopt);
    InFlight read = take_read();
    auto joined = co_await read.task.join();
    if (!joined) {
      failed_ = true;
      co_return std::unexpected(
          StorageError::internal_with_context(std::move(joined).error(), "chunker read task failure"));
    }
    if (!*joined) {
      failed_ = true;
      co_return std::unexpected(
          StorageError::internal_with_context(std::move(*joined).error(), "read file for chunking"));
    }
    position_ += read.length;
    // Set before `cut`, which holds back an unfinished last piece until this is true. `issue_read`
    // comes after `swap_in`, which frees the buffer it reads into.
    if (position_ >= size_) eof_ = true;
    swap_in(std::move((*joined)->buffer), read.length);
    cut();
    issue_read();
  }
}

}  // namespace vorn_storage::chunker
