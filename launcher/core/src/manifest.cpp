/*
 * Reads a build manifest from JSON into records, checks it, and writes it back. While the parser
 * runs, each finished chunk and then each finished file is handed to a reader, so the records are
 * built from the inside out and read_manifest collects them at the end. Errors of shape stop the
 * reading at once, while errors of content are kept in a FileChecks shared by the readers and
 * reported by parse after the schema number is known. The path rules apply to the listed files and
 * to the program alike.
 */
#include "manifest.hpp"

#include <algorithm>
#include <optional>

#include "digest.hpp"
#include "fs.hpp"
#include "json.hpp"
#include "text.hpp"
#include "url.hpp"

namespace cv {
namespace {

using json::Record;
using json::Value;

Result<std::vector<std::string>> read_string_list(const Value& v) { return json::read_array(v, json::read_string); }

// The three keys of the notes also take null, which gives the empty value.
template <class T, class Reader>
Result<T> or_empty_on_null(const Value* v, Reader read) {
  // A null pointer means the key is absent, so absent and null both give the empty value; any
  // other value must still be of the right kind.
  if (!v || v->is_null()) return T{};
  return read(*v);
}

Result<Notes> read_notes(const Value& v) {
  auto r = CV_TRY(Record::open(v, "Notes", {"version", "items", "url"}));
  auto version = CV_TRY(or_empty_on_null<std::string>(r.get(0), json::read_string));
  auto items = CV_TRY(or_empty_on_null<std::vector<std::string>>(r.get(1), read_string_list));
  auto url = CV_TRY(or_empty_on_null<std::string>(r.get(2), json::read_string));
  return Notes{std::move(version), std::move(items), std::move(url)};
}

// Hashes become digests as they are read; what is wrong with a file beyond the document's shape is noted here
// and told after the schema's check, the first failing file first.
struct FileChecks {
  std::size_t chunks_read = 0;           // of the file being read
  std::optional<std::size_t> bad_chunk;  // its first chunk whose hash is malformed
  Status first;                          // the first failed check of any file
};

// Sizes of the wrong kind fail here, but a malformed hash is only noted by its index, because the
// path needed for the message belongs to the enclosing file. A default digest fills the gap; parse
// fails before a manifest holding it reaches the caller.
Result<Chunk> read_chunk(const Value& v, FileChecks& checks) {
  auto r = CV_TRY(Record::open(v, "Chunk", {"h", "s", "z"}));
  auto h = CV_TRY(r.required(0, json::read_string));
  auto s = CV_TRY(r.required(1, json::read_u64));
  auto z = CV_TRY(r.required(2, json::read_u64));
  const auto digest = Sha256Digest::from_hex(h);
  if (!digest && !checks.bad_chunk) checks.bad_chunk = checks.chunks_read;
  ++checks.chunks_read;
  return Chunk{digest.value_or(Sha256Digest{}), s, z};
}

using Chunks = json::Collected<Chunk>;
using Files = json::Collected<FileEntry>;

// Checks go from the path to the file's hash, then chunk by chunk, and the first failure is the
// one told. The raw sizes must add up exactly: chunks of 6 and 4 fit a size of 10, 6 and 3 do not,
// and a file without chunks must have size 0.
Status check_file(const FileEntry& f, bool hash_read, std::optional<std::size_t> bad_chunk) {
  if (!safe_rel_path(f.path)) return fail("unsafe path in manifest: {}", f.path);
  if (!hash_read) return fail("invalid file sha256 in manifest: {}", f.path);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < f.chunks.size(); ++i) {
    const Chunk& c = f.chunks[i];
    // An empty bad_chunk compares unequal to every index, so this fires only when a malformed hash
    // was noted.
    if (i == bad_chunk) return fail("invalid chunk hash in manifest for {}", f.path);
    if (c.s > kChunkLimit) return fail("chunk raw size {} exceeds limit in {}", c.s, f.path);
    if (c.z > kChunkLimit) return fail("chunk stored size {} exceeds limit in {}", c.z, f.path);
    // The sum is checked because a wrapped total could equal the declared size by accident.
    if (__builtin_add_overflow(total, c.s, &total)) return fail("chunk size overflow in {}", f.path);
  }
  if (total != f.size) return fail("chunk sizes of {} do not match the file size", f.path);
  return {};
}

Result<FileEntry> read_file_entry(const Value& v, Chunks& streamed, FileChecks& checks) {
  auto r = CV_TRY(Record::open(v, "FileEntry", {"path", "size", "sha256", "exec", "chunks"}));
  auto path = CV_TRY(r.required(0, json::read_string));
  auto size = CV_TRY(r.required(1, json::read_u64));
  auto sha = CV_TRY(r.required(2, json::read_string));
  auto exec = CV_TRY(r.optional(3, json::read_bool, false));
  // The chunks of this file were read before the file itself was complete, so by now `checks`
  // describes them.
  auto chunks = CV_TRY(r.required(4, [&](const Value& c) {
    return streamed.take(c, [&](const Value& chunk) { return read_chunk(chunk, checks); });
  }));
  const auto digest = Sha256Digest::from_hex(sha);
  FileEntry f{std::move(path), size, digest.value_or(Sha256Digest{}), exec, std::move(chunks)};
  // A Status is true while nothing has failed, so later files are no longer checked once one has,
  // and the first failure is kept.
  if (checks.first) checks.first = check_file(f, digest.has_value(), checks.bad_chunk);
  // The index must start again for each file: after a file of three chunks, a bad first chunk of
  // the next would otherwise be noted as 3 instead of 0.
  checks.chunks_read = 0;
  checks.bad_chunk.reset();
  return f;
}

Result<Manifest> read_manifest(const Value& v, Files& streamed, Chunks& chunks, FileChecks& checks) {
  auto r = CV_TRY(Record::open(
      v, "Manifest", {"schema", "game", "channel", "platform", "version", "created", "exe", "notes", "files"}));
  Manifest m;
  auto schema = CV_TRY(r.required(0, json::read_u32));
  m.schema = schema;
  // In the order of the keys given to Record::open. The schema holds position 0, so text i is read
  // from i + 1: "game" from 1 and "exe" from 6.
  std::string* texts[] = {&m.game, &m.channel, &m.platform, &m.version, &m.created, &m.exe};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto text = CV_TRY(r.required(i + 1, json::read_string));
    *texts[i] = std::move(text);
  }
  auto notes = CV_TRY(r.optional(7, read_notes, Notes{}));
  m.notes = std::move(notes);
  auto files = CV_TRY(r.required(8, [&](const Value& f) {
    return streamed.take(f, [&](const Value& file) { return read_file_entry(file, chunks, checks); });
  }));
  m.files = std::move(files);
  return m;
}

}  // namespace

