// A watcher of a file the store writes, for tests: what it heard, with the
// check that each prefix it was told of was in the file, byte for byte, when
// it was told.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vorn-storage/src/write_watch.h"

namespace vorn_storage::testing {

class WatchedWrite final : public write_watch::Watcher {
 public:
  // `path` is the file's final name; `content` what its last pass must write.
  WatchedWrite(std::filesystem::path path, std::vector<uint8_t> content)
      : path_(std::move(path)), content_(std::move(content)) {}
  ~WatchedWrite() override {
    if (own_ >= 0) ::close(own_);
  }

  void started(int fd, std::uint64_t total) noexcept override {
    std::lock_guard held(mu_);
    ++starts;
    totals.push_back(total);
    if (own_ >= 0) ::close(own_);
    // The store's descriptor is opened for writing only.
    own_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    checked_ = 0;
    last_pass_in_place = true;
    pass_prefixes.clear();
  }
  void written(std::uint64_t prefix) noexcept override {
    std::lock_guard held(mu_);
    if (!pass_prefixes.empty() && prefix <= pass_prefixes.back()) grew_each_time = false;
    pass_prefixes.push_back(prefix);
    std::vector<uint8_t> bytes(prefix - checked_);
    const ssize_t got = ::pread(own_, bytes.data(), bytes.size(), static_cast<off_t>(checked_));
    if (got != static_cast<ssize_t>(bytes.size()) || prefix > content_.size() ||
        !std::equal(bytes.begin(), bytes.end(), content_.begin() + static_cast<std::ptrdiff_t>(checked_)))
      last_pass_in_place = false;
    checked_ = prefix;
  }
  void ended(bool complete) noexcept override {
    std::lock_guard held(mu_);
    ends.push_back(complete);
    struct stat named {
    }, open{};
    named_when_ended = ::stat(path_.c_str(), &named) == 0 && ::fstat(own_, &open) == 0 && named.st_dev == open.st_dev &&
                       named.st_ino == open.st_ino;
  }

  int starts = 0;
  std::vector<std::uint64_t> totals;
  std::vector<std::uint64_t> pass_prefixes;  // of the last pass
  std::vector<bool> ends;
  bool grew_each_time = true;
  bool last_pass_in_place = true;
  bool named_when_ended = false;

 private:
  std::filesystem::path path_;
  std::vector<uint8_t> content_;
  std::mutex mu_;
  int own_ = -1;
  std::uint64_t checked_ = 0;
};

}  // namespace vorn_storage::testing
