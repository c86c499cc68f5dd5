#pragma once
// A headless launcher for application tests: a temporary data folder and install folder, the real pinned
// clients, a fake shell and a runtime.

#include <future>
#include <memory>
#include <optional>

#include "app.hpp"
#include "commands/commands.hpp"
#include "fake_shell.hpp"
#include "net/client.hpp"
#include "state.hpp"
#include "testkit.hpp"

namespace cv::testkit {

class AppFixture {
 public:
  // `client`: the general client, by default the program's.
  explicit AppFixture(net::Endpoints endpoints = {}, std::optional<net::Client> client = std::nullopt) {
    std::filesystem::create_directories(dir / "data");
    app::Settings settings = app::Settings::fresh();
    settings.installDir = (dir / "games").string();
    launcher = std::make_shared<app::Launcher>(std::move(endpoints), client ? *client : *net::client(),
                                               *net::download_client(), dir / "data", settings);
  }
  // Waits for every task before the state they use goes.
  ~AppFixture() { runtime.reset(); }

  // Calls a command and waits for its answer.
  app::Answer call(std::string_view name, const json::Sorted& args = json::Sorted::object()) {
    auto answer = std::make_shared<std::promise<app::Answer>>();
    auto result = answer->get_future();
    const bool known =
        app::invoke_handler(app, launcher, name, args, [answer](app::Answer a) { answer->set_value(std::move(a)); });
    if (!known) return std::unexpected("unknown command");
    return result.get();
  }

  std::filesystem::path settings_file() const { return dir / "data" / "settings.json"; }
  std::filesystem::path session_file() const { return dir / "data" / "session.json"; }

  TempDir dir;
  FakeShell shell;
  std::unique_ptr<app::Runtime> runtime = std::make_unique<app::Runtime>();
  app::App app{shell, *runtime, [](app::Launcher&, std::stop_token) {}};
  std::shared_ptr<app::Launcher> launcher;
};

}  // namespace cv::testkit
