/*
 * Makes keys and signatures by running the minisign program found on the PATH and waiting for it
 * to end. Both public functions build an argument list for run_minisign, which turns a failed
 * start or a non-zero exit into an exception, so the files they name are used only after a
 * success.
 */
#include "minisign_tool.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "testkit.hpp"

extern char** environ;

namespace cv::testkit {
namespace {

// Runs the tool with no terminal: standard input and output from and to /dev/null.
void run_minisign(std::vector<std::string> args) {
  args.insert(args.begin(), "minisign");
  std::vector<char*> argv;
  // These pointers reach into the strings of `args`, which must stay unchanged until the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("minisign could not be started");
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated; the child still has to be
  // reaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("minisign failed");
}

}  // namespace

MinisignKeys make_minisign_keys(const std::filesystem::path& dir, std::string_view name) {
  MinisignKeys keys{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
  // -W makes a key without a password, since nobody could type one, and -f replaces an existing
  // pair.
  run_minisign({"-G", "-W", "-f", "-p", keys.public_key.string(), "-s", keys.secret_key.string()});
  return keys;
}

std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file, SignMode mode) {
  // The suffix is appended, not swapped in: "a.zip" gives "a.zip.minisig".
  const std::filesystem::path signature = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s", keys.secret_key.string(), "-m", file.string(), "-x", signature.string()};
  if (mode == SignMode::legacy) args.push_back("-l");
  run_minisign(std::move(args));
  return read_text(signature);
}

}  // namespace cv::testkit
