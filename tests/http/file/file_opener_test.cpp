// SPDX-License-Identifier: Apache-2.0
#include "http/file/file_opener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace http {
namespace {

class FileOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/file_opener_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/file";
  }
  void TearDown() override {
    if (::unlink(path_.c_str()) != 0) ::rmdir(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  // Puts a new regular file at the path, replacing whatever was there the
  // way a capture rotating its file does: by rename.
  void replaceFile() {
    const std::string fresh = dir_ + "/fresh";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "bytes", 5), 5);
    ::close(fd);
    ASSERT_EQ(::rename(fresh.c_str(), path_.c_str()), 0);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(FileOpenerTest, OnlyRegularFilesOpen) {
  struct Case {
    const char* Name;
    std::function<void(const std::string&)> Make;
    OpenedFile::Kind Want;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, OpenedFile::Missing},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, OpenedFile::Missing},
      // No writer: a blocking open would wait here for ever.
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, OpenedFile::Missing},
      {"device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, OpenedFile::Missing},
      {"unreadable", [](const std::string& p) { ASSERT_EQ(::symlink("/proc/self/mem/x", p.c_str()), 0); },
       OpenedFile::Missing},
      {"regular", [this](const std::string&) { replaceFile(); }, OpenedFile::Opened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make(path_);
    FileOpener opener;
    OpenedFile opened = opener.open(path_);
    EXPECT_EQ(opened.Result, c.Want);
    EXPECT_EQ(opened.File != nullptr, c.Want == OpenedFile::Opened);
    if (::unlink(path_.c_str()) != 0) ::rmdir(path_.c_str());
  }
}

// One descriptor per file per connection, however many replies read it; a
// replaced file is another file. Past connectionFileLimit distinct files
// held, Busy until a reply lets one go.
TEST_F(FileOpenerTest, RepliesShareADescriptorPerFileUpToTheLimit) {
  FileOpener opener;
  std::vector<std::shared_ptr<FileHandle>> held;
  for (std::size_t file = 0; file < connectionFileLimit; ++file) {
    replaceFile();
    for (int reply = 0; reply < 3; ++reply) {
      OpenedFile opened = opener.open(path_);
      ASSERT_EQ(opened.Result, OpenedFile::Opened);
      if (reply == 0) {
        for (const auto& other : held) EXPECT_NE(opened.File->fd(), other->fd());
        held.push_back(opened.File);
      } else {
        EXPECT_EQ(opened.File, held.back());
      }
    }
  }
  EXPECT_EQ(opener.open(path_).File, held.back()) << "a file already held is always shared";
  replaceFile();
  EXPECT_EQ(opener.open(path_).Result, OpenedFile::Busy);
  EXPECT_EQ(FileOpener().open(path_).Result, OpenedFile::Opened) << "another connection has its own bound";
  held.erase(held.begin());
  OpenedFile again = opener.open(path_);
  EXPECT_EQ(again.Result, OpenedFile::Opened);
}

// Near the descriptor limit the last descriptors stay free for accepting
// and serving connections.
TEST_F(FileOpenerTest, DescriptorsInReserveAreNotUsed) {
  replaceFile();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A limit of 256 keeps the last 64 in reserve: fill up to just below them.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd == 256 - descriptorReserve - 1) {
      ::close(fd);
      break;
    }
    filler.push_back(fd);
  }
  OpenedFile last = FileOpener().open(path_);
  EXPECT_EQ(last.Result, OpenedFile::Opened) << "the last descriptor below the reserve";
  EXPECT_EQ(FileOpener().open(path_).Result, OpenedFile::Busy) << "the first of the reserve";
  last.File.reset();
  EXPECT_EQ(FileOpener().open(path_).Result, OpenedFile::Opened);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace http
