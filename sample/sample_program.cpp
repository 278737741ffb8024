// The sample managed program. Its one argument chooses what it writes to standard error:
//   (anything else)  "started", "arguments=N [ARG]" with the argument exactly as received, then
//                    a "tick N" line every second until it is stopped
//   lines:N          lines "1" to "N", then waits
//   crlf             "alpha\r\n", "beta\r\n", "mid\rdle\r\n", then waits
//   empty            "before", "", "after", then waits
//   no-newline       "first\n" and "last" without a line end, then exits
//   bad-utf8         "good 1", a line with an invalid byte, "good 2", then waits
//   long:N           one line of N 'x' characters without a line end, then exits
//   exit             exits at once with status 3
//   burst:N          N short lines (N >= 100), faster than any reader can take them: 64 KiB of
//                    "fill NNNNNNN" lines built once and written again and again, then the last
//                    100, "line N-99" to "line N"; then exits
//   family           "family parent pid=N", then starts a child ("family child pid=N"), which
//                    starts a grandchild ("family grandchild pid=N"); each writes "ROLE tick N"
//                    every 200 ms until it is ended
//   escape           (POSIX) "escape parent pid=N", then starts a child that leaves the process
//                    group (setsid) and writes "escaped tick N" every 200 ms until it is ended
//   fds              (POSIX) the open descriptors above 2, or "none", then waits
//   whoami           "image ID": the identity of the file it runs from (device and inode, or
//                    volume serial and file index), then waits
//   env:NAME         "NAME=value", or "NAME unset", then waits
//   beside:NAME      finds NAME as programs find their plug-ins, in the folder its first argument
//                    names: "argv0=ARGV0", then "NAME: " and the file's first line, or "NAME absent";
//                    then waits
//   churn:BYTES:MS   a line of BYTES characters every MS milliseconds, each one different (its
//                    number first), until it is stopped: a full ring that changes all the time
//   hold:PATH        takes PATH for itself alone (an exclusive lock; on Windows an open without
//                    sharing), writes "pid=N lock=taken" or "pid=N lock=busy", then waits
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

void write_err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