// Splits the path at each slash and refuses empty, "." and ".." parts, so "a//b", "a/" and
// "a/../b" all fail. ".cvl" is refused in any letter case but only as the first part: ".CVL/x"
// fails and "data/.cvl" passes. Bytes from 0x80 up pass, so names in UTF-8 are allowed.
bool safe_rel_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  // Control characters have no place in a file name and can fool whatever later prints or passes the path on.
  if (std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) return false;
  std::size_t start = 0;
  bool first = true;
  // The bound includes the end of the path so that a trailing slash gives one last, empty part:
  // for "a/" the second round starts at 2, the length, and fails.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    // The installer keeps its index, journal and staging in ".cvl"; a build must never write there.
    if (first && ascii_lower(part) == ".cvl") return false;
    first = false;
    start = slash + 1;
  }
  return true;
}

// The first two hex digits name a subfolder: a hash starting "ab12" gives the segments "chunks",
// "ab" and the full hash with ".zst".
std::string chunk_url(std::string_view base, const Sha256Digest& hash) {
  const std::string hex = hash.hex();
  return join_segments(base, {"chunks", std::string_view(hex).substr(0, 2), fmt::format("{}.zst", hex)});
}

// Takes the first n characters of UTF-8 text, not bytes, so a cut does not split a character:
// "é1a" with n = 2 gives "é1", three bytes. Shorter text comes back whole.
std::string short_hash(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

Result<Manifest> Manifest::parse(std::string_view bytes) {
  // Files and their chunks become records as they are read, so that a large manifest is held about once.
  Chunks chunks;
  Files files;
  FileChecks checks;
  // The readers hold references to `chunks`, `files` and `checks`, which must therefore outlive
  // the parse. Chunks are matched inside any element of "files", and each file takes its own
  // before the next begins.
  const json::Stream streams[] = {
      chunks.stream({"files", json::kAnyElement, "chunks"},
                    [&](const Value& chunk) { return read_chunk(chunk, checks); }),
      files.stream({"files"}, [&](const Value& file) { return read_file_entry(file, chunks, checks); })};
  auto value = json::parse(bytes, streams);
  if (!value) return fail(std::move(value.error()).context("parse manifest"));
  auto m = read_manifest(*value, files, chunks, checks);
  if (!m) return fail(std::move(m.error()).context("parse manifest"));
  // Comes before the noted file errors, so a document of another schema is reported as that and
  // not as a broken file.
  if (m->schema != 1) return fail("manifest schema {} is not {}", m->schema, 1);
  CV_TRY(std::move(checks.first));
  if (!safe_rel_path(m->exe)) return fail("unsafe exe path");
  return m;
}

Result<Manifest> Manifest::load(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("read {}", path.string())));
  return parse(*bytes);
}

