// The Windows service under Wine: names that are not local files are refused before anything is
// opened, a program that other accounts could change is refused with its own text, and a refusal
// shows the digest only of a file every account may read.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace qh::e2e::windows_gate {
namespace {

namespace fs = std::filesystem;

std::string start(const std::string& path, const std::string& arg = "") {
  return post_json(Protocol::http1, "/start", start_body(path, arg)).body;
}

// The prefix scripts/wine-run runs the service in.
fs::path wine_prefix() {
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') return prefix;
  std::string cache;
  if (const char* q = std::getenv("QUORVEL_CACHE"); q != nullptr && *q != '\0') {
    cache = q;
  } else if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    cache = std::string(x) + "/quorvel-helper";
  } else {
    cache = std::string(std::getenv("HOME")) + "/.cache/quorvel-helper";
  }
  return fs::path(cache) / "wineprefix";
}

// Entries the test adds to the prefix's dosdevices, taken out again however the test leaves.
class DeviceEntries {
 public:
  explicit DeviceEntries(fs::path devices) : devices_(std::move(devices)) {}
  ~DeviceEntries() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      std::error_code ignored;
      fs::remove_all(*it, ignored);
    }
  }
  DeviceEntries(const DeviceEntries&) = delete;
  DeviceEntries& operator=(const DeviceEntries&) = delete;

  // \\HOST\share, leading to `target`. HOST is a name of the test's own: one left by a run that
  // was killed is replaced.
  void share(const std::string& host, const fs::path& target) {
    if (!fs::exists(devices_ / "unc")) {
      fs::create_directory(devices_ / "unc");
      made_.push_back(devices_ / "unc");
    }
    fs::remove_all(devices_ / "unc" / host);
    made_.push_back(devices_ / "unc" / host);
    fs::create_directory(devices_ / "unc" / host);
    fs::create_directory_symlink(target, devices_ / "unc" / host / "share");
  }

  // \\.\NAME, leading to `target`; false when the prefix has such a device already (a serial
  // port of its own), which the test leaves as it is.
  bool device(const std::string& name, const fs::path& target) {
    if (fs::symlink_status(devices_ / name).type() != fs::file_type::not_found) return false;
    fs::create_symlink(target, devices_ / name);
    made_.push_back(devices_ / name);
    return true;
  }

 private:
  fs::path devices_;
  std::vector<fs::path> made_;
};

class WindowsGate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service().is_windows()) GTEST_SKIP() << "Windows names and descriptors, under Wine";
  }
  void TearDown() override { post(Protocol::http1, "/stop"); }
};

// Wine serves \\host\share\… from dosdevices/unc/host/share and \\.\NAME from dosdevices/name,
// so each name below leads to a real copy of the allowed program in a watched folder: a service
// that opened any of them would be seen opening it (and, the digest matching, would start it).
// The Z: name of the same copy is the control: it is opened, and the watch sees that.
TEST_F(WindowsGate, RefusesNetworkDeviceAndReservedNamesBeforeAnyOpen) {
  const fs::path share = fs::path(scratch_dir()) / "unc-share";
  fs::create_directories(share);
  fs::copy_file(fs::path(bin_dir()) / "quorvel-helper-sample.exe", share / "program.exe",
                fs::copy_options::overwrite_existing);
  const fs::path devices = wine_prefix() / "dosdevices";
  ASSERT_TRUE(fs::is_directory(devices)) << devices;
  DeviceEntries entries(devices);
  for (const char* host : {"qh-e2e-host", "qh-e2e-host@80", "qh-e2e-host@ssl"}) entries.share(host, share);
  fs::remove(devices / "qh-e2e-device");  // the test's own name: left by a run that was killed
  for (const char* device : {"com7", "qh-e2e-device"}) {
    if (!entries.device(device, share / "program.exe")) GTEST_SKIP() << "the prefix has a " << device << " of its own";
  }
  const std::string local_name = service().service_path(share.string());
  OpenWatch watch(share.string());
  ASSERT_TRUE(watch.ok());

  const std::string names[] = {
      "\\\\qh-e2e-host\\share\\program.exe",
      "//qh-e2e-host/share/program.exe",
      "\\\\?\\UNC\\qh-e2e-host\\share\\program.exe",
      "\\??\\UNC\\qh-e2e-host\\share\\program.exe",
      "\\\\qh-e2e-host@80\\share\\program.exe",
      "\\\\qh-e2e-host@SSL\\share\\program.exe",
      "\\\\?\\GLOBALROOT\\??\\" + local_name + "\\program.exe",
      "\\??\\" + local_name + "\\program.exe",
      "\\\\.\\qh-e2e-device",
      "\\\\.\\COM7",
      "COM7",
      local_name + "\\COM7.exe",
      "CON",
      "NUL",
      "\\\\.\\C:",
      "\\\\.\\PhysicalDrive0",
  };
  for (const std::string& name : names) {
    EXPECT_EQ(start(name), refusal("")) << name;
    EXPECT_EQ(watch.opened(), std::vector<std::string>{}) << name << " was opened";
  }
  EXPECT_EQ(service().managed_processes().size(), 0u);

  // The control: the same file by its local name is opened (and refused for where it lies:
  // Wine shows /tmp, sticky bit lost, as a folder everyone may change).
  EXPECT_EQ(start(local_name + "\\program.exe"),
            location_refusal("Z:\\tmp", "other accounts can delete or rename it (Everyone (S-1-1-0))"));
  const std::vector<std::string> opened = watch.opened();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "program.exe"), opened.end()) << "the watch saw no open";
}

