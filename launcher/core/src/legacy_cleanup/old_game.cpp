#include "legacy_cleanup/old_game.hpp"

#include <fcntl.h>

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "fs.hpp"
#include "legacy_cleanup/candidates.hpp"
#include "text.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOldGameProgram = "CINDERVOX.x86_64";

std::optional<std::uint32_t> process_id(const std::string& name) {
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return id;
}

// The program's file name as the process table shows it; the kernel marks a replaced program " (deleted)".
bool names_old_game(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  std::string_view program = trim_ws(text);
  while (program.ends_with(" (deleted)")) program.remove_suffix(std::string_view(" (deleted)").size());
  const std::size_t slash = program.find_last_of("/\\");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  return program == kOldGameProgram;
}

bool runs_old_game(const fs::path& process) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(process / "exe", ec);
  if (!ec && names_old_game(exe.native())) return true;
  // The process table is the kernel's: nobody can leave a FIFO there, so the open need not refuse one.
  const Fd file(::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  auto cmdline = read_all(file.get(), kDocumentCap);
  if (!cmdline || cmdline->empty()) return false;
  const std::string_view first(cmdline->data(), std::min(cmdline->find('\0'), cmdline->size()));
  return !first.empty() && names_old_game(first);
}

}  // namespace

bool is_cindervox_running_in_proc(const fs::path& proc_root, std::uint32_t own_pid) {
  for (const fs::path& entry : dir_entry_paths(proc_root)) {
    const auto id = process_id(entry.filename().native());
    if (id && *id != own_pid && runs_old_game(entry)) return true;
  }
  return false;
}

}  // namespace cv::legacy_cleanup
