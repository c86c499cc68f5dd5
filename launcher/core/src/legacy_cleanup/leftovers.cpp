/*
 * Removes what lies outside the install folders: the old game's user data, and the older
 * launcher's desktop entries, AppImages and URL scheme lines. For the desktop part, this
 * launcher's own programs are resolved first and passed down, so that each AppImage named by an
 * Exec line can be compared with them. A desktop entry is read before it is deleted, since its
 * text is what leads to the AppImage. Freed bytes are added up through the return values, and a
 * failed removal adds nothing and does not stop the rest.
 */
#include "legacy_cleanup/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "fs.hpp"
#include "legacy_cleanup/paths.hpp"
#include "legacy_cleanup/real_files.hpp"
#include "legacy_cleanup/removal.hpp"
#include "legacy_cleanup/state.hpp"
#include "log.hpp"
#include "redact.hpp"
#include "text.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchemeLine = "x-scheme-handler/cindervox=";

// Gives the length of a character from its first byte: 0xC3, which starts "é", gives 2. It is
// meaningful only at the start of a character in valid UTF-8, which is why the callers check the
// text first.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The characters of valid UTF-8 text one by one.
std::string_view next_char(std::string_view text, std::size_t& at) {
  // `at` must be below the text's size, as the byte there is read. substr stops at the end of the
  // text, so `at` never moves past it.
  const std::string_view ch = text.substr(at, utf8_length(static_cast<unsigned char>(text[at])));
  at += ch.size();
  return ch;
}

// White space is whatever trim_ws removes, so splitting and trimming agree. An empty `ch` would
// count as a space.
bool is_space_char(std::string_view ch) { return trim_ws(ch).empty(); }

bool same_path(const fs::path& a, const fs::path& b) { return path_component_keys(a) == path_component_keys(b); }