// \\HOST\share\… is Wine's dosdevices/unc/HOST/share: a link on the host into that tree is, to
// the service, a link to another machine. Wine lists the host's link to a folder as a reparse
// point whose target it does not say (tag 0), and would open through it whatever the open asks;
// the walk refuses it from the folder's listing, before it opens anything below the link. The
// control: the same copy by its own name is opened, and the watch sees that.
TEST_F(WindowsGate, RefusesALinkIntoAShareBeforeAnyOpen) {
  const fs::path share = fs::path(scratch_dir()) / "unc-link-share";
  fs::create_directories(share);
  fs::copy_file(fs::path(bin_dir()) / "quorvel-helper-sample.exe", share / "program.exe",
                fs::copy_options::overwrite_existing);
  const fs::path devices = wine_prefix() / "dosdevices";
  ASSERT_TRUE(fs::is_directory(devices)) << devices;
  DeviceEntries entries(devices);
  entries.share("qh-e2e-linkhost", share);
  // The links lie in a folder no other account can change, so that only the link is at fault.
  const fs::path root = fs::path(bin_dir()).parent_path() / ("e2e-links-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  fs::create_directory_symlink(devices / "unc" / "qh-e2e-linkhost" / "share", root / "to-share");
  fs::create_directory_symlink(devices / "unc" / "qh-e2e-linkhost", root / "to-host");
  const std::string links = service().service_path(root.string());
  OpenWatch watch(share);
  ASSERT_TRUE(watch.ok());

  const std::string names[] = {
      links + "\\to-share\\program.exe",
      links + "\\to-host\\share\\program.exe",
      "\\\\?\\" + links + "\\to-share\\program.exe",
      links + "\\to-share\\..\\to-share\\program.exe",
  };
  for (const std::string& name : names) {
    EXPECT_EQ(start(name), refusal("")) << name;
    EXPECT_EQ(watch.opened(), std::vector<std::string>{}) << name << " was opened";
  }
  EXPECT_EQ(service().managed_processes().size(), 0u);

  EXPECT_EQ(start(service().service_path(share.string()) + "\\program.exe"),
            location_refusal("Z:\\tmp", "other accounts can delete or rename it (Everyone (S-1-1-0))"));
  const std::vector<std::string> opened = watch.opened();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "program.exe"), opened.end()) << "the watch saw no open";
  fs::remove_all(root);  // the links, not what they lead to
}

