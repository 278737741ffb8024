// The audit records of starts and stops, end to end: under quorvel-svcman no journal holds the
// service's standard error, so each record is one line there. Each test starts a service of its
// own (the fixture's name puts it in the service-host lane), so that the per-account bound starts
// afresh and the lines are this test's alone.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace qh::e2e {
namespace {

std::vector<std::string> output_lines() {
  std::vector<std::string> lines;
  std::istringstream in(service().service_output().value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits for the service to have written `count` lines in all, and returns them.
std::vector<std::string> wait_for_lines(std::size_t count) {
  std::vector<std::string> lines;
  eventually([&] {
    lines = output_lines();
    return lines.size() >= count;
  });
  return lines;
}

std::string literal(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// The account that runs the tests, as the records name it.
std::string me() {
  const uid_t uid = ::geteuid();
  const CommandResult name = run_command({"id", "-un"});
  std::string n = name.out.substr(0, name.out.find('\n'));
  return literal(n) + R"( \(uid )" + std::to_string(uid) + R"(, process (\d+|unknown)\))";
}

// A start from the account nobody, through its own curl.
CommandResult start_as_nobody(const std::string& path) {
  return run_command(as_other_account_argv({"curl", "-sS", "--max-time", "60", "-H", "Content-Type: application/json",
                                            "--data-binary", start_body(path, "x"), base_url() + "/start"}));
}

class ServiceHostAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (service().is_windows()) GTEST_SKIP() << "the Windows build writes its records to the event log";
    service().start();
  }
  void TearDown() override {
    if (service().is_windows()) return;
    post(Protocol::http1, "/stop");
    service().stop();
  }
};

TEST_F(ServiceHostAudit, EachStartAndStopIsOneLineThatNamesItsCaller) {
  const std::string program = service().sample_program();
  const std::string checked = std::filesystem::canonical(program).string();
  // The path as the client sent it differs from the one checked.
  const std::string sent = std::filesystem::path(program).parent_path().string() + "/../" +
                           std::filesystem::path(program).parent_path().filename().string() + "/" +
                           std::filesystem::path(program).filename().string();
  const std::string other = scratch_dir() + "/audit-other-program";
  std::ofstream(other) << "not the allowed program\n";
  ::chmod(other.c_str(), 0644);
  const std::string missing = scratch_dir() + "/audit-no-such-file";
  const std::string unsafe_folder = protected_dir() + "/audit-writable";
  std::filesystem::create_directories(unsafe_folder);
  ::chmod(unsafe_folder.c_str(), 0777);
  const std::string unsafe = unsafe_folder + "/quorvel-helper-sample";
  std::filesystem::copy_file(program, unsafe, std::filesystem::copy_options::overwrite_existing);
  const std::string secret = "secret-argument-7f3a";

  struct Case {
    std::string name;
    std::function<void()> request;
    // Each line the request adds, as a pattern (the process ids are checked after).
    std::vector<std::string> lines;
  };
  const std::string by = me();
  const std::string start = "Start by " + by;
  const std::string stop = "Stop by " + by;
  std::vector<Case> cases = {
      {"a launch",
       [&] { EXPECT_EQ(post_json(Protocol::http1, "/start", start_body(sent, secret + " lines:1")).body, ""); },
       {start + " over HTTP/1.1: launched " + literal(sent) + R"( \(checked: )" + literal(checked) +
        R"(\) as process (\d+)\.)"}},
      {"a replacement",
       [&] { EXPECT_EQ(post_json(Protocol::http2, "/start", start_body(program, secret)).body, ""); },
       {start + R"( over HTTP/2: ended the managed process (\d+) to launch )" + literal(program) + " in its place.",
        start + " over HTTP/2: launched " + literal(program) + R"( \(checked: )" + literal(checked) +
            R"(\) as process (\d+)\.)"}},
      {"a stop", [&] { EXPECT_EQ(post(Protocol::http1, "/stop").body, ""); },
       {stop + R"( over HTTP/1.1: ended the managed process (\d+)\.)"}},
      {"a stop with nothing to end", [&] { EXPECT_EQ(post(Protocol::http2, "/stop").body, ""); },
       {stop + " over HTTP/2: no managed process was running."}},
      {"a refused digest", [&] { post_json(Protocol::http1, "/start", start_body(other, secret)); },
       {start + " over HTTP/1.1 refused: " + literal(other) + R"( \(checked: )" + literal(other) +
        R"(\) does not have the allowed digest\.)"}},
      {"a refused location", [&] { post_json(Protocol::http1, "/start", start_body(unsafe, secret)); },
       {start + " over HTTP/1.1 refused: " + literal(unsafe) + R"( \(checked: )" + literal(unsafe) +
        R"(\) is where another account could change it: )" + literal(unsafe_folder) +
        ": other accounts can write it."}},
      {"a file that cannot be opened", [&] { post_json(Protocol::http2, "/start", start_body(missing, secret)); },
       {start + " over HTTP/2 refused: " + literal(missing) +
        R"( could not be opened or read: No such file or directory \(os error 2\))"}},
      {"a failed launch", [&] { post_json(Protocol::http1, "/start", start_body(program, std::string("a\0b", 3))); },
       {start + R"( over HTTP/1.1: the launch of )" + literal(program) + R"( \(checked: )" + literal(checked) +
        R"(\) failed: nul byte found in provided data)"}},
  };

  // A file whose bytes a user-space daemon serves, where FUSE mounts can be made here.
  const std::string fuse_source = scratch_dir() + "/audit-fuse-source";
  const std::string fuse_mount = scratch_dir() + "/audit-fuse-mount";
  std::filesystem::create_directories(fuse_source);
  std::filesystem::create_directories(fuse_mount);
  std::filesystem::copy_file(program, fuse_source + "/program", std::filesystem::copy_options::overwrite_existing);
  const bool mounted = run_command({"bindfs", fuse_source, fuse_mount}).status == 0;
  struct Unmount {
    bool mounted;
    std::string path;
    ~Unmount() {
      if (mounted) run_command({"umount", "-l", path});
    }
  } unmount{mounted, fuse_mount};
  if (mounted) {
    const std::string on_fuse = fuse_mount + "/program";
    cases.push_back({"a file a user-space file system serves",
                     [&, on_fuse] { post_json(Protocol::http1, "/start", start_body(on_fuse, secret)); },
                     {start + " over HTTP/1.1 refused: " + literal(on_fuse) +
                      R"( names what the service never opens: Object is remote \(os error 66\))"}});
  }

  std::size_t seen = output_lines().size();
  ASSERT_EQ(seen, 0u) << "the service wrote before any request";
  std::vector<std::string> pids;
  for (const Case& c : cases) {
    if (c.lines.empty()) continue;
    c.request();
    const std::vector<std::string> lines = wait_for_lines(seen + c.lines.size());
    ASSERT_EQ(lines.size(), seen + c.lines.size()) << c.name;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(lines[seen + i], m, std::regex(c.lines[i]))) << c.name << ":\n  " << lines[seen + i]
                                                                               << "\nexpected\n  " << c.lines[i];
      for (std::size_t g = 2; g < m.size(); ++g) pids.push_back(m[g]);
      EXPECT_EQ(lines[seen + i].find(secret), std::string::npos) << "the argument is never recorded";
    }
    seen = lines.size();
  }
  // The ids are the processes': the launch's, ended by the replacement; the replacement's, ended
  // by the stop.
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_EQ(pids[2], pids[3]);
  EXPECT_NE(pids[0], pids[2]);
}

