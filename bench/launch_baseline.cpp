// The baseline of the launch-latency figure in bench/run: the least a launcher must do, done plainly.
//
//   launch_baseline FILE ARG     SHA-256 of FILE, then fork and exec FILE with ARG; returns once
//                                the exec has succeeded (a close-on-exec pipe closes unwritten),
//                                without waiting for the program to end
//   launch_baseline --noop       returns at once: the cost of starting this program, which
//                                bench/run subtracts
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--noop") == 0) return 0;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE ARG | --noop\n", argv[0]);
    return 2;
  }

  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) return 1;
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1 || size != 32) return 1;
  EVP_MD_CTX_free(ctx);
  ::close(fd);

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return 1;
  char* child_argv[] = {argv[1], argv[2], nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execve(argv[1], child_argv, environ);
    const int error = errno;
    (void)!::write(status[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(status[1]);
  int error = 0;
  ssize_t n;
  while ((n = ::read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    std::fprintf(stderr, "launch_baseline: exec failed: %s\n", std::strerror(error));
    return 1;
  }
  return 0;
}
