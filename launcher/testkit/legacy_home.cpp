/*
 * Lays out a temporary home and fills a CleanupEnv with paths beneath the same temporary folder.
 * The constructor makes the folders that have to exist from the start; old_install and
 * fake_process then add old games and process entries to them as a test needs.
 */
#include "legacy_home.hpp"

#include "json.hpp"

namespace cv::testkit {

namespace fs = std::filesystem;

LegacyHome::LegacyHome() {
  const fs::path share = home / ".local" / "share";
  env = {.config_root = share,
         .state_dir = share / "moltrix-launcher",
         .install_dir = home / "Games" / "MOLTRIX",
         .proc_root = dir / "proc",
         .home = home,
         .data_local_dir = share,
         .data_dir = share,
         .config_dir = home / ".config",
         .current_exe = dir / "bin" / "moltrix-launcher"};
  for (const fs::path& folder : {env.state_dir, env.install_dir, env.proc_root}) fs::create_directories(folder);
  write_text(*env.current_exe, "launcher");
}

std::string LegacyHome::manifest_json(const std::vector<File>& files, std::string_view exe) {
  json::Ordered list = json::Ordered::array();
  // Only path and size are listed, the size being the byte count of the content.
  for (const auto& [path, content] : files) list.push_back({{"path", path}, {"size", content.size()}});
  return json::to_text(json::Ordered{{"game", "cindervox"}, {"exe", exe}, {"files", list}});
}

void LegacyHome::old_install(const fs::path& folder, const std::vector<File>& files, std::string_view exe) const {
  for (const auto& [path, content] : files) write_text(folder / path, content);
  // The program is not added to the manifest's file list; it stands there only if `files` names it
  // too.
  if (!exe.empty()) write_text(folder / exe, "old game");
  write_text(folder / ".cvl" / "installed.json", manifest_json(files, exe));
}

void LegacyHome::fake_process(std::uint32_t pid, const std::optional<std::string>& exe,
                              std::string_view cmdline) const {
  const fs::path process = env.proc_root / std::to_string(pid);
  fs::create_directories(process);
  // The target need not exist, so a program that is gone can be faked. An existing link makes this
  // throw, so a pid takes an exe once.
  if (exe) fs::create_symlink(*exe, process / "exe");
  write_text(process / "cmdline", cmdline);
}

}  // namespace cv::testkit
