/*
 * Guards both ends of a run: the standard descriptors are occupied before other files open, and
 * the exit status is settled once standard output has closed.
 */
#include "standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace cv::tool {

void fill_closed_standard_streams() {
  // The lowest free number is the one that open returns.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDONLY);
}

int close_standard_output(int status) {
  // An earlier write may have set the stream's error flag while this flush succeeds; the message
  // then gives no reason instead of a stale one.
  errno = 0;
  const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  const int error = errno;
  if (written && std::fclose(stdout) == 0) return status;
  const int reason = written ? errno : error;
  std::fprintf(stderr, "moltrix-install: write error%s%s\n", reason ? ": " : "", reason ? std::strerror(reason) : "");
  // A run that already failed keeps its own status: 2 stays 2, 0 becomes 1.
  return status == 0 ? 1 : status;
}

}  // namespace cv::tool
