// The process a start creates is the file that was verified, whatever happens to the client's
// path between the hash and the launch; and files whose bytes another machine serves are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/file.hpp"
#include "managed/log_ring.hpp"
#include "managed/process_slot.hpp"
#include "managed/verify.hpp"
#include "sample_program.hpp"

#ifdef _WIN32
#include <windows.h>

#include "os/links_win.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qh::managed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* kProgramName = "program.exe";

bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// As the sample program reports itself: volume serial and file index.
std::string file_identity(const fs::path& path) {
  HANDLE file = ::CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "unopenable";
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = ::GetFileInformationByHandle(file, &info);
  ::CloseHandle(file);
  if (!ok) return "unknown";
  return std::to_string(info.dwVolumeSerialNumber) + ":" +
         std::to_string((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// The host's name for a path under Wine's Z: drive.
std::wstring host_path(const fs::path& p) {
  std::wstring s = p.wstring();
  for (auto& c : s) c = c == L'\\' ? L'/' : c;
  return s.substr(2);
}

// Wine runs the host's own programs as it runs any other, but the process it hands back may end
// before the host program has: callers wait for the effect.
void run_on_host(const wchar_t* program, std::wstring command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return;
  }
  ::WaitForSingleObject(info.hProcess, 10000);
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
}

// Wine follows the host's symbolic links but cannot make them (CreateSymbolicLinkW does nothing
// there): the host's ln makes them.
bool point_link(const fs::path& link, const fs::path& target) {
  if (under_wine()) {
    run_on_host(L"Z:\\bin\\ln", L"ln -sfn \"" + host_path(target) + L"\" \"" + host_path(link) + L"\"");
    const std::string wanted = file_identity(target / kProgramName);
    for (int i = 0; i < 500; ++i) {
      if (file_identity(link / kProgramName) == wanted) return true;
      ::Sleep(10);
    }
    return false;
  }
  ::RemoveDirectoryW(link.wstring().c_str());
  return ::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

void remove_tree(const fs::path& dir) {
  if (under_wine()) {
    run_on_host(L"Z:\\bin\\rm", L"rm -rf \"" + host_path(dir) + L"\"");
    return;
  }
  std::error_code ignored;
  fs::remove(dir / "link", ignored);  // the link alone, not what it points to
  fs::remove_all(dir, ignored);
}

void protect(const fs::path&) {}

fs::path scratch_root() {
  // Under Wine, a folder the host's ln can name too, and one that other accounts cannot change:
  // Wine shows Linux's bits for others as an Everyone entry and loses /tmp's sticky bit, so a
  // program below Z:\tmp is refused. The folder of this test program (in the build tree) is used.
  if (!under_wine()) return fs::temp_directory_path();
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, length)).parent_path();
}

std::string sample_program_path() {
  std::string path = ::qh::test::kSampleProgram;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;  // a Linux path seen from Wine
  return path;
}

// Wine hands out small process ids again and again: the tick count keeps runs apart.
std::string process_tag() { return std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()); }
#else
constexpr const char* kProgramName = "program";

std::string file_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "unknown";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Re-points atomically, as an attacker racing the service would.
bool point_link(const fs::path& link, const fs::path& target) {
  const fs::path next = link.string() + ".next";
  std::error_code ec;
  fs::remove(next, ec);
  fs::create_directory_symlink(target, next, ec);
  if (ec) return false;
  fs::rename(next, link, ec);
  return !ec;
}

void remove_tree(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);  // does not follow the link
}

// Beside this test program, in the build tree: every folder above must be out of other accounts'
// reach, which /tmp is not.
fs::path scratch_root() { return fs::read_symlink("/proc/self/exe").parent_path(); }
std::string sample_program_path() { return ::qh::test::kSampleProgram; }
// Verification passes only a program that no other account can change, whatever the umask.
void protect(const fs::path& p) { fs::permissions(p, fs::perms(0755)); }
std::string process_tag() { return std::to_string(::getpid()); }
#endif

// Ring entries that begin with `prefix`.
std::vector<std::string> entries_beginning(const std::string& render, const std::string& prefix) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < render.size();) {
    const std::size_t end = render.find('\n', at);
    const std::string line = render.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return found;
}

// Waits for one more entry that begins with `prefix` than `before` had; returns the newest.
std::string wait_for_new_entry(const std::string& before, const std::string& prefix) {
  const std::size_t known = entries_beginning(before, prefix).size();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = entries_beginning(log_ring_render(), prefix);
    if (now.size() > known) return now.back();
    std::this_thread::sleep_for(20ms);
  }
  return "(none)";
}