// Written field by field, not through a document tree: a large build's installed manifest is saved at the end of
// every install, while the player waits.
std::string Manifest::to_json() const {
  std::string out;
  // About what a file takes beside its path, and a chunk: the text is then built without being copied as it grows.
  std::size_t expected = 1024;
  // A chunk takes 83 characters beside its numbers, 64 of them the hash, so 112 leaves 29 digits
  // for both sizes. Too low an estimate costs only a reallocation.
  for (const FileEntry& f : files) expected += f.path.size() + 128 + f.chunks.size() * 112;
  out.reserve(expected);
  // Writes the name without escaping, so it suits only plain literal names; values go through
  // append_string.
  const auto key = [&](std::string_view name) {
    out += '"';
    out += name;
    out += "\":";
  };
  const auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    json::append_string(out, value);
  };
  const auto number = [&](std::string_view name, std::uint64_t value) {
    key(name);
    const fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
  };
  out += '{';
  number("schema", schema);
  // The pairs hold references to the members, so no text is copied for the loop.
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"game", game},
                                    {"channel", channel},
                                    {"platform", platform},
                                    {"version", version},
                                    {"created", created},
                                    {"exe", exe}}) {
    out += ',';
    text(name, value);
  }
  out += R"(,"notes":{)";
  text("version", notes.version);
  out += R"(,"items":[)";
  for (std::size_t i = 0; i < notes.items.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, notes.items[i]);
  }
  out += ']';
  // An empty link is left out, as is a false "exec" below; the readers fill in the same values for
  // absent keys.
  if (!notes.url.empty()) {
    out += ',';
    text("url", notes.url);
  }
  out += R"(},"files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    out += i > 0 ? ",{" : "{";
    text("path", f.path);
    out += ',';
    number("size", f.size);
    out += ',';
    text("sha256", f.sha256.hex());
    if (f.exec) out += R"(,"exec":true)";
    out += R"(,"chunks":[)";
    for (std::size_t j = 0; j < f.chunks.size(); ++j) {
      const Chunk& c = f.chunks[j];
      out += j > 0 ? ",{" : "{";
      text("h", c.h.hex());
      out += ',';
      number("s", c.s);
      out += ',';
      number("z", c.z);
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

Status Manifest::save(const std::filesystem::path& path) const {
  std::error_code ec;
  // For a bare file name this is skipped and `ec` stays clear, so the check below passes.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(os_error(ec.value()));
  auto temp = path;
  // The extension is replaced, not appended to: "installed.json" gives "installed.json.tmp" in the
  // same folder, ready to be renamed over the target.
  temp.replace_extension("json.tmp");
  return write_file_atomic(path, to_json(), {.temp_path = temp});
}

}  // namespace cv
