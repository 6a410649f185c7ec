/*
 * Checks the keychain backends through Entry, which hands a service and account pair to whichever
 * backend it was given. The file cases work in a fresh temporary directory and look past Entry at
 * the folder itself, reading or changing permission bits with stat and chmod. The memory case
 * keeps its own pointer to the backend, so it can change what the Entry sees between reads.
 */
#include "platform/keychain/keychain.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/keychain/memory.h"
#include "tests/support/temp_dir.h"

namespace platform::keychain {
namespace {

TEST(FileBackend, RoundTripsBinarySecretWithPrivateModes) {
  test_support::TempDir dir;
  auto folder = dir / "keychain";
  Entry entry(file_backend(folder), "quorrel", "vault-master-key");
  auto missing = entry.get_secret();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::no_entry);

  // Zeros at the start and inside, together with 255, would expose storage that handles a secret
  // as a C string or as text.
  Secret secret = {0, 1, 2, 255, 0, 7};
  ASSERT_TRUE(entry.set_secret(secret));
  auto got = entry.get_secret();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, secret);

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "quorrel.vault-master-key.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileBackend, RefusesFileOthersCanRead) {
  test_support::TempDir dir;
  auto folder = dir / "keychain";
  Entry entry(file_backend(folder), "quorrel", "k");
  ASSERT_TRUE(entry.set_secret({1, 2, 3}));
  // The write has to succeed first, so that the widened mode is the one reason left for the read
  // to be refused.
  ASSERT_EQ(::chmod((folder / "quorrel.k.secret").c_str(), 0644), 0);
  auto got = entry.get_secret();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Error::Kind::refused);
}

TEST(FileBackend, LooseFolderIsTightenedOnWrite) {
  test_support::TempDir dir;
  auto folder = dir / "keychain";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(Entry(file_backend(folder), "s", "a").set_secret({9}));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MemoryBackend, AnswersConfiguredFailures) {
  auto backend = std::make_shared<MemoryBackend>();
  Entry entry(backend, "s", "a");
  EXPECT_EQ(entry.get_secret().error().kind, Error::Kind::no_entry);
  backend->fail_reads(Error{Error::Kind::refused, "prompt dismissed"});
  EXPECT_EQ(entry.get_secret().error().message, "prompt dismissed");
  // The failure must be cleared before the last read, because it is answered ahead of any lookup.
  backend->fail_reads(std::nullopt);
  backend->put("s", "a", Secret(16, 1));
  EXPECT_EQ(entry.get_secret()->size(), 16u);
}

}  // namespace
}  // namespace platform::keychain
