#pragma once
// The front end's 20 commands: one table (commands.cpp) gives each its name, whether it runs at once or as a
// task, and its handler; every call is answered once, with a JSON value or a short error text.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app.hpp"
#include "json.hpp"
#include "state.hpp"

namespace cv::app {

using Answer = std::expected<json::Sorted, std::string>;
using Reply = std::function<void(Answer)>;

// Runs the command `name` with its JSON arguments and answers through `reply` exactly once. Returns false, without
// answering, for a name that is not a command.
bool invoke_handler(App& app, const std::shared_ptr<Launcher>& launcher, std::string_view name,
                    const json::Sorted& args, Reply reply);

}  // namespace cv::app
