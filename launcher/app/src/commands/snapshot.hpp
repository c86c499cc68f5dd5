#pragma once
// The state object the front end draws its screens from (get_state).

#include <filesystem>
#include <optional>

#include "app.hpp"
#include "state.hpp"

namespace cv::app {

// The whole state; "news" only when `news_rev` is absent or differs from the feed's revision. Fails only when
// the install plan could not be computed.
Result<json::Sorted> state_json(App& app, Launcher& launcher, std::optional<std::uint64_t> news_rev);

// The longest prefix of the path that exists, else ".".
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path);

}  // namespace cv::app
