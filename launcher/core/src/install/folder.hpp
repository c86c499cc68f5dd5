#pragma once
// One channel's install folder and what lives in it: the install index and its journal, the installed manifest,
// the staged chunks and the plan made from all of them. Reading it needs no network, so the state snapshot,
// Play and the report ask it directly.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "digest.hpp"
#include "error.hpp"
#include "install/index.hpp"
#include "manifest.hpp"

namespace cv {

struct InstallPlan;

namespace install {

// The index's members live in index.cpp beside its file format, the plan's in plan.cpp.
struct InstallFolder {
  std::filesystem::path root{};  // every path the installer touches lies beneath it

  // index.json with the journal replayed over it. Never fails: anything unreadable counts as absent.
  InstallIndex load_index() const { return read_index().index; }
  // load_index, noting whether index.json alone says all of it.
  LoadedIndex read_index() const;
  // Replaces index.json (flushed to disk before the rename) and then drops the journal.
  Status save_index(const InstallIndex& index) const;
  // Applies `change`, which tells whether it changed anything, to `loaded` and saves the result as save_index
  // does; leaves index.json as it is when that would change nothing. `loaded` is then what index.json says.
  Status update_index(LoadedIndex& loaded, const std::function<bool(InstallIndex&)>& change) const;
  // update_index keeping only the entries of the paths `manifest` lists.
  Status save_listed(LoadedIndex& loaded, const Manifest& manifest) const;
  // Appends one journal line for a file just placed.
  Status append_journal(std::string_view path, const IndexEntry& entry) const;
  // The manifest of the installed build (installed.json), or nothing when it is missing or invalid.
  std::optional<Manifest> installed() const;

  // Install plan (plan.hpp), from the index and the files on disk, or from what a repair scan just found.
  InstallPlan plan(const Manifest& manifest, std::optional<Verified> verified = std::nullopt) const;
  // The staged file of one downloaded chunk, named by its hash in hexadecimal.
  std::filesystem::path staging_chunk(const Sha256Digest& hash) const;
};

}  // namespace install
}  // namespace cv