// The service's PATH holds a folder every account may write and one only its owner may (the run
// put both there): the program's PATH keeps the second, in the service's order, and drops the
// first, from which any account could have it load a DLL.
TEST_F(WindowsGate, TheProgramsPathHoldsNoFolderOthersCanWrite) {
  const std::string open = service().service_path(search_path_folder("open"));
  const std::string closed = service().service_path(search_path_folder("closed"));
  const std::string service_path = system_path_of_services();
  ASSERT_NE(service_path.find(open), std::string::npos) << "the service's PATH lacks " << open << ": " << service_path;

  ASSERT_EQ(start(service().sample_program(), "env:PATH"), "");
  std::string line;
  for (int i = 0; i < 400 && line.empty(); ++i) {
    const std::string body = get(Protocol::http1, "/logs").body;
    const std::size_t at = body.rfind("PATH=");
    if (at != std::string::npos && (at == 0 || body[at - 1] == '\n') && body.back() == '\n') {
      line = body.substr(at + 5, body.size() - at - 6);
    }
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(line.empty()) << "the program wrote no PATH";
  std::vector<std::string> folders;
  std::stringstream entries(line);
  for (std::string entry; std::getline(entries, entry, ';');) folders.push_back(entry);
  EXPECT_EQ(std::count(folders.begin(), folders.end(), open), 0) << line;
  EXPECT_EQ(std::count(folders.begin(), folders.end(), closed), 1) << line;
  ASSERT_FALSE(folders.empty());
  EXPECT_EQ(folders.front(), "C:\\windows\\system32") << line;
  EXPECT_EQ(folders.back(), closed) << line;
}

// Folders below the build tree, which other accounts cannot change (unlike anything below /tmp
// under Wine): one that everyone may write (0777), one below it and one below that, and a
// program everyone may write. The folder that holds the program's folder is judged as that
// folder (the program reaches open\lib from open\inner through ..); only from the one above
// it may others add folders. Only the program in a protected folder starts, and a refusal
// leaves it running.
TEST_F(WindowsGate, RefusesAProgramOtherAccountsCanChangeAndNamesWhy) {
  const fs::path bin = bin_dir();
  const fs::path root = bin.parent_path() / ("e2e-gate-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "closed");
  fs::create_directories(root / "open" / "inner" / "deeper");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "closed").c_str(), 0755);
  ::chmod((root / "open").c_str(), 0777);
  ::chmod((root / "open" / "inner").c_str(), 0755);
  ::chmod((root / "open" / "inner" / "deeper").c_str(), 0755);
  // Named as the sample, so that the test sees the ones that run.
  const fs::path protected_program = root / "closed" / "quorvel-helper-sample.exe";
  const fs::path writable_program = root / "closed" / "quorvel-helper-sample-writable.exe";
  for (const fs::path& p : {protected_program, writable_program, root / "open" / "quorvel-helper-sample.exe",
                            root / "open" / "inner" / "quorvel-helper-sample.exe",
                            root / "open" / "inner" / "deeper" / "quorvel-helper-sample.exe"}) {
    fs::copy_file(bin / "quorvel-helper-sample.exe", p, fs::copy_options::overwrite_existing);
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(writable_program.c_str(), 0666);
  const auto name = [&](const fs::path& p) { return service().service_path(p.string()); };

  ASSERT_EQ(start(name(protected_program), "lines:1"), "");
  ASSERT_EQ(service().managed_processes().size(), 1u);
  struct Case {
    fs::path program;
    std::string reply;
  };
  const Case cases[] = {
      {root / "open" / "quorvel-helper-sample.exe",
       location_refusal(name(root / "open"), "other accounts can add files to it (Everyone (S-1-1-0))")},
      {root / "open" / "inner" / "quorvel-helper-sample.exe",
       location_refusal(name(root / "open"), "other accounts can add files to it (Everyone (S-1-1-0))")},
      {root / "open" / "inner" / "deeper" / "quorvel-helper-sample.exe",
       location_refusal(name(root / "open"), "other accounts can delete or rename it (Everyone (S-1-1-0))")},
      {writable_program,
       location_refusal(name(writable_program), "other accounts can write it (Everyone (S-1-1-0))")},
  };
  for (const Case& c : cases) EXPECT_EQ(start(name(c.program)), c.reply) << c.program;
  EXPECT_EQ(service().managed_processes().size(), 1u) << "a refusal stopped the running program";
  post(Protocol::http1, "/stop");
  fs::remove_all(root);
}

}  // namespace
}  // namespace qh::e2e::windows_gate
