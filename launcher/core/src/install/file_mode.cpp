#include "install/file_mode.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace cv::install {
namespace {

// How file systems without Unix file modes answer a chmod they cannot keep; any other failure is a failure.
bool keeps_no_modes(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::ranges::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
}

// A program serves where the running user can read and run it, any other file where they can read it, by the bits
// that apply to them: the owner's, else the group's, else everyone's.
bool serves(const struct stat& st, unsigned mode) {
  const unsigned shift = st.st_uid == ::geteuid() ? 6 : in_group(st.st_gid) ? 3 : 0;
  const unsigned bits = (st.st_mode >> shift) & 7;
  const unsigned needed = (mode & S_IXUSR) != 0 ? 5 : 4;
  return (bits & needed) == needed;
}

std::string user_name(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(4096, '\0');
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

}  // namespace

Result<bool> give_mode(int fd, unsigned mode, Chmod chmod) {
  const int refused = chmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  if (refused != 0 && !keeps_no_modes(refused)) return fail(os_error(refused));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  const unsigned shown = st.st_mode & 07777;
  if (shown == mode) return true;
  if (serves(st, mode)) return false;
  const char* use = (mode & S_IXUSR) != 0 ? "run" : "read";
  const bool owner = st.st_uid == ::geteuid();
  if (refused == EPERM && !owner)
    return fail(Error(fmt::format("the file belongs to {}, so only that user can change its mode, and the mode it "
                                  "shows ({:04o}) does not let this user {} the file",
                                  user_name(st.st_uid), shown, use),
                      ErrorKind::os));
  const std::string chmod_said = refused != 0 ? fmt::format(" (chmod: {})", os_error(refused).render()) : "";
  return fail(Error(fmt::format("the file system keeps no Unix file modes{}, and the mode it shows ({:04o}) does not "
                                "let {} {} the file",
                                chmod_said, shown, owner ? "the owner" : "this user", use),
                    ErrorKind::os));
}

Status refuse_noexec(const std::filesystem::path& folder) {
  std::filesystem::path at = folder;
  struct statvfs st {};
  while (::statvfs(at.c_str(), &st) != 0) {
    // Nothing to judge by: the install itself then fails on the folder and says why.
    const std::filesystem::path up = at.parent_path();
    if (errno != ENOENT || up == at) return {};
    at = up.empty() ? "." : up;
  }
  if ((st.f_flag & ST_NOEXEC) == 0) return {};
  return fail(Error::with_code(kNoExec,
                               "programs cannot run from the drive that holds this folder (it is mounted noexec); "
                               "choose a folder on another drive")
                  .context(folder.string()));
}

}  // namespace cv::install
