/*
 * Signs the player in and out: login posts the credentials and keeps the returned session, and
 * logout drops the session here before telling the server, whose answer is ignored.
 */
#include "commands/command_bodies.hpp"
#include "session_store.hpp"

namespace cv::app {

Answer login(Launcher& launcher, const std::string& path, const std::string& name, const std::string& password,
             bool remember, std::stop_token stop) {
  const auto [base, client] = api_context(launcher);
  const json::Ordered body = {{"name", name}, {"password", password}};
  auto session = api::api_post(client, base, path, body, std::nullopt, read_session, std::move(stop));
  if (!session) return std::unexpected(std::string(session.error().code().value_or("network")));
  launcher.session.set(std::move(*session));
  launcher.settings.with([&](Settings& s) { s.remember = remember; });
  save_settings(launcher);
  save_session(launcher);
  return nullptr;
}

Answer logout(Launcher& launcher, std::stop_token stop) {
  // Taken out in one step under the lock, so of two logouts at once only one gets the token and
  // posts it.
  auto taken = launcher.session.with([](std::optional<Session>& s) { return std::exchange(s, std::nullopt); });
  save_session(launcher);
  if (taken) {
    const auto [base, client] = api_context(launcher);
    (void)api::api_post(client, base, "/auth/logout", json::Ordered::object(), taken->token, std::move(stop));
  }
  return nullptr;
}

}  // namespace cv::app
