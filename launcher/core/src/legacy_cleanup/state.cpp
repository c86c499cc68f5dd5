/*
 * Turns the migration state into JSON and back, clears its notice and derives the front end's
 * status from it. Reading goes from file text to a parsed value, a Record and then field by field
 * into a fresh MigrationState; a failure on the way gives the defaults as a whole, not a half-read
 * state. Writing builds the whole document again and replaces the file. Nothing is kept in memory
 * between calls, so load_state reads the disk each time.
 */
#include "legacy_cleanup/state.hpp"

#include "fs.hpp"
#include "json.hpp"
#include "legacy_cleanup/real_files.hpp"

namespace cv::legacy_cleanup {
namespace {

// Positions in the key list that state_from_json hands to Record::open, so both must keep one
// order: kFreedBytes is 5 and "freedBytes" is the sixth key. A key inserted in the middle of one
// list alone would shift the later fields onto the wrong keys.
enum Field {
  kDone,
  kConfigMigrated,
  kLegacyInstallDir,
  kCompletedRoots,
  kRemovedRootsCount,
  kFreedBytes,
  kPreservedForeignFiles,
  kNoticePending,
  kUserdataDone,
  kDesktopDone,
  kLegacyConfigRemoved,
  kRemovingRoot,
  kRemovingBytes,
  kRemovingId,
};

Result<std::optional<std::string>> read_optional_string(const json::Value& value) {
  return json::read_nullable(value, json::read_string);
}

// Both halves are required, since an inode number is unique only within its device. An object
// lacking one is an error, and state_from_json then drops the whole state.
Result<FolderId> read_folder_id(const json::Value& value) {
  const auto record = CV_TRY(json::Record::open(value, "FolderId", {"device", "inode"}));
  return FolderId{.device = CV_TRY(record.required(0, json::read_u64)),
                  .inode = CV_TRY(record.required(1, json::read_u64))};
}

Result<std::optional<FolderId>> read_optional_folder_id(const json::Value& value) {
  return json::read_nullable(value, read_folder_id);
}

Result<std::vector<std::string>> read_strings(const json::Value& value) {
  return json::read_array(value, json::read_string);
}

// Reads one field into `out`; false when its value is of the wrong kind.
template <class Reader, class T>
bool take(const json::Record& record, Field field, Reader read, T& out) {
  // `out` still holds the field's default here and serves as the fallback: a file with only
  // {"done": true} leaves freedBytes at 0.
  auto value = record.optional(field, read, out);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

std::optional<MigrationState> state_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto record =
      json::Record::open(*value, "MigrationState",
                         {"done", "configMigrated", "legacyInstallDir", "completedRoots", "removedRootsCount",
                          "freedBytes", "preservedForeignFiles", "noticePending", "userdataDone", "desktopDone",
                          "legacyConfigRemoved", "removingRoot", "removingBytes", "removingId"});
  if (!record) return std::nullopt;
  MigrationState s;
  // The chain stops at the first field of the wrong kind. Fields read before it are already in
  // `s`, which is why `s` is local and dropped on failure.
  const bool ok = take(*record, kDone, json::read_bool, s.done) &&
                  take(*record, kConfigMigrated, json::read_bool, s.configMigrated) &&
                  take(*record, kLegacyInstallDir, read_optional_string, s.legacyInstallDir) &&
                  take(*record, kCompletedRoots, read_strings, s.completedRoots) &&
                  take(*record, kRemovedRootsCount, json::read_u64, s.removedRootsCount) &&
                  take(*record, kFreedBytes, json::read_u64, s.freedBytes) &&
                  take(*record, kPreservedForeignFiles, json::read_u64, s.preservedForeignFiles) &&
                  take(*record, kNoticePending, json::read_bool, s.noticePending) &&
                  take(*record, kUserdataDone, json::read_bool, s.userdataDone) &&
                  take(*record, kDesktopDone, json::read_bool, s.desktopDone) &&
                  take(*record, kLegacyConfigRemoved, json::read_bool, s.legacyConfigRemoved) &&
                  take(*record, kRemovingRoot, read_optional_string, s.removingRoot) &&
                  take(*record, kRemovingBytes, json::read_u64, s.removingBytes) &&
                  take(*record, kRemovingId, read_optional_folder_id, s.removingId);
  if (!ok) return std::nullopt;
  return s;
}

json::Ordered nullable(const std::optional<std::string>& text) {
  return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

// A missing identity is written as null, which read_optional_folder_id turns back into nullopt.
json::Ordered nullable(const std::optional<FolderId>& id) {
  if (!id) return nullptr;
  return {{"device", static_cast<std::uint64_t>(id->device)}, {"inode", static_cast<std::uint64_t>(id->inode)}};
}

// Pretty JSON, keys in declared order, without a final line feed.
std::string state_to_json(const MigrationState& s) {
  const json::Ordered value = {
      {"done", s.done},
      {"configMigrated", s.configMigrated},
      {"legacyInstallDir", nullable(s.legacyInstallDir)},
      {"completedRoots", s.completedRoots},
      {"removedRootsCount", s.removedRootsCount},
      {"freedBytes", s.freedBytes},
      {"preservedForeignFiles", s.preservedForeignFiles},
      {"noticePending", s.noticePending},
      {"userdataDone", s.userdataDone},
      {"desktopDone", s.desktopDone},
      {"legacyConfigRemoved", s.legacyConfigRemoved},
      {"removingRoot", nullable(s.removingRoot)},
      {"removingBytes", s.removingBytes},
      {"removingId", nullable(s.removingId)},
  };
  // A folder name on Linux may hold bytes that are not UTF-8, and the library's default handler
  // throws on them. With `replace` they become U+FFFD and the save goes on.
  return value.dump(2, ' ', false, json::Ordered::error_handler_t::replace);
}

}  // namespace

std::filesystem::path state_file(const CleanupEnv& env) {
  return env.state_dir / "migration" / "cindervox_removed.json";
}

MigrationState load_state(const CleanupEnv& env) {
  const auto text = read_real_file(state_file(env));
  if (!text) return {};
  return state_from_json(*text).value_or(MigrationState{});
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_file_atomic_unique(target, bytes, 0666, false, "state");
}

// Writes all the fields, so a caller must change a state it got from load_state: saving a fresh
// one with a single field set would reset the other thirteen.
Status save_state_atomic(const CleanupEnv& env, const MigrationState& state) {
  return write_atomic(state_file(env), state_to_json(state));
}

// A missing or invalid file loads as the defaults, with no notice pending, so this does not create
// one. When the save fails its error is returned instead of the changed state.
Result<MigrationState> acknowledge_notice(const CleanupEnv& env) {
  MigrationState state = load_state(env);
  if (!state.noticePending) return state;
  state.noticePending = false;
  CV_TRY(save_state_atomic(env, state));
  return state;
}

CleanupStatus status_from_state(const MigrationState& state) {
  // Only the word depends on both flags; the bytes and the notice pass through unchanged. With
  // done true, no notice pending and 500 bytes freed, the result is "idle" with 500.
  return {.state = state.done && state.noticePending ? "done" : "idle",
          .freedBytes = state.freedBytes,
          .noticePending = state.noticePending};
}

}  // namespace cv::legacy_cleanup