TEST(VerifiedLaunch, RunsTheHashedFileWhenTheFolderLinkIsRepointedBeforeTheLaunch) {
  const fs::path dir = scratch_root() / ("qh-launch-" + process_tag());
  fs::create_directories(dir / "allowed");
  fs::create_directories(dir / "impostor");
  const fs::path allowed = dir / "allowed" / kProgramName;
  const fs::path impostor = dir / "impostor" / kProgramName;
  fs::copy_file(sample_program_path(), allowed);
  fs::copy_file(sample_program_path(), impostor);
  std::ofstream(impostor, std::ios::binary | std::ios::app) << "another program";  // runs the same, hashes otherwise
  for (const fs::path& p : {dir, dir / "allowed", dir / "impostor", allowed, impostor}) protect(p);
  const fs::path link = dir / "link";
  if (!point_link(link, dir / "allowed")) {
    remove_tree(dir);
    GTEST_SKIP() << "this account cannot make symbolic links here";
  }
  const std::string path = (link / kProgramName).string();

  Verification verification = verify_executable(path);
#ifdef _WIN32
  if (under_wine()) {
    // Wine lists the host's link to a folder as a reparse point of tag 0, whose target it cannot
    // say: the walk refuses it (Windows reads a real link's target and follows a local one).
    EXPECT_FALSE(verification.verified_file) << "a link of unknown target was followed";
    remove_tree(dir);
    GTEST_SKIP() << "Wine does not say where a link to a folder leads";
  }
#endif
  ASSERT_TRUE(verification.verified_file) << verification.refusal;
  // The client re-points the folder between the hash and the launch.
  ASSERT_TRUE(point_link(link, dir / "impostor"));
  ASSERT_FALSE(verify_executable(path).verified_file) << "the link was not re-pointed";

  const std::string before = log_ring_render();
  EXPECT_EQ(launch_managed_process(verification.program_name, "whoami", std::move(*verification.verified_file),
                                   verification.environment), "");
  const std::string entry = wait_for_new_entry(before, "image ");
  stop_managed_process();
  EXPECT_EQ(entry, "image " + file_identity(allowed)) << "the impostor is " << file_identity(impostor);
  remove_tree(dir);
}

#ifdef _WIN32
// The verification makes the program's environment, and the launch uses what it was given: the
// folders of PATH are opened before the launch takes the process slot, never by the launch.
TEST(VerifiedLaunch, StartsTheProgramWithTheEnvironmentTheVerificationMade) {
  Verification verification = verify_executable(sample_program_path());
  ASSERT_TRUE(verification.verified_file) << verification.refusal;
  std::wstring path(32767, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  const std::wstring kept = os::kept_search_path(path, os::search_folder_passes);
  std::wstring made;
  os::environment_with_search_path(verification.environment.block.c_str(), [&](std::wstring_view value) {
    made = value;
    return std::wstring(value);
  });
  EXPECT_EQ(made, kept);

  // A PATH the launch could not have made itself.
  os::ProgramEnvironment given;
  given.block = os::environment_with_search_path(verification.environment.block.c_str(), [](std::wstring_view) {
    return std::wstring(L"C:\\given-before-the-launch");
  });
  const std::string before = log_ring_render();
  EXPECT_EQ(launch_managed_process(verification.program_name, "env:PATH", std::move(*verification.verified_file),
                                   given),
            "");
  const std::string entry = wait_for_new_entry(before, "PATH");
  stop_managed_process();
  EXPECT_EQ(entry, "PATH=C:\\given-before-the-launch");
}

TEST(VerifiedLaunch, RefusesFilesOnRemoteVolumes) {
  struct Case {
    unsigned long device_type;
    unsigned long characteristics;
    bool local;
  };
  const Case cases[] = {
      {0x08, 0x00, true},   // FILE_DEVICE_DISK_FILE_SYSTEM
      {0x08, 0x20, true},   // … mounted
      {0x07, 0x01, true},   // FILE_DEVICE_DISK, removable media
      {0x08, 0x10, false},  // FILE_REMOTE_DEVICE
      {0x14, 0x00, false},  // FILE_DEVICE_NETWORK_FILE_SYSTEM
      {0x14, 0x10, false},
      {0x12, 0x00, false},  // FILE_DEVICE_NETWORK
      {0x28, 0x00, false},  // FILE_DEVICE_NETWORK_REDIRECTOR
      {0x06, 0x00, false},  // FILE_DEVICE_DFS
      {0x35, 0x00, false},  // FILE_DEVICE_DFS_FILE_SYSTEM
      {0x36, 0x00, false},  // FILE_DEVICE_DFS_VOLUME
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::volume_content_is_local(c.device_type, c.characteristics), c.local)
        << std::hex << c.device_type << " " << c.characteristics;
  }
}
#else
TEST(VerifiedLaunch, RefusesFilesOfNetworkAndUserSpaceFileSystems) {
  struct Case {
    unsigned long magic;
    bool local;
    const char* name;
  };
  const Case cases[] = {
      {0xEF53, true, "ext4"},
      {0x58465342, true, "xfs"},
      {0x9123683E, true, "btrfs"},
      {0x01021994, true, "tmpfs"},
      {0x794C7630, true, "overlayfs"},
      {0x73717368, true, "squashfs"},
      // f_type is a signed word: a 32-bit pattern may arrive sign-extended.
      {static_cast<unsigned long>(static_cast<long>(static_cast<std::int32_t>(0x9123683E))), true, "btrfs, signed"},
      {0x65735546, false, "fuse"},
      {0x6969, false, "nfs"},
      {0x517B, false, "smb"},
      {0xFE534D42, false, "smb2"},
      {0xFF534D42, false, "cifs"},
      {static_cast<unsigned long>(static_cast<long>(static_cast<std::int32_t>(0xFF534D42))), false, "cifs, signed"},
      {0x01021997, false, "9p"},
      {0x00C36400, false, "ceph"},
      {0x5346414F, false, "afs"},
      {0x73757245, false, "coda"},
      {0x01161970, false, "gfs2"},
      {0x7461636F, false, "ocfs2"},
      {0x9FA0, false, "proc"},
      {0, false, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::file_system_content_is_local(c.magic), c.local) << c.name;
  }
  // What the table refuses, verification refuses: a regular file on procfs.
  EXPECT_EQ(file_digest_text("/proc/self/status").text, "");
}
#endif

}  // namespace
}  // namespace qh::managed
