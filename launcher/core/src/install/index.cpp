#include "install/index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "fs.hpp"
#include "install/beneath.hpp"
#include "install/folder.hpp"
#include "json.hpp"

namespace cv {
namespace {

using json::Value;

constexpr std::string_view kIndexFile = "index.json";
constexpr std::string_view kJournalFile = "index.log";

Result<IndexEntry> read_entry(const Value& value) {
  const auto r = CV_TRY(json::Record::open(value, "IndexEntry", {"size", "mtime", "sha256"}));
  const auto size = CV_TRY(r.required(0, json::read_u64));
  const auto mtime = CV_TRY(r.required(1, json::read_u64));
  auto sha = CV_TRY(r.required(2, json::read_string));
  return IndexEntry{size, mtime, std::move(sha)};
}

// One bad entry discards the whole document.
Result<InstallIndex> parse_index(std::string_view text) {
  // Entries are read as the document goes by, so that a large index is held about once.
  InstallIndex index;
  std::optional<Error> bad;
  const json::Stream entries[] = {{{}, [&](std::string path, Value member) {
                                     if (bad) return;
                                     if (auto entry = read_entry(member))
                                       index.insert_or_assign(std::move(path), std::move(*entry));
                                     else
                                       bad = std::move(entry.error());
                                   }}};
  const auto value = CV_TRY(json::parse(text, entries));
  if (!value.object()) return fail(json::invalid_type(value, "a map"));
  if (bad) return fail(std::move(*bad));
  return index;
}

// A journal line: [path, entry] and nothing else.
Result<std::pair<std::string, IndexEntry>> parse_journal_line(std::string_view line) {
  const auto value = CV_TRY(json::parse(line));
  const json::Array* items = value.array();
  if (!items || items->size() != 2) return fail("not a journal line");
  auto path = CV_TRY(json::read_string((*items)[0]));
  auto entry = CV_TRY(read_entry((*items)[1]));
  return std::pair{std::move(path), std::move(entry)};
}

void replay_journal(std::string_view text, InstallIndex& index) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A torn or damaged line is skipped alone; the lines around it still count.
    if (auto parsed = parse_journal_line(line)) index.insert_or_assign(std::move(parsed->first), parsed->second);
    start = end + 1;
  }
}

// "path":{"size":..,"mtime":..,"sha256":".."} with a comma for a journal line, a colon for index.json: the entry's
// bytes are the same in both.
void append_entry(std::string& out, std::string_view path, char between, const IndexEntry& e) {
  json::append_string(out, path);
  out += between;
  const fmt::format_int size(e.size), mtime(e.mtime);
  out += R"({"size":)";
  out.append(size.data(), size.size());
  out += R"(,"mtime":)";
  out.append(mtime.data(), mtime.size());
  out += R"(,"sha256":)";
  json::append_string(out, e.sha256);
  out += '}';
}

std::string index_text(const InstallIndex& index) {
  std::string out;
  // About what an entry takes: its path, a 64-digit hash and two numbers.
  out.reserve(2 + index.size() * 160);
  out += '{';
  for (const auto& [path, entry] : index) {
    if (out.size() > 1) out += ',';
    append_entry(out, path, ':', entry);
  }
  out += '}';
  return out;
}

// Whether the journal's last byte ends a line; an empty journal does.
Result<bool> ends_with_line_feed(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (st.st_size == 0) return true;
  char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return fail(os_error(errno));
  return last == '\n';
}

}  // namespace

namespace install {

LoadedIndex InstallFolder::read_index() const {
  const auto dir = install::state_dir(root);
  LoadedIndex loaded;
  if (auto text = read_file(dir / kIndexFile))
    if (auto parsed = parse_index(*text)) {
      loaded.index = std::move(*parsed);
      loaded.saved_as_is = true;
    }
  // A line that is not valid UTF-8 fails to parse and is skipped alone, like any torn line: a crash that cuts
  // a character in half must not throw away every other file the journal records.
  if (auto journal = read_file(dir / kJournalFile)) replay_journal(*journal, loaded.index);
  struct stat st {};
  if (::lstat((dir / kJournalFile).c_str(), &st) == 0) loaded.saved_as_is = false;
  return loaded;
}

Status InstallFolder::update_index(LoadedIndex& loaded, const std::function<bool(InstallIndex&)>& change) const {
  const bool changed = change(loaded.index);
  // Rewriting index.json with what it already says would only cost a flush to disk.
  if (loaded.saved_as_is && !changed) return {};
  CV_TRY(save_index(loaded.index));
  loaded.saved_as_is = true;
  return {};
}

Status InstallFolder::save_listed(LoadedIndex& loaded, const Manifest& manifest) const {
  std::unordered_set<std::string_view> listed;
  listed.reserve(manifest.files.size());
  for (const FileEntry& f : manifest.files) listed.insert(f.path);
  return update_index(loaded, [&](InstallIndex& index) {
    return std::erase_if(index, [&](const auto& entry) { return !listed.contains(entry.first); }) > 0;
  });
}

Status InstallFolder::save_index(const InstallIndex& index) const {
  const auto dir = install::state_dir(root);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error(ec.value()));
  // The journal is dropped only once the new index.json is durably in place: a crash in between must never
  // leave an empty index and no journal, which would make the next run download everything again.
  if (auto written = write_file_atomic(dir / kIndexFile, index_text(index), {.mode = 0666, .sync_folder = true});
      !written)
    return written;
  // Make the removal durable too: a journal that came back after a crash would replay entries that this save
  // may have dropped, such as those of files the repair scan found damaged.
  if (::unlink((dir / kJournalFile).c_str()) == 0)
    if (install::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) ::fsync(folder.get());
  return {};
}

Status InstallFolder::append_journal(std::string_view path, const IndexEntry& entry) const {
  return install::Journal(root).append(path, entry);
}

std::optional<Manifest> InstallFolder::installed() const {
  auto manifest = Manifest::load(install::state_dir(root) / "installed.json");
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

Journal::Journal(const std::filesystem::path& root) : file_(state_dir(root) / kJournalFile) {}

Status Journal::append(std::string_view path, const IndexEntry& entry) {
  std::string line = "[";
  append_entry(line, path, ',', entry);
  line += "]\n";
  if (!fd_) {
    Fd fd(::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(os_error(errno));
    // A crash in the middle of an earlier append leaves a line without its line feed. End that line first, so
    // that this one is read on its own instead of being glued to the torn one and skipped with it. Lines
    // written here always end with one.
    const bool ended = CV_TRY(ends_with_line_feed(fd.get()));
    if (!ended) line.insert(0, 1, '\n');
    fd_ = std::move(fd);
  }
  return write_all(fd_.get(), line);
}

std::filesystem::path state_dir(const std::filesystem::path& root) { return root / ".cvl"; }

std::uint64_t mtime_ns(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

Seen seen_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
}

bool is_index_current(Folders& folders, const FileEntry& file, const InstallIndex& index) {
  if (index.empty()) return false;
  const auto found = index.find(file.path);
  if (found == index.end()) return false;
  const IndexEntry& entry = found->second;
  return entry.sha256 == file.sha256.hex() && entry.size == file.size && is_as_placed(folders, file.path, entry);
}

bool is_as_placed(Folders& folders, std::string_view path, const IndexEntry& entry) {
  auto st = folders.stat(path);
  return st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) == entry.size &&
         entry.mtime == mtime_ns(*st);
}

}  // namespace install
}  // namespace cv
