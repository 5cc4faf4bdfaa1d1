// Output paths that are symbolic links: the data goes to the file the link
// finally names, the link itself stays, and a failure still leaves the old
// contents and no temporary anywhere.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_signals.h"
#include "trivox/detail/output_file.h"

namespace {

using trivox::detail::AtomicOutputFile;
using trivox::detail::CheckOutputPath;

// Every name in `folder` that holds ".tmp" (a temporary of any target there).
std::vector<std::string> TemporariesIn(const std::string& folder) {
  std::vector<std::string> found;
  // A folder that cannot be opened gives an empty list, the same answer as a folder without
  // temporaries.
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::string(entry->d_name).find(".tmp") != std::string::npos)
        found.push_back(entry->d_name);
    closedir(dir);
  }
  return found;
}

bool IsLink(const std::string& path) {
  struct stat info;
  // lstat describes the link itself, where stat would follow it and report the file at its end. A
  // missing path gives false.
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string LinkText(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  // readlink writes no terminating null, so the length it returns sets the end of the string. A
  // path that is no link, or is missing, gives -1 and so an empty string.
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Two folders: the links live in `near`, the files they name in `far`.
struct LinkFolders {
  std::string near = test_signals::TempPath("links_near");
  std::string far = test_signals::TempPath("links_far");
  LinkFolders() {
    // Leftovers of a run that ended early would make mkdir fail and could be counted as
    // temporaries, so both folders are emptied first.
    Clear();
    mkdir(near.c_str(), 0700);
    mkdir(far.c_str(), 0700);
  }
  ~LinkFolders() { Clear(); }
  void Clear() {
    // rmdir takes only an empty folder, so the entries go first. std::remove on a link deletes the
    // link and not the file it names, so clearing `near` touches nothing in `far`.
    for (const std::string& folder : {near, far}) {
      if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
          const std::string name = entry->d_name;
          if (name != "." && name != "..") std::remove((folder + "/" + name).c_str());
        }
        closedir(dir);
      }
      rmdir(folder.c_str());
    }
  }
};