#ifdef _WIN32
constexpr const char* kSeparators = "\\/";
#else
constexpr const char* kSeparators = "/";
#endif

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Which file this process was created from, as the file system identifies it (not by name, which
// may have been re-pointed since).
std::string own_image_identity() {
#ifdef _WIN32
  wchar_t name[32768];
  const DWORD n = GetModuleFileNameW(nullptr, name, 32768);
  if (n == 0 || n >= 32768) return "unknown";
  HANDLE file = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "unknown";
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!ok) return "unknown";
  return std::to_string(info.dwVolumeSerialNumber) + ":" +
         std::to_string((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
#else
  struct stat st;
  if (stat("/proc/self/exe", &st) != 0) return "unknown";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

int own_pid() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

// Starts this program again with `mode` as its argument (on POSIX a fork, which runs `then`).
void start_family_member(const char* mode, void (*then)(const char*)) {
#ifdef _WIN32
  (void)then;
  wchar_t name[32768];
  const DWORD n = GetModuleFileNameW(nullptr, name, 32768);
  if (n == 0 || n >= 32768) return;
  std::wstring line = L"\"" + std::wstring(name) + L"\" " + std::wstring(mode, mode + std::strlen(mode));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (CreateProcessW(name, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
#else
  if (fork() == 0) then(mode);
#endif
}

[[noreturn]] void family_member(const char* mode) {
  const std::string role = std::strcmp(mode, "family") == 0 ? "parent" : mode + 7;  // after "family:"
  write_err("family " + role + " pid=" + std::to_string(own_pid()) + "\n");
  if (role == "parent") start_family_member("family:child", &family_member);
  if (role == "child") start_family_member("family:grandchild", &family_member);
  for (unsigned long tick = 1;; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_err(role + " tick " + std::to_string(tick) + "\n");
  }
}

}  // namespace

int run(int argc, char** argv);

#ifdef _WIN32
// The arguments as the command line carries them (UTF-16), written on as UTF-8.
int wmain(int argc, wchar_t** wargv) {
  _setmode(_fileno(stderr), _O_BINARY);  // the bytes go out exactly as written
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, a.data(), n, nullptr, nullptr);
    args.push_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif

int run(int argc, char** argv) {
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  const char* mode = argc > 1 ? argv[1] : "";
  if (starts_with(mode, "lines:")) {
    const long n = std::strtol(mode + 6, nullptr, 10);
    std::string out;
    for (long i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
    write_err(out);
    wait_forever();
  }
  if (std::strcmp(mode, "crlf") == 0) {
    write_err("alpha\r\nbeta\r\nmid\rdle\r\n");
    wait_forever();
  }
  if (std::strcmp(mode, "empty") == 0) {
    write_err("before\n\nafter\n");
    wait_forever();
  }
  if (std::strcmp(mode, "no-newline") == 0) {
    write_err("first\nlast");
    return 0;
  }
  if (std::strcmp(mode, "bad-utf8") == 0) {
    write_err("good 1\n");
    write_err("bad \xff\xfe line\n");
    write_err("good 2\n");
    wait_forever();
  }
  if (starts_with(mode, "long:")) {
    write_err(std::string(static_cast<std::size_t>(std::strtoul(mode + 5, nullptr, 10)), 'x'));
    return 0;
  }
  if (starts_with(mode, "hold:")) {
    // Held until the process has ended: a second instance finds it busy while the first lives.
#ifdef _WIN32
    const char* path = mode + 5;
    const int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    std::wstring wide(n > 0 ? n : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), n);
    const HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool taken = held != INVALID_HANDLE_VALUE;
    const unsigned long pid = GetCurrentProcessId();
#else
    const int held = ::open(mode + 5, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool taken = held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0;
    const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    write_err("pid=" + std::to_string(pid) + " lock=" + (taken ? "taken" : "busy") + "\n");
    wait_forever();
  }
  if (starts_with(mode, "churn:")) {
    char* rest = nullptr;
    const unsigned long bytes = std::strtoul(mode + 6, &rest, 10);
    const long ms = (rest != nullptr && *rest == ':') ? std::strtol(rest + 1, nullptr, 10) : 10;
    for (unsigned long i = 0;; ++i) {
      std::string line = std::to_string(i) + " ";
      line.resize(std::max<std::size_t>(line.size(), bytes), 'c');
      write_err(line + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
  if (std::strcmp(mode, "exit") == 0) return 3;
  if (starts_with(mode, "family")) family_member(mode);
#ifndef _WIN32
  if (std::strcmp(mode, "escape") == 0) {
    write_err("escape parent pid=" + std::to_string(own_pid()) + "\n");
    if (fork() == 0) {
      setsid();
      for (unsigned long tick = 1;; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        write_err("escaped tick " + std::to_string(tick) + "\n");
      }
    }
    wait_forever();
  }
#endif
  if (starts_with(mode, "burst:")) {
    // Building each line would make the writer the slowest part; one buffer written again and
    // again leaves the reader the bottleneck.
    const long n = std::strtol(mode + 6, nullptr, 10);
    if (n < 100) return 2;
    constexpr std::size_t kLineSize = sizeof "fill 1000001\n" - 1;
    std::string block;
    long block_lines = 0;
    while (block.size() + kLineSize <= 64 * 1024) {
      block += "fill " + std::to_string(1000000 + ++block_lines) + "\n";
    }
    long left = n - 100;
    for (; left >= block_lines; left -= block_lines) write_err(block);
    std::string last = block.substr(0, static_cast<std::size_t>(left) * kLineSize);
    for (long i = n - 99; i <= n; ++i) last += "line " + std::to_string(i) + "\n";
    write_err(last);
    return 0;
  }
  if (std::strcmp(mode, "whoami") == 0) {
    write_err("image " + own_image_identity() + "\n");
    wait_forever();
  }
  if (starts_with(mode, "beside:")) {
    const std::string self = argv[0];
    const std::size_t cut = self.find_last_of(kSeparators);
    const std::string name = mode + 7;
    const std::string path = (cut == std::string::npos ? std::string() : self.substr(0, cut + 1)) + name;
    std::string report = "argv0=" + self + "\n" + name;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
      std::fclose(file);
      std::string first = line;
      while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
      report += ": " + first + "\n";
    } else {
      report += " absent\n";
    }
    write_err(report);
    wait_forever();
  }
  if (starts_with(mode, "env:")) {
    const char* value = std::getenv(mode + 4);
    write_err(std::string(mode + 4) + (value ? "=" + std::string(value) : std::string(" unset")) + "\n");
    wait_forever();
  }
#ifndef _WIN32
  if (std::strcmp(mode, "fds") == 0) {
    std::string out;
    if (DIR* d = opendir("/proc/self/fd")) {
      const int own = dirfd(d);
      while (dirent* e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd > 2 && fd != own) out += (out.empty() ? "" : " ") + std::to_string(fd);
      }
      closedir(d);
    }
    write_err("fds=" + (out.empty() ? std::string("none") : out) + "\n");
    wait_forever();
  }
#endif
  std::string hello = "started\narguments=" + std::to_string(argc - 1);
  for (int i = 1; i < argc; ++i) hello += " [" + std::string(argv[i]) + "]";
  write_err(hello + "\n");
  for (unsigned long tick = 1;; ++tick) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    write_err("tick " + std::to_string(tick) + "\n");
  }
}