// The older launcher's AppImage that a desktop entry starts: removed unless it is one of this launcher's own
// programs or lies under a MOLTRIX or ZORVAN folder. The bytes freed.
std::uint64_t remove_old_appimage(const fs::path& word, const std::vector<fs::path>& own_programs) {
  const fs::path program = normal_path(word);
  const std::string name = program.filename().native();
  const std::string lower = ascii_lower(name);
  // The name is compared in lower case at both ends, so "Cindervox-Launcher-1.AppImage" qualifies.
  if (!is_valid_utf8(name) || !lower.starts_with("cindervox-launcher") || !lower.ends_with(".appimage")) return 0;
  if (!is_real_file(program)) return 0;
  const auto canonical = canonical_path(program);
  // The canonical path is judged because a link in a folder above may lead into a protected place.
  // A program whose canonical path cannot be found is kept.
  if (!canonical || names_protected_product(*canonical)) return 0;
  if (std::ranges::any_of(own_programs, [&](const fs::path& own) { return same_path(*canonical, own); })) return 0;
  struct stat st {};
  // The size has to be taken before the unlink. If this lstat fails, the removal is still tried
  // and counts as 0 bytes.
  const std::uint64_t size = ::lstat(program.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (::unlink(program.c_str()) != 0) return 0;
  log::line("launcher: legacy cleanup removed old AppImage {} freed={} bytes", redact::shown_path(program), size);
  return size;
}

// Group headers are not looked at, so the Exec lines of additional desktop actions are followed as
// well as the main one.
std::uint64_t remove_appimages_of(std::string_view entry, const std::vector<fs::path>& own_programs) {
  std::uint64_t freed = 0;
  std::size_t start = 0;
  while (start < entry.size()) {
    // Without a further newline, find returns npos and min turns it into the text's size, so a
    // last line without a newline is handled too.
    const std::size_t end = std::min(entry.find('\n', start), entry.size());
    std::string_view line = entry.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_ws(line);
    if (!line.starts_with("Exec=")) continue;
    const std::string program = exec_first_word(trim_ws(line.substr(5)));
    if (!program.empty()) freed += remove_old_appimage(program, own_programs);
  }
  return freed;
}

bool is_old_desktop_entry(const std::string& name) {
  const std::string lower = ascii_lower(name);
  return is_valid_utf8(name) && lower.find("cindervox") != std::string::npos && lower.ends_with(".desktop");
}

std::uint64_t clean_applications_folder(const fs::path& applications, const std::vector<fs::path>& own_programs) {
  const install::Fd dir = open_real_dir_at(AT_FDCWD, applications.c_str());
  if (!dir) return 0;
  auto names = list_names(dir.get()).value_or(std::vector<std::string>{});
  // Sorting makes the order of removals and log lines independent of the order in which the folder
  // lists its entries.
  std::ranges::sort(names);
  std::uint64_t freed = 0;
  for (const std::string& name : names) {
    struct stat st {};
    // The stat does not follow links, so a link with a matching name is left in place.
    if (!is_old_desktop_entry(name) || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    // Text that cannot be read or is not valid UTF-8 only means that no AppImage is looked for;
    // the entry itself is still removed below.
    if (auto text = read_real_file_at(dir.get(), name, kDocumentCap); text && is_valid_utf8(*text))
      freed += remove_appimages_of(*text, own_programs);
    const std::uint64_t size =
        ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // If the entry cannot be removed, its own size is not counted, but the bytes of AppImages
    // already removed stay in the sum.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) continue;
    freed += size;
    log::line("launcher: legacy cleanup removed desktop entry {}", redact::shown_path(applications / name));
  }
  (void)strip_scheme_handler(applications / "mimeapps.list");
  return freed;
}

}  // namespace

std::uint64_t cleanup_userdata(const CleanupEnv& env) {
  if (!env.data_dir) return 0;
  // This open follows a link, so the data folder itself may be one. The folders below it are
  // opened one through the other and must be real.
  const install::Fd data(::open(env.data_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const install::Fd godot = open_real_dir_at(data.get(), "godot");
  const install::Fd userdata = open_real_dir_at(godot.get(), "app_userdata");
  const auto seen = real_dir_id(userdata.get(), "CINDERVOX");
  const fs::path target = *env.data_dir / "godot" / "app_userdata" / "CINDERVOX";
  const auto real = canonical_path(target);
  if (!seen || !real) return 0;
  return remove_unless_protected(env, target, *real, *seen, "userdata");
}

std::uint64_t cleanup_linux_leftovers(const CleanupEnv& env) {
  // Holds canonical paths, because remove_old_appimage compares them with the canonical path of
  // the AppImage. A program that is absent or cannot be resolved adds nothing.
  std::vector<fs::path> own_programs;
  for (const auto* program : {&env.current_exe, &env.appimage})
    if (*program)
      if (auto canonical = canonical_path(**program)) own_programs.push_back(std::move(*canonical));
  std::uint64_t freed = 0;
  if (env.data_dir) freed += clean_applications_folder(*env.data_dir / "applications", own_programs);
  // The mimeapps.list beside the desktop entries is handled in clean_applications_folder; this is
  // the one in the configuration folder. A failure is dropped, as this cleanup reports only bytes.
  if (env.config_dir) (void)strip_scheme_handler(*env.config_dir / "mimeapps.list");
  return freed;
}

Status strip_scheme_handler(const fs::path& found) {
  const fs::path file = normal_path(found);
  // A missing file counts as success, since there is nothing to strip.
  if (!is_real_file(file)) return {};
  const auto text = CV_TRY(read_real_file(file, kDocumentCap));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  std::string kept;
  bool dropped = false;
  std::size_t start = 0;
  while (start < text.size()) {
    // `end` lies just past the newline, so kept lines retain their own line endings. For "a\nb"
    // the first line ends at min(1, 2) + 1 = 2 and the last at min(npos, 2) + 1 = 3, the size of
    // the text.
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end;
    // The prefix ends in "=", so trimming the end as well changes no answer.
    if (trim_ws(line).starts_with(kSchemeLine))
      dropped = true;
    else
      kept += line;
  }
  if (!dropped) return {};
  CV_TRY(write_atomic(file, kept));
  log::line("launcher: legacy cleanup stripped x-scheme-handler/cindervox from {}", redact::shown_path(file));
  return {};
}

// For "/opt/My App/x" %U, with the quotes in the value, the result is /opt/My App/x. The value
// should come without leading blanks, because a blank at the start ends the word at once and gives
// an empty result.
std::string exec_first_word(std::string_view value) {
  std::string word;
  std::optional<char> quote;
  std::size_t at = 0;
  while (at < value.size()) {
    const std::string_view ch = next_char(value, at);
    // The backslash is tested before the quotes, so it takes the next character literally inside
    // both kinds of quotes as well as outside. One at the very end is dropped.
    if (ch == "\\") {
      if (at >= value.size()) break;
      word += next_char(value, at);
    } else if (quote) {
      if (ch.size() == 1 && ch[0] == *quote)
        quote.reset();
      else
        word += ch;
    } else if (ch == "\"" || ch == "'") {
      // A quote may open in the middle of a word without ending it: a"b c"d gives ab cd. If it is
      // never closed, the rest of the value belongs to the word.
      quote = ch[0];
    } else if (is_space_char(ch)) {
      break;
    } else {
      word += ch;
    }
  }
  return word;
}

}  // namespace cv::legacy_cleanup