TEST(AtomicOutputFileLinks, CommitWritesThroughTheLinkAndKeepsIt) {
  struct Case {
    const char* what;
    std::string link_text;  // what the output link holds, relative to `near`
    bool chained;           // the output link names a second link that holds link_text
    bool target_exists;
  };
  LinkFolders folders;
  const std::string far_file = folders.far + "/data.bin";
  // The relative case keeps only the last part of `far`: a path ending in /links_far gives
  // ../links_far/data.bin, which resolves because both folders have the same parent. The dangling
  // case names a file that does not exist yet in a folder that does, so the commit has to create
  // it.
  const Case cases[] = {
      {"relative link", "../" + folders.far.substr(folders.far.rfind('/') + 1) + "/data.bin", false,
       true},
      {"absolute link", far_file, false, true},
      {"link to a link", far_file, true, true},
      {"dangling link", far_file, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share the same two folders, so the file and both links of the case before are
    // removed here. Removing a name that is absent does no harm.
    std::remove(far_file.c_str());
    if (c.target_exists) test_signals::WriteFile(far_file, "old");
    const std::string link = folders.near + "/out.bin";
    const std::string middle = folders.near + "/middle.bin";
    std::remove(link.c_str());
    std::remove(middle.c_str());
    if (c.chained) {
      // The chain runs out.bin, middle.bin, data.bin. The text "middle.bin" is relative and is
      // resolved from the folder that holds the link, not from the working directory.
      ASSERT_EQ(symlink(c.link_text.c_str(), middle.c_str()), 0);
      ASSERT_EQ(symlink("middle.bin", link.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(c.link_text.c_str(), link.c_str()), 0);
    }

    trivox::Result<AtomicOutputFile> file = AtomicOutputFile::Create(link);
    ASSERT_TRUE(file.ok()) << file.error().message;
    ASSERT_GE(std::fputs("new contents", file.value().stream()), 0);
    // The temporary lies beside the file that will be replaced.
    EXPECT_EQ(TemporariesIn(folders.far).size(), 1u);
    // A rename works only within one file system, and a link may point into another, so a
    // temporary beside the link would be in the wrong place.
    EXPECT_EQ(TemporariesIn(folders.near), std::vector<std::string>());
    ASSERT_TRUE(file.value().Commit().ok());

    EXPECT_TRUE(IsLink(link)) << "the link was replaced by a file";
    // Comparing the stored text also catches a link that was made anew with a resolved path: in
    // the chained case it must still read middle.bin, not the path of data.bin.
    EXPECT_EQ(LinkText(link), c.chained ? "middle.bin" : c.link_text);
    if (c.chained) {
      EXPECT_TRUE(IsLink(middle));
    }
    // The end of the chain must be a plain file, also in the dangling case, where the commit made
    // it.
    EXPECT_FALSE(IsLink(far_file));
    EXPECT_EQ(test_signals::ReadFile(far_file), "new contents");
    EXPECT_EQ(test_signals::ReadFile(link), "new contents");
    EXPECT_EQ(TemporariesIn(folders.far), std::vector<std::string>());
  }
}

TEST(AtomicOutputFileLinks, AnAbandonedWriteLeavesTheLinkAndItsFileAlone) {
  LinkFolders folders;
  const std::string far_file = folders.far + "/data.bin";
  const std::string link = folders.near + "/out.bin";
  test_signals::WriteFile(far_file, "old");
  ASSERT_EQ(symlink(far_file.c_str(), link.c_str()), 0);
  {
    // The inner scope destroys the file object without a Commit, and the checks after it see what
    // that cleanup left.
    trivox::Result<AtomicOutputFile> file = AtomicOutputFile::Create(link);
    ASSERT_TRUE(file.ok()) << file.error().message;
    ASSERT_GE(std::fputs("abandoned", file.value().stream()), 0);
  }
  EXPECT_TRUE(IsLink(link));
  EXPECT_EQ(test_signals::ReadFile(far_file), "old");
  EXPECT_EQ(TemporariesIn(folders.far), std::vector<std::string>());
  EXPECT_EQ(TemporariesIn(folders.near), std::vector<std::string>());
}

TEST(AtomicOutputFileLinks, RefusesLinksThatLeadNowhereUsable) {
  LinkFolders folders;
  const std::string loop_a = folders.near + "/a.bin";
  const std::string loop_b = folders.near + "/b.bin";
  // symlink does not check that its target exists, so a.bin can name b.bin before that is made.
  // Following either one then goes round without end.
  ASSERT_EQ(symlink("b.bin", loop_a.c_str()), 0);
  ASSERT_EQ(symlink("a.bin", loop_b.c_str()), 0);
  const std::string into_nowhere = folders.near + "/lost.bin";
  // Unlike the dangling link that can be written through, this one names a file in a folder that
  // is itself missing, so there is no place for the temporary.
  ASSERT_EQ(symlink((folders.far + "/missing_folder/data.bin").c_str(), into_nowhere.c_str()), 0);
  struct Case {
    std::string path;
    const char* create_fragment;
    const char* check_fragment;
  };
  const Case cases[] = {
      {loop_a, "too many levels of symbolic links", "too many levels of symbolic links"},
      {into_nowhere, "cannot be created", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const trivox::Result<AtomicOutputFile> file = AtomicOutputFile::Create(c.path);
    ASSERT_FALSE(file.ok());
    // The message must start from the path the caller gave, followed by a colon, and not only from
    // the place the link leads to.
    EXPECT_NE(file.error().message.find(c.path + ": "), std::string::npos) << file.error().message;
    EXPECT_NE(file.error().message.find(c.create_fragment), std::string::npos)
        << file.error().message;
    // The same path goes through the check made ahead of the work, here without an input file. The
    // wording may differ between the two calls, hence two fragments per case.
    const trivox::Status checked = CheckOutputPath(c.path);
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().message.find(c.check_fragment), std::string::npos)
        << checked.error().message;
  }
  // A refused Create must not leave a temporary on either side of the link.
  EXPECT_EQ(TemporariesIn(folders.near), std::vector<std::string>());
  EXPECT_EQ(TemporariesIn(folders.far), std::vector<std::string>());
}

// An output link that names the input is the input, however it is reached.
TEST(AtomicOutputFileLinks, CheckOutputPathSeesTheInputThroughALink) {
  LinkFolders folders;
  const std::string input = folders.far + "/in.wav";
  const std::string link = folders.near + "/out.wav";
  test_signals::WriteFile(input, "input");
  ASSERT_EQ(symlink(input.c_str(), link.c_str()), 0);
  // The two paths differ as text, so comparing strings would miss the match; the link has to be
  // followed first.
  const trivox::Status checked = CheckOutputPath(link, input);
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().message.find("is the input file"), std::string::npos)
      << checked.error().message;
}

}  // namespace
