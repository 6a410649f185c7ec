// A tree written by one process reads back identically in another: node
// block and names, file-metadata block, metadata blob and directory hash,
// through an immutable store on disk. Each side is the vorn_probe helper.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::ProcessOptions;
using test_support::run_process;

const std::string kTreeProbe = QUORREL_VORN_PROBE_PATH;

std::map<std::string, std::string> lines_of(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    if (space != std::string::npos) lines[line.substr(0, space)] = line.substr(space + 1);
  }
  return lines;
}

TEST(VornTreeProcess, BlocksMetadataAndDirectoryHashReadBackInAnotherProcess) {
  test_support::TempDir root;
  const std::string store = (root / "immutable").string();
  ProcessOptions opts;
  opts.timeout = 60s;
  auto written = run_process({kTreeProbe, "tree-write", store}, opts);
  ASSERT_EQ(written.exit_code, 0) << written.out << written.err;
  auto w = lines_of(written.out);
  ASSERT_TRUE(w.count("block") && w.count("file-metadata")) << written.out;

  auto read = run_process({kTreeProbe, "tree-read", store, w["block"], w["file-metadata"]}, opts);
  ASSERT_EQ(read.exit_code, 0) << read.out << read.err;
  auto r = lines_of(read.out);
  EXPECT_EQ(r["root-hash"], w["root-hash"]);
  EXPECT_EQ(r["rehash"], w["root-hash"]);  // the loaded tree hashes to what was stored
  EXPECT_EQ(r["root-size"], "15");
  EXPECT_EQ(r["names"], w["names"]);
  EXPECT_EQ(r["names"], "Docs,A.txt,a.txt,run.sh,");
  EXPECT_EQ(r["message"], "first tree");
  EXPECT_EQ(r["timestamp"], "1765843200");
}

}  // namespace
