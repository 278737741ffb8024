// Who could change what a verified program runs from, and which mounts verification trusts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "os/file.hpp"
#include "os/trust.hpp"

namespace qh::os {
namespace {

namespace fs = std::filesystem;

TEST(LocationProblem, OnlyRootAndTheServiceMayChangeTheProgramAndItsFolders) {
  using enum LocationRole;
  constexpr unsigned long kService = 1000;  // the service's own account, when it is not root
  constexpr const char* kOthers = "other accounts can write it";
  struct Case {
    LocationRole role;  // what the case stands for: one rule serves every role
    Ownership owner;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {file, {0, 0, S_IFREG | 0755, false}, std::nullopt},
      {file, {kService, kService, S_IFREG | 0755, false}, std::nullopt},
      {file, {0, 0, S_IFREG | 0775, false}, std::nullopt},  // root's group
      {file, {0, 0, S_IFREG | 0700, false}, std::nullopt},
      {file, {1001, 0, S_IFREG | 0755, false}, "it is owned by another account (uid 1001)"},
      {file, {65534, 65534, S_IFREG | 0555, false}, "it is owned by another account (uid 65534)"},
      {file, {0, 0, S_IFREG | 0757, false}, kOthers},
      {file, {0, 0, S_IFREG | 0777, false}, kOthers},
      {file, {0, 100, S_IFREG | 0775, false}, "the accounts of its group (gid 100) can write it"},
      {file, {kService, kService, S_IFREG | 0775, false}, "the accounts of its group (gid 1000) can write it"},
      {file, {0, 0, S_IFREG | 0775, true}, "its access list lets other accounts write it"},
      {file, {0, 100, S_IFREG | 0755, true}, std::nullopt},  // a mask without write
      {file, {0, 0, S_IFREG | S_ISVTX | 0777, false}, kOthers},
      {folder, {0, 0, S_IFDIR | 0755, false}, std::nullopt},
      {folder, {kService, kService, S_IFDIR | 0700, false}, std::nullopt},
      {folder, {0, 0, S_IFDIR | 0777, false}, kOthers},
      {folder, {0, 0, S_IFDIR | S_ISVTX | 0777, false}, kOthers},
      {folder, {0, 0, S_IFDIR | 0703, false}, kOthers},
      {folder, {0, 50, S_IFDIR | 0770, false}, "the accounts of its group (gid 50) can write it"},
      {folder, {0, 50, S_IFDIR | S_ISVTX | 0775, false}, "the accounts of its group (gid 50) can write it"},
      {folder, {65534, 0, S_IFDIR | 0755, false}, "it is owned by another account (uid 65534)"},
      {folder_above, {0, 0, S_IFDIR | 0755, false}, std::nullopt},
      // Sticky or not: what others add beside a folder of ours, the program reaches through "..".
      {folder_above, {0, 0, S_IFDIR | S_ISVTX | 0777, false}, kOthers},  // /tmp
      {folder_above, {0, 50, S_IFDIR | S_ISVTX | 0775, false}, "the accounts of its group (gid 50) can write it"},
      {folder_above, {0, 0, S_IFDIR | S_ISVTX | 0775, false}, std::nullopt},  // root's group
      {folder_above, {0, 0, S_IFDIR | 0777, false}, kOthers},
      {folder_above, {0, 50, S_IFDIR | 0775, false}, "the accounts of its group (gid 50) can write it"},
      {folder_above, {0, 0, S_IFDIR | 0775, true}, "its access list lets other accounts write it"},
      {folder_above, {kService, kService, S_IFDIR | 0755, false}, std::nullopt},
      // A sticky folder of another account: its owner may remove what lies in it.
      {folder_above, {1001, 1001, S_IFDIR | S_ISVTX | 0777, false}, "it is owned by another account (uid 1001)"},
      {folder_above, {1001, 0, S_IFDIR | 0755, false}, "it is owned by another account (uid 1001)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(location_problem(c.owner, kService), c.problem)
        << "role " << static_cast<int>(c.role) << ", uid " << c.owner.uid << ", gid " << c.owner.gid << ", mode "
        << std::oct << c.owner.mode;
  }
  // For a service that runs as root, an account of 1000 is another account.
  EXPECT_EQ(location_problem({kService, 0, S_IFREG | 0755, false}, 0),
            "it is owned by another account (uid 1000)");
}

TEST(MountInfo, ReadsTheIdAndTheSuperOptions) {
  struct Case {
    std::string line;
    std::optional<unsigned long long> id;
    std::string super_options;
  };
  const Case cases[] = {
      {"27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", 27, "rw,discard"},
      {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue", 36,
       "rw,errors=continue"},
      {"49 27 0:40 / /tmp/a\\040b rw,relatime shared:5 master:2 - overlay overlay rw,lowerdir=/l,upperdir=/u", 49,
       "rw,lowerdir=/l,upperdir=/u"},
      {"50 27 0:41 / /mnt rw - tmpfs none ", 50, ""},
      {"", std::nullopt, ""},
      {"27 1 254:0 / / rw,relatime ext4 /dev/vda rw", std::nullopt, ""},   // no separator
      {"x 1 254:0 / / rw,relatime - ext4 /dev/vda rw", std::nullopt, ""},  // no id
      {"27 1 254:0 / / rw - ext4 /dev/vda rw extra", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<MountInfo> mount = parse_mountinfo_line(c.line);
    ASSERT_EQ(mount.has_value(), c.id.has_value()) << c.line;
    if (!mount) continue;
    EXPECT_EQ(mount->id, *c.id) << c.line;
    EXPECT_EQ(mount->super_options, c.super_options) << c.line;
  }
}

TEST(MountInfo, NamesEveryLayerOfAnOverlay) {
  using Layers = std::vector<std::string>;
  const std::pair<std::string, Layers> cases[] = {
      {"rw,lowerdir=/l,upperdir=/u,workdir=/w,uuid=on", {"/l", "/u"}},
      {"ro,lowerdir=/a:/b:/c", {"/a", "/b", "/c"}},
      {"rw,lowerdir=/a::/data1::/data2,upperdir=/u,workdir=/w", {"/a", "/data1", "/data2", "/u"}},
      // As the kernel writes them: a space, a comma and a backslash in octal; a ':' in a name
      // behind overlayfs's own backslash.
      {"rw,lowerdir=/x\\040y:/p\\134\\0541:/q\\134:2,upperdir=/u\\134\\134v,workdir=/w", {"/x y", "/p,1", "/q:2", "/u\\v"}},
      {"rw,lowerdir=l,upperdir=u,workdir=w", {"l", "u"}},  // relative, as given at mount time
      {"rw,size=4k,mode=755", {}},
      {"", {}},
  };
  for (const auto& [options, layers] : cases) {
    EXPECT_EQ(overlay_layers(options), layers) << options;
  }
}

// A folder of a name nobody could have taken first (a folder another account made would be
// removed as root), of mode 0755, below `parent`; empty when none can be made.
fs::path folder_below(const fs::path& parent) {
  std::string dir = (parent / "qh-trust-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr || ::chmod(dir.c_str(), 0755) != 0) return {};
  return dir;
}

class TrustOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // For the location checks: beside this test program, in the build tree, since every folder
    // above must be out of other accounts' reach, which /tmp is not. For the digest checks: in
    // /tmp, which every account can reach, as a home folder or the build tree need not be.
    dir_ = folder_below(fs::read_symlink("/proc/self/exe").parent_path());
    ASSERT_FALSE(dir_.empty());
    public_dir_ = folder_below(fs::temp_directory_path());
    ASSERT_FALSE(public_dir_.empty());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(public_dir_);
  }
  // A file of this account's, opened as verification opens it.
  OwnedHandle open_file(const std::string& name, mode_t mode) { return open_file_in(dir_, name, mode); }
  OwnedHandle open_file_in(const fs::path& dir, const std::string& name, mode_t mode) {
    const fs::path path = dir / name;
    std::ofstream(path) << "content";
    ::chmod(path.c_str(), mode);
    Result<OwnedHandle> fd = open_for_verification(path.string());
    if (!fd) ADD_FAILURE() << path << ": " << fd.error().code;
    return fd ? std::move(*fd) : OwnedHandle();
  }
  fs::path dir_;
  fs::path public_dir_;
};

TEST_F(TrustOnDisk, ShowsADigestOnlyForFilesEveryAccountMayRead) {
  const std::pair<mode_t, bool> cases[] = {{0600, false}, {0640, false}, {0700, false}, {0604, true}, {0644, true}};
  for (const auto& [mode, readable] : cases) {
    const OwnedHandle fd = open_file_in(public_dir_, "mode-" + std::to_string(mode), mode);
    const Result<bool> every = readable_by_every_account(fd.get());
    ASSERT_TRUE(every);
    EXPECT_EQ(*every, readable) << std::oct << mode;
  }
}

// Reading takes reaching: a file every account may read in a folder others may not search is
// not one every account may read, however far up that folder lies.
TEST_F(TrustOnDisk, ShowsADigestOnlyForFilesEveryAccountCanReach) {
  const std::pair<mode_t, bool> cases[] = {{0700, false}, {0750, false}, {0744, false}, {0711, true}, {0755, true}};
  for (const auto& [mode, readable] : cases) {
    const fs::path folder = public_dir_ / ("folder-" + std::to_string(mode));
    fs::create_directories(folder / "inner");
    ASSERT_EQ(::chmod((folder / "inner").c_str(), 0755), 0);
    const OwnedHandle fd = open_file_in(folder / "inner", "file", 0644);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    const Result<bool> every = readable_by_every_account(fd.get());
    ASSERT_TRUE(every);
    EXPECT_EQ(*every, readable) << "below a folder of mode " << std::oct << mode;
    ::chmod(folder.c_str(), 0755);
  }
  // A file that its name no longer leads to: no digest.
  const OwnedHandle gone = open_file_in(public_dir_, "gone", 0644);
  fs::remove(public_dir_ / "gone");
  const Result<bool> every = readable_by_every_account(gone.get());
  ASSERT_TRUE(every);
  EXPECT_FALSE(*every);
}

// The folders are read through descriptors, and the walk must end at the verified file itself:
// a file the name no longer leads to is not vouched for.
TEST_F(TrustOnDisk, FindsTheFaultOnTheWayToTheVerifiedFile) {
  const OwnedHandle kept = open_file("program", 0755);
  std::string name;
  Result<std::optional<LocationFault>> fault = find_location_fault(kept.get(), name);
  ASSERT_TRUE(fault);
  EXPECT_FALSE(*fault) << (*fault)->object << ": " << (*fault)->problem;
  EXPECT_EQ(name, (dir_ / "program").string());

  // Through a link: the name checked is the file's own, not the link's.
  fs::create_symlink(dir_ / "program", dir_ / "link");
  Result<OwnedHandle> through_link = open_for_verification((dir_ / "link").string());
  ASSERT_TRUE(through_link);
  name.clear();
  fault = find_location_fault(through_link->get(), name);
  ASSERT_TRUE(fault && !*fault);
  EXPECT_EQ(name, (dir_ / "program").string());

  ::chmod(dir_.c_str(), 0777);
  fault = find_location_fault(kept.get(), name);
  ASSERT_TRUE(fault && *fault);
  EXPECT_EQ((*fault)->object, dir_.string());
  EXPECT_EQ((*fault)->problem, "other accounts can write it");
  ::chmod(dir_.c_str(), 0755);

  ::chmod((dir_ / "program").c_str(), 0757);
  fault = find_location_fault(kept.get(), name);
  ASSERT_TRUE(fault && *fault);
  EXPECT_EQ((*fault)->object, (dir_ / "program").string());
  EXPECT_EQ((*fault)->problem, "other accounts can write it");
  ::chmod((dir_ / "program").c_str(), 0755);

  // An access list that lets another account write: the group bits become its mask (rwx), which
  // with root's group alone would pass.
  if (::getegid() == 0) {
    struct Entry {
      std::uint16_t tag, perm;
      std::uint32_t id;
    };
    struct {
      std::uint32_t version = 2;  // POSIX_ACL_XATTR_VERSION, little-endian as the machine is
      Entry entries[5] = {{0x01, 7, ~0u}, {0x02, 7, 65534}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
    } acl;
    if (::setxattr(dir_.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0) {
      fault = find_location_fault(kept.get(), name);
      ASSERT_TRUE(fault && *fault);
      EXPECT_EQ((*fault)->object, dir_.string());
      EXPECT_EQ((*fault)->problem, "its access list lets other accounts write it");
      ASSERT_EQ(::removexattr(dir_.c_str(), "system.posix_acl_access"), 0);
      ::chmod(dir_.c_str(), 0755);
    } else {
      std::cout << "no access lists here (" << errno << "): that case is left out\n";
    }
  }

  // A refusal is UTF-8 text: a name that is not shows its other bytes as \xNN.
  const fs::path odd = dir_ / "odd-\xff";
  fs::create_directory(odd);
  ::chmod(odd.c_str(), 0777);
  std::ofstream(odd / "program") << "content";
  Result<OwnedHandle> in_odd = open_for_verification((odd / "program").string());
  ASSERT_TRUE(in_odd);
  fault = find_location_fault(in_odd->get(), name);
  ASSERT_TRUE(fault && *fault);
  EXPECT_EQ((*fault)->object, dir_.string() + "/odd-\\xff");

  // The kernel names a removed file "NAME (deleted)": a file that has that name is another one.
  std::ofstream(dir_ / "program (deleted)") << "another file";
  fs::remove(dir_ / "program");
  fault = find_location_fault(kept.get(), name);
  ASSERT_TRUE(fault && *fault);
  EXPECT_EQ((*fault)->object, (dir_ / "program (deleted)").string());
  EXPECT_EQ((*fault)->problem, "it was moved or replaced while it was checked");
}

}  // namespace
}  // namespace qh::os
