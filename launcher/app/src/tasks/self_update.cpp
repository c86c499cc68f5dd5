/*
 * Makes one update attempt on the calling thread. Two closures, one for the feed and one for the
 * package, carry the updater's requests over pinned TLS; each owns its client and a copy of the
 * stop token, so it outlives the function that built it. The feed's answer is collected whole,
 * while the package passes to a sink piece by piece under stall limits. A run that ends before the
 * check leaves no trace, and a failed check or install leaves a log line.
 */
#include "tasks/self_update.hpp"

#include "env.hpp"
#include "json.hpp"
#include "log.hpp"
#include "net/client.hpp"
#include "net/fetch.hpp"
#include "net/status.hpp"
#include "net/tls.hpp"
#include "version.hpp"

namespace cv::app {
namespace {

std::string version_payload(const std::string& version) { return json::to_text(json::Sorted{{"version", version}}); }

std::int64_t seconds(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

Result<updater::Fetch> pinned_client_fetch(std::stop_token stop) {
  auto client = CV_TRY(net::client());
  return updater::Fetch(
      [client = std::move(client), stop](const std::string& url, std::uint64_t cap) -> Result<std::string> {
        auto reply = CV_TRY(client.send({.url = url, .stop = stop}, cap));
        if (reply.status < 200 || reply.status > 299) return fail(net::status_error(reply.status, url));
        // The body is a member of a local, which a plain return would copy, so the move is spelled
        // out.
        return std::move(reply.body);
      });
}

Result<updater::Download> pinned_client_download(std::stop_token stop, PackageLimits limits) {
  auto tls = CV_TRY(net::tls_config());
  // A client of its own, because the package needs the whole-request limit off and the stall waits
  // must run on the clock in the limits.
  auto client =
      CV_TRY(net::Client::make({.tls = std::move(tls), .request_timeout = net::kNoLimit, .clock = limits.clock}));
  return updater::Download([client = std::move(client), stop, limits](const std::string& url, std::uint64_t cap,
                                                                      const updater::Sink& sink) -> Status {
    auto transfer = CV_TRY(client.start({.url = url, .stop = stop}));
    const auto answered = CV_TRY(transfer.wait_headers(limits.answer_stall));
    // Running out of time comes back as a value and not as an error, so CV_TRY lets it through and
    // it is turned into a failure here.
    if (answered == net::Outcome::limit) return fail("stall: no answer in {} s", seconds(limits.answer_stall));
    if (transfer.status() < 200 || transfer.status() > 299) return fail(net::status_error(transfer.status(), url));
    // An announced length over the cap ends the transfer before a byte of the body is read. An
    // answer without a usable length goes on, and the running count below bounds it.
    if (const auto length = net::parse_content_length(transfer.headers()); length && *length > cap)
      return fail("response of {} bytes exceeds {} bytes", *length, cap);
    std::uint64_t received = 0;
    for (std::string piece;;) {
      const auto next = CV_TRY(transfer.next_piece(piece, limits.body_stall));
      if (next == net::Outcome::end) return {};
      if (next == net::Outcome::limit)
        return fail("stall: no byte in {} s after {} bytes", seconds(limits.body_stall), received);
      received += piece.size();
      // Tested before the sink sees the piece, so at most `cap` bytes are handed on. With a cap of
      // 100, pieces of 60 and 40 pass; with 60 and 41 the second fails and the sink has had 60.
      if (received > cap) return fail("response exceeds {} bytes", cap);
      CV_TRY(sink(piece));
    }
  });
}

bool version_differs(const updater::Version& current, const updater::Release& release) {
  const updater::Version& offered = release.version;
  // No order is looked at: with 1.3.2 running, an offered 1.3.1 differs just as 1.3.3 does, and so
  // does a release that changes only the build field.
  const bool equal = current.major == offered.major && current.minor == offered.minor &&
                     current.patch == offered.patch && current.pre == offered.pre && current.build == offered.build;
  return !equal;
}

void self_update(Shell& shell, const SelfUpdateSetup& setup) {
  if (env_var_os("NO_SELF_UPDATE")) return;
  auto fetch = setup.pinned_fetch();
  auto download = setup.pinned_download();
  if (!fetch || !download) return;
  auto updater = updater::Updater::build(setup.config, kLauncherVersion, version_differs, std::move(*fetch),
                                         std::move(*download), setup.program);
  if (!updater) return;
  auto update = updater->check();
  if (!update) {
    log::line("launcher: self-update check: {}", update.error().render());
    return;
  }
  // Two levels: the outer result says whether the check worked, the inner one whether there is
  // something to install.
  if (!*update) return;
  const std::string& version = (*update)->version();
  // A failed emit changes nothing: the update goes on, and the next start tells the page anyway.
  shell.emit("launcher_updating", version_payload(version));
  // The page has already been told of the update, and on failure no second event follows, so it
  // must cope with "launcher_updating" alone.
  if (auto installed = (*update)->download_and_install(); !installed) {
    log::line("launcher: self-update {}: {}", version, installed.error().render());
    return;
  }
  shell.emit("launcher_updated", version_payload(version));
}

void self_update_task(Shell& shell, std::stop_token stop) {
  SelfUpdateSetup setup;
  // Replaces the default builder, whose token can't be stopped; both builders share this one, so a
  // single stop ends the check or the download.
  setup.pinned_fetch = [stop] { return pinned_client_fetch(stop); };
  setup.pinned_download = [stop] { return pinned_client_download(stop); };
  self_update(shell, setup);
}

}  // namespace cv::app
