/*
 * Imports the older launcher's settings.json into optional preferences and an install folder for
 * the cleanup to search. The saved state is loaded first and can end the call at once; otherwise
 * the small readers pick out single values and the state is saved before anything is returned. A
 * value of the wrong type or outside its accepted list leaves just its own field absent, so one
 * bad setting does not spoil the others.
 */
#include "legacy_cleanup/import.hpp"

#include <initializer_list>
#include <string_view>

#include "json.hpp"
#include "legacy_cleanup/real_files.hpp"
#include "log.hpp"
#include "redact.hpp"
#include "text.hpp"

namespace cv::legacy_cleanup {
namespace {

std::optional<bool> flag(const json::Value& old, std::string_view key) {
  const json::Value* v = json::member(old, key);
  if (!v) return std::nullopt;
  // Only a real JSON boolean counts; 1 or "true" leaves the preference absent.
  if (const bool* b = std::get_if<bool>(&v->data)) return *b;
  return std::nullopt;
}

std::optional<std::string> one_of(const json::Value& old, std::string_view key,
                                  std::initializer_list<std::string_view> accepted) {
  const json::Value* v = json::member(old, key);
  const std::string* text = v ? v->string() : nullptr;
  if (!text) return std::nullopt;
  // The match is exact, so "EN" is not taken for "en".
  for (std::string_view a : accepted)
    if (*text == a) return *text;
  return std::nullopt;
}

std::optional<std::uint64_t> count(const json::Value& old, std::string_view key) {
  const json::Value* v = json::member(old, key);
  if (!v) return std::nullopt;
  auto n = json::read_u64(*v);
  return n ? std::optional(*n) : std::nullopt;
}

LegacyPrefs prefs_from(const json::Value& old) {
  return {.language = one_of(old, "language", {"ru", "en"}),
          .motion = flag(old, "motion"),
          .limitMBps = count(old, "limitMBps"),
          .autoCloseOnLaunch = flag(old, "autoCloseOnLaunch"),
          .graphicsMode = one_of(old, "graphicsMode", {"compat", "auto", "full"}),
          .crashReports = flag(old, "crashReports"),
          .route = one_of(old, "route", {"relay", "direct"})};
}

std::optional<std::string> install_dir_from(const json::Value& old) {
  const json::Value* v = json::member(old, "installDir");
  const std::string* text = v ? v->string() : nullptr;
  if (!text) return std::nullopt;
  // The trimmed text is what gets stored: "  /g/old " becomes "/g/old", and a value of blanks
  // alone counts as absent.
  std::string trimmed(trim_ws(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

Result<MigrationOutcome> migrate_legacy_config(const CleanupEnv& env, bool settings_exists) {
  MigrationOutcome outcome{.state = load_state(env)};
  // On this early return nothing is read from the older file or saved, so prefs stays absent and
  // parsed stays false.
  if (outcome.state.done || outcome.state.configMigrated) return outcome;

  const std::filesystem::path old_dir = env.config_root / "cindervox-launcher";
  std::optional<json::Value> old;
  if (auto text = read_real_file_in(old_dir, "settings.json"))
    if (auto value = json::parse(*text)) old = std::move(*value);
  outcome.parsed = old.has_value();
  if (old) {
    // The install folder is taken even when this launcher already has settings, because the
    // cleanup needs it either way. If the older file names none, the value loaded with the state
    // stays.
    if (auto dir = install_dir_from(*old)) outcome.state.legacyInstallDir = std::move(dir);
    if (!settings_exists) outcome.prefs = prefs_from(*old);
  }

  // The flag is set even when no older file was found or it did not parse. It must be set before
  // the save; if the save fails, the caller gets the error and no preferences.
  outcome.state.configMigrated = true;
  CV_TRY(save_state_atomic(env, outcome.state));
  if (outcome.parsed)
    log::line("launcher: migrated safe prefs from {} (legacy_install_dir_present={})", redact::shown_path(old_dir),
              outcome.state.legacyInstallDir.has_value());
  return outcome;
}

}  // namespace cv::legacy_cleanup