TEST_F(ServiceHostAudit, AnotherAccountsStartsNameThatAccount) {
  const std::string other = scratch_dir() + "/audit-nobody-program";
  std::ofstream(other) << "not the allowed program\n";
  ::chmod(other.c_str(), 0644);
  const CommandResult r = start_as_nobody(other);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Start by nobody \(uid 65534, process (\d+|unknown)\) over )"
                                                    R"(HTTP/1.1 refused: )" + literal(other) + ".*")))
      << lines[0];
}

// A client that floods starts makes the service write a burst and then counts: every start is
// either its own line or counted in a "N similar records suppressed" line.
TEST_F(ServiceHostAudit, AFloodOfStartsIsWrittenAsABurstAndACount) {
  const std::string missing = scratch_dir() + "/audit-flood-missing";
  constexpr int kStarts = 40;
  for (int i = 0; i < kStarts; ++i) post_json(Protocol::http1, "/start", start_body(missing, ""));
  std::size_t single = 0;
  std::size_t counted = 0;
  const std::regex count(R"((\d+) similar records suppressed: refused starts by .*)");
  eventually([&] {
    single = counted = 0;
    for (const std::string& line : output_lines()) {
      std::smatch m;
      if (std::regex_match(line, m, count)) {
        counted += std::stoul(m[1]);
      } else if (line.find(" refused: ") != std::string::npos) {
        ++single;
      }
    }
    return single + counted == kStarts;
  });
  EXPECT_EQ(single + counted, static_cast<std::size_t>(kStarts));
  EXPECT_GT(counted, 0u);
  EXPECT_LE(single, 30u);  // the burst of 20, and one every 5 s however slowly the starts came
}

}  // namespace
}  // namespace qh::e2e
