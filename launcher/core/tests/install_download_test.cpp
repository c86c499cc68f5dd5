#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <zstd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "build_hosts.hpp"
#include "chunk.hpp"
#include "clock.hpp"
#include "digest.hpp"
#include "held_names.hpp"
#include "https_server.hpp"
#include "install/control.hpp"
#include "install/download.hpp"
#include "install/held.hpp"
#include "install/mover.hpp"
#include "install/plan.hpp"
#include "log_capture.hpp"
#include "root_host.hpp"

namespace cv::install {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

std::string zstd(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  return out;
}

struct TestChunk {
  std::string raw;
  std::string stored = zstd(raw);
  Chunk chunk{Sha256Digest::of(raw), raw.size(), stored.size()};
};

// Bytes that hardly compress, so stored sizes stay close to raw sizes.
TestChunk make_chunk(std::size_t size, char seed = 'a') {
  std::string raw(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<unsigned char>(seed);
  for (char& byte : raw) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<char>(x >> 56);
  }
  return TestChunk{raw};
}

// The stored bytes from where the request's Range asks on, as a build host answers.
Reply rest_of(const std::string& stored, const testkit::SeenRequest& request) {
  const std::string* range = request.header("Range");
  if (!range) return Reply{.body = stored};
  const std::size_t from = std::stoull(range->substr(std::string_view("bytes=").size()));
  return Reply{.status = 206,
               .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", from, stored.size() - 1, stored.size())}},
               .body = stored.substr(from)};
}

TEST(PickHostSlot, MostFreeSlotsLaterOnATieHealthyFirst) {
  net::HostHealth health;
  const std::vector<std::string> hosts = {"h0", "h1", "h2"};
  auto stats = [](std::vector<std::pair<int, int>> records) {
    HostStats out(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      out[i].in_flight = records[i].first;
      out[i].limit = records[i].second;
    }
    return out;
  };
  EXPECT_EQ(pick_host_slot(stats({{2, 6}, {0, 6}, {2, 6}}), hosts, health), 1u);
  EXPECT_EQ(pick_host_slot(stats({{0, 6}, {0, 6}}), hosts, health), 1u);
  EXPECT_EQ(pick_host_slot(stats({{6, 6}, {1, 1}, {7, 6}}), hosts, health), std::nullopt);
  health.mark_unhealthy_for("h0", 300s);
  EXPECT_EQ(pick_host_slot(stats({{0, 16}, {5, 6}}), hosts, health), 1u);
  health.mark_unhealthy_for("h1", 300s);
  health.mark_unhealthy_for("h2", 300s);
  EXPECT_EQ(pick_host_slot(stats({{0, 16}, {5, 6}}), hosts, health), 0u);
}

TEST(Pacer, HalfASecondOfCreditThenTheRate) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> stored;
  std::vector<std::chrono::nanoseconds> waits;
  for (int piece = 0; piece < 16; ++piece) {
    stored = next_send_time(stored, now, 256 << 10, 1 << 20);
    waits.push_back(std::max(*stored - now, std::chrono::nanoseconds(0)));
  }
  EXPECT_EQ(waits[0], 0ns);
  EXPECT_EQ(waits[1], 0ns);
  EXPECT_EQ(waits[2], 250ms);
  EXPECT_EQ(waits[15], 3500ms);
  // Old schedule far in the past: still only half a second of credit.
  EXPECT_EQ(next_send_time(now - 1h, now, 1 << 20, 1 << 20), now + 500ms);
}

class Download : public ::testing::Test {
 protected:
  Download() {
    // The client's limits and the fetch's waits run on a clock the test moves; no wait between rounds.
    settings_.clock = clock_;
    settings_.round_delay = 0ns;
    auto client = *net::download_settings();
    client.clock = clock_;
    installer_.chunk_client = std::make_shared<net::Client>(*net::Client::make(std::move(client)));
    std::filesystem::create_directories(staging_chunks_dir(installer_.root));
  }

  void use_hosts(std::vector<std::string> hosts) {
    installer_.hosts = std::move(hosts);
    stats_ = HostStats(installer_.hosts.size());
  }
  Result<Bytes> fetch(const Chunk& chunk) { return fetch_chunk(installer_, chunk, 0, received_, stats_, settings_); }
  // A fetch anew, counting from 0, from one host.
  Result<Bytes> fetch_from(const std::string& host, const Chunk& chunk) {
    use_hosts({host});
    received_ = 0;
    return fetch(chunk);
  }
  std::vector<std::string> chunk_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines())
      if (line.starts_with("launcher: chunk ")) out.push_back(line);
    return out;
  }
  // A host's pace: before each piece after the first, once the fetch has taken all sent so far (or has given
  // the host up), `step` passes on the test's clock. Time thus passes while the fetch waits for the host.
  std::function<void(std::size_t)> pace(std::chrono::nanoseconds step) {
    return [this, step](std::size_t sent) {
      if (sent == 0) return;
      testkit::eventually([&] { return received_.load() >= sent || !chunk_lines().empty(); });
      clock_->advance(step);
    };
  }
  // The Range header of each request the server saw, "" for none.
  static std::vector<std::string> ranges_seen(const testkit::HttpsServer& server) {
    std::vector<std::string> out;
    for (const auto& request : server.requests())
      out.push_back(request.header("Range") ? *request.header("Range") : "");
    return out;
  }
  // A loopback port where nothing listens.
  static std::string refusing_host() {
    testkit::HttpsServer gone;
    return gone.url("");
  }

  testkit::LogCapture log_;
  testkit::TempDir dir_;
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>();
  net::HostHealth health_;
  FetchSettings settings_{.health = &health_};
  Installer installer_{{.root = dir_ / "game"}, {.control = std::make_shared<Control>()}};
  HostStats stats_;
  std::atomic<std::uint64_t> received_{0};
  testkit::HttpsServer good_;
};

TEST_F(Download, RefusingHostCoolsDownAndTheNextHostServes) {
  const TestChunk c = make_chunk(5000);
  good_.push({.body = c.stored});
  const std::string refusing = refusing_host();
  use_hosts({refusing, good_.url("")});
  auto got = fetch(c.chunk);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, c.raw);
  EXPECT_TRUE(health_.is_cooled_down(refusing));
  EXPECT_EQ(stats_[0].limit.load(), 1u);
  EXPECT_EQ(stats_[0].errors.load(), 1u);
  EXPECT_EQ(stats_[1].bytes.load(), c.stored.size());
  EXPECT_EQ(received_.load(), c.stored.size());
  const auto lines = chunk_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      fmt::format("launcher: chunk {} from {} (round 1): ", c.chunk.h.hex().substr(0, 12), refusing)))
      << lines[0];
  // The cool-down is logged as it starts, before the line of the attempt that caused it.
  const auto all = log_.lines();
  const auto cooling = std::ranges::find(all, fmt::format("launcher: host {} unhealthy; skipping for 300 s", refusing));
  const auto attempt = std::ranges::find(all, lines[0]);
  EXPECT_TRUE(cooling < attempt);
}

// A host whose name is still being looked up when the connect time-out passes is nothing against it: the chunk
// goes to the next host, and the named host serves the next chunk once the same look-up has answered.
TEST_F(Download, AHostWhoseNameComesLateIsNotCooledAndServesOnceAnswered) {
  const auto names = testkit::HeldNames::make();
  auto client = *net::download_settings();
  client.clock = clock_;
  client.resolver = net::Resolver(testkit::HeldNames::lookup(names), clock_);
  installer_.chunk_client = std::make_shared<net::Client>(*net::Client::make(std::move(client)));
  testkit::HttpsServer named;
  const TestChunk first = make_chunk(3000), second = make_chunk(3000, 'b');
  good_.push({.body = first.stored});
  named.push({.body = second.stored});
  use_hosts({fmt::format("https://build.moltrix.test:{}", named.port()), good_.url("")});

  auto fetching = std::async(std::launch::async, [&] { return fetch(first.chunk); });
  // The clock moves only until the wait for the name has given up, so no limit passes on the next host.
  clock_->advance_until([&] { return !chunk_lines().empty(); });
  auto got = fetching.get();
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, first.raw);
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].limit.load(), 6u);
  EXPECT_EQ(stats_[0].errors.load(), 1u);

  names->answer(std::vector<std::string>{"127.0.0.1"});
  auto again = fetch(second.chunk);
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(*again, second.raw);
  EXPECT_EQ(named.requests().size(), 1u);
  EXPECT_EQ(names->asked(), 1);
}

TEST_F(Download, NotFoundEverywhereTakesThreeRounds) {
  const TestChunk c = make_chunk(100);
  testkit::HttpsServer other;
  use_hosts({good_.url(""), other.url("")});
  auto got = fetch(c.chunk);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().http_status(), 404);
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].limit.load(), 6u);
  EXPECT_EQ(stats_[0].errors.load(), 3u);
  std::vector<std::string> rounds;
  for (const auto& line : chunk_lines()) rounds.push_back(line.substr(line.find("(round"), 9));
  EXPECT_EQ(rounds,
            (std::vector<std::string>{"(round 1)", "(round 1)", "(round 2)", "(round 2)", "(round 3)", "(round 3)"}));
}

TEST_F(Download, AnswersBeyondTheManifestSizeAndChecksBeforeAnyRequest) {
  const TestChunk c = make_chunk(3000);
  use_hosts({good_.url("")});
  {
    SCOPED_TRACE("declared length over z");
    good_.handle([body = c.stored + "x"](const testkit::SeenRequest&) { return Reply{.body = body}; });
    auto got = fetch(c.chunk);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().render(),
              fmt::format("chunk response size {} exceeds manifest size {}", c.stored.size() + 1, c.stored.size()));
  }
  {
    SCOPED_TRACE("undeclared body over z");
    good_.handle([body = c.stored + "x"](const testkit::SeenRequest&) { return Reply{.body = body, .chunked = true}; });
    auto got = fetch(c.chunk);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().render(),
              fmt::format("chunk response exceeded manifest size ({} > {})", c.stored.size() + 1, c.stored.size()));
    EXPECT_EQ(received_.load(), 0u);
  }
  {
    SCOPED_TRACE("corrupt body");
    const TestChunk other = make_chunk(3000, 'b');
    good_.handle([body = other.stored](const testkit::SeenRequest&) { return Reply{.body = body}; });
    Chunk wrong = c.chunk;
    wrong.z = other.stored.size();
    auto got = fetch(wrong);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "hash-mismatch");
    EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  }
  const std::size_t requests = good_.requests().size();
  const std::pair<Chunk, std::string> refused[] = {
      {Chunk{c.chunk.h, kChunkLimit + 1, 1}, "chunk raw size 67108865 exceeds limit 67108864"},
      {Chunk{c.chunk.h, 1, kChunkLimit + 1}, "chunk stored size 67108865 exceeds limit 67108864"},
  };
  for (const auto& [chunk, text] : refused) {
    auto got = fetch(chunk);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().render(), text);
  }
  EXPECT_EQ(good_.requests().size(), requests);
}

// Only a 200 answer carries the chunk, even when another answer holds the chunk's very bytes.
TEST_F(Download, AnswerOtherThan200FailsWithItsStatus) {
  const TestChunk c = make_chunk(2000);
  use_hosts({good_.url("")});
  const std::string whole = fmt::format("bytes 0-{}/{}", c.stored.size() - 1, c.stored.size());
  const Reply replies[] = {
      {.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = c.stored},
      {.status = 204},
      {.status = 206, .headers = {{"Content-Range", whole}}, .body = c.stored},
      {.status = 203, .body = c.stored},
  };
  for (const Reply& reply : replies) {
    SCOPED_TRACE(reply.status);
    good_.handle([reply](const testkit::SeenRequest&) { return reply; });
    auto got = fetch(c.chunk);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().render(), fmt::format("http-{}", reply.status));
    EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  }
}

// A host that stops sending in the middle of a body is cut at the stall limit: what it sent is kept and it is
// asked again for the rest, with nothing held against it. A host that then does not answer at all, while the link
// counts as up (here its silence limit lies beyond the test's), cools down.
TEST_F(Download, StallInTheBodyIsAskedAgainAndNoAnswerCoolsTheHostDown) {
  const TestChunk c = make_chunk(150'000);
  const std::size_t sent = 100'000;
  settings_.link_quiet = 2h;
  auto stalled = std::make_shared<testkit::Gate>(), silent = std::make_shared<testkit::Gate>();
  good_.push({.body = c.stored, .hold = stalled, .hold_at = sent});
  good_.push({.body = c.stored, .hold = silent});
  good_.handle([body = c.stored](const testkit::SeenRequest&) { return Reply{.body = body}; });
  use_hosts({good_.url("")});
  // The answer's limit lies far beyond the body's, so that the clock, moved a second at a time until the request
  // for the rest reaches the host, cannot pass it while that request is still on its way, however slow the machine.
  settings_.answer_stall = 1h;
  auto got = std::async(std::launch::async, [&] { return fetch(c.chunk); });
  // Once the first bytes are in, the host says nothing more until the stall limit has passed; then it does not
  // answer until the answer's limit has passed.
  ASSERT_TRUE(testkit::eventually([&] { return received_.load() == sent; }));
  clock_->advance_until([&] { return good_.requests().size() == 2; });
  clock_->advance(1h);
  const std::string cooled = fmt::format("launcher: host {} unhealthy; skipping for 300 s", installer_.hosts[0]);
  ASSERT_TRUE(testkit::eventually([&] { return log_.contains(cooled); }));
  auto chunk = got.get();
  stalled->open();
  silent->open();
  ASSERT_TRUE(chunk) << chunk.error().render();
  EXPECT_EQ(*chunk, c.raw);
  const auto lines = chunk_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stall: no answer in 3600 s"), std::string::npos) << lines[0];
  const auto seen = good_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(*seen[1].header("Range"), fmt::format("bytes={}-", sent));
  // Cooled down and held at one slot; the later success on the same host marks it healthy again.
  EXPECT_EQ(stats_[0].limit.load(), 1u);
  EXPECT_EQ(stats_[0].errors.load(), 1u);
}

// A long pause and a low bandwidth limit neither fail a download nor count against the host: the stall limits
// and the client's low-speed floor do not run while the task waits.
TEST_F(Download, LongPauseAndLowRateNeverFailNorCoolDown) {
  const TestChunk c = make_chunk(400'000);
  good_.push({.body = c.stored});
  use_hosts({good_.url("")});
  // Sixteen minutes of pause; at 128 B/s the chunk's pace alone takes 52 minutes, so however the body arrives in
  // pieces, more than half an hour remains after the resume: each far beyond the stall limits (15 s, 10 s), and
  // the rate far under the floor (1 KiB/s over a minute).
  installer_.control->set_rate(128);
  auto got = std::async(std::launch::async, [&] { return fetch(c.chunk); });
  ASSERT_TRUE(testkit::eventually([&] { return clock_->sleeping(); }));
  installer_.control->pause();
  clock_->advance(16min);
  installer_.control->resume();
  const auto resumed = clock_->now();
  // The clock moves only while the pacer waits on it.
  while (got.wait_for(1ms) != std::future_status::ready) clock_->wake_next();
  auto chunk = got.get();
  ASSERT_TRUE(chunk) << chunk.error().render();
  EXPECT_EQ(*chunk, c.raw);
  EXPECT_GT(clock_->now() - resumed, 30min);
  EXPECT_TRUE(chunk_lines().empty());
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].errors.load(), 0u);
}

// However long a chunk takes, a host that keeps sending is neither cut nor blamed: here 2 KiB/s for 156 s, beyond
// the 120 s that a document may take.
TEST_F(Download, SlowButSendingHostIsNeitherCutNorBlamed) {
  const TestChunk c = make_chunk(320 << 10);
  good_.push({.body = c.stored, .piece = 8 << 10, .before_piece = pace(4s)});
  use_hosts({good_.url("")});
  const auto started = clock_->now();
  auto got = fetch(c.chunk);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, c.raw);
  EXPECT_GT(clock_->now() - started, 150s);
  EXPECT_TRUE(chunk_lines().empty());
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].errors.load(), 0u);
  EXPECT_EQ(good_.requests().size(), 1u);
}

// A host that sends under the low-speed floor for a whole minute of waiting is cut: less than a real share in a
// minute is a failed try, and the host cools down. What it sent is kept: the next host (a real one) is asked for
// the rest only, and the chunk's hash shows that the two parts belong together.
TEST_F(Download, HostUnderTheFloorIsCutAndTheRestAskedFor) {
  const TestChunk c = make_chunk(200 << 10);
  testkit::HttpsServer trickle;
  trickle.push({.body = c.stored, .piece = 512, .before_piece = pace(1s)});
  testkit::TempDir root;
  testkit::write_text(root / chunk_url(".", c.chunk.h), c.stored);
  testkit::NginxHosts real(root.path());
  use_hosts({trickle.url(""), real.bases()[0]});
  auto got = fetch(c.chunk);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, c.raw);
  EXPECT_EQ(trickle.requests().size(), 1u);
  const auto lines = chunk_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(round 1): "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("too slow"), std::string::npos) << lines[0];
  EXPECT_TRUE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].errors.load(), 1u);
  EXPECT_GT(stats_[0].bytes.load(), 0u);
  EXPECT_LT(stats_[0].bytes.load(), kProgressShare);
  EXPECT_EQ(stats_[0].bytes.load() + stats_[1].bytes.load(), c.stored.size());
  EXPECT_EQ(received_.load(), c.stored.size());
}

// A cut chunk is asked for from where it stopped. A partial answer is taken only when it continues exactly the
// bytes held, a whole answer starts over, and a partial answer that does not fit drops them: the next attempt
// asks for the whole chunk. Each byte of the chunk is counted once.
TEST_F(Download, CutChunkIsAskedForTheRest) {
  const TestChunk c = make_chunk(200'000);
  const std::size_t cut = 80'000, z = c.stored.size();
  const std::string rest = c.stored.substr(cut);
  const auto partial = [&](std::string range, std::string body, net::Headers more = {}) {
    more.push_back({"Content-Range", "bytes " + range});
    return Reply{.status = 206, .headers = std::move(more), .body = std::move(body)};
  };
  struct Case {
    const char* name;
    Reply answer;
    const char* refused;  // nullptr: taken
  };
  const Case cases[] = {
      {"the rest", partial(fmt::format("{}-{}/{}", cut, z - 1, z), rest), nullptr},
      {"the rest, total not given", partial(fmt::format("{}-{}/*", cut, z - 1), rest), nullptr},
      {"the whole chunk again", {.body = c.stored}, nullptr},
      {"from the start", partial(fmt::format("0-{}/{}", z - 1, z), c.stored), "unsafe-range-resume"},
      {"another total", partial(fmt::format("{}-{}/{}", cut, z - 1, z + 1), rest), "unsafe-range-resume"},
      {"length not the range's",
       partial(fmt::format("{}-{}/{}", cut, z - 1, z), rest.substr(1),
               {{"Content-Length", std::to_string(z - cut - 1)}}),
       "unsafe-range-resume"},
      {"no range", {.status = 206, .body = rest}, "invalid-content-range"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    testkit::HttpsServer host;
    host.push({.body = c.stored, .cut_after = cut});
    host.push(t.answer);
    host.push({.body = c.stored});
    use_hosts({host.url("")});
    received_ = 0;
    auto got = fetch(c.chunk);
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(*got, c.raw);
    EXPECT_EQ(received_.load(), z);
    const auto seen = host.requests();
    ASSERT_EQ(seen.size(), t.refused ? 3u : 2u);
    EXPECT_EQ(seen[0].header("Range"), nullptr);
    ASSERT_NE(seen[1].header("Range"), nullptr);
    EXPECT_EQ(*seen[1].header("Range"), fmt::format("bytes={}-", cut));
    if (t.refused) {
      EXPECT_EQ(seen[2].header("Range"), nullptr);
      EXPECT_TRUE(log_.contains(fmt::format("(round 1): {}", t.refused)));
    }
  }
}

// The run moves the rest of a chunk off a host that trickles: the attempt there ends while it waits for the host,
// nothing is held against that host (no error, no cool-down, no failure line), and the free host, a real one, is
// asked for the rest only.
TEST_F(Download, RestMovedElsewhereEndsTheAttemptWithoutBlame) {
  const TestChunk c = make_chunk(200 << 10);
  DownloadCounters counters;
  Mover mover(2);
  std::shared_ptr<Flight> flight = mover.track(0, c.chunk.z);
  const auto moved = [&] { return flight->slot() == 1; };
  std::atomic<bool> over{false};
  testkit::HttpsServer trickle;
  // 8 kB/s for 2 s, then silent.
  trickle.push({.body = c.stored, .piece = 4096, .before_piece = [&](std::size_t sent) {
                  if (sent == 0) return;
                  testkit::eventually([&] { return counters.bytes.load() >= sent || moved(); });
                  if (sent <= 4 * 4096)
                    clock_->advance(500ms);
                  else
                    testkit::eventually([&] { return over.load(); });
                }});
  testkit::TempDir root;
  testkit::write_text(root / chunk_url(".", c.chunk.h), c.stored);
  testkit::NginxHosts real(root.path());
  use_hosts({trickle.url(""), real.bases()[0]});
  // Host 1 delivered a MiB in 10 ms before.
  auto done = mover.track(1, 1 << 20);
  done->begin(1, 0, clock_->now(), {});
  done->add(1 << 20);
  done->end(clock_->now() + 10ms);
  mover.finish(*done, true);
  stats_[0].in_flight = 1;

  Ready ready;
  auto downloaded = std::async(std::launch::async, [&] {
    return download_chunk(installer_, c.chunk, 0, Handover::memory, {}, ready, stats_, counters, settings_,
                          flight.get());
  });
  ASSERT_TRUE(testkit::eventually([&] {
    mover.rebalance(stats_, installer_.hosts, health_, clock_->now(), false);
    return moved();
  }));
  const Status got = downloaded.get();
  over = true;
  ASSERT_TRUE(got) << got.error().render();
  ASSERT_NE(ready.get_mem(c.chunk.h), nullptr);
  EXPECT_EQ(*ready.get_mem(c.chunk.h), c.raw);
  const auto lines = chunk_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("moves from {} to {} after", installer_.hosts[0], installer_.hosts[1])),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].errors.load(), 0u);
  EXPECT_GT(stats_[0].bytes.load(), 0u);
  EXPECT_EQ(stats_[0].bytes.load() + stats_[1].bytes.load(), c.stored.size());
  EXPECT_EQ(counters.bytes.load(), c.stored.size());
  EXPECT_EQ(trickle.requests().size(), 1u);
}

// A proxy or NAT that ends every connection after so many bytes: each try adds a real share to what is held, so
// none counts as failed, nothing is logged or held against the host, and each byte of the chunk is sent once. A
// host whose answers end before their first byte fails as before.
TEST_F(Download, HostThatCutsEveryAnswerIsAskedForTheRestUntilTheChunkIsIn) {
  const TestChunk c = make_chunk(300'000), d = make_chunk(1000, 'd');
  testkit::TempDir root;
  for (const TestChunk* t : {&c, &d}) testkit::write_text(root / chunk_url(".", t->chunk.h), t->stored);
  testkit::RootHost host(root.path());
  const std::size_t cut = kProgressShare;
  host.cut_answers_after(cut);
  use_hosts({host.base()});
  auto got = fetch(c.chunk);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, c.raw);
  std::vector<std::string> ranges = {""};
  for (std::size_t from = cut; from < c.stored.size(); from += cut) ranges.push_back(fmt::format("bytes={}-", from));
  EXPECT_EQ(ranges_seen(host.server()), ranges);
  EXPECT_EQ(received_.load(), c.stored.size());
  EXPECT_EQ(stats_[0].bytes.load(), c.stored.size());
  EXPECT_EQ(stats_[0].errors.load(), 0u);
  EXPECT_FALSE(health_.is_cooled_down(host.base()));
  EXPECT_TRUE(chunk_lines().empty());
  EXPECT_FALSE(std::filesystem::exists(held_file(staging_chunks_dir(installer_.root), c.chunk.h)));

  host.cut_answers_after(0);
  auto none = fetch(d.chunk);
  ASSERT_FALSE(none);
  EXPECT_EQ(stats_[0].errors.load(), 3u);
  EXPECT_EQ(chunk_lines().size(), 3u);
}

// A host (or a box on the way) that sends a few KiB and then stalls on every answer makes no real progress: its
// tries count, three rounds with their lines, and the fetch fails instead of asking without end. Alone, it looks
// just like a link that drops out after each answer, so nothing is held against the host itself.
TEST_F(Download, HostThatStallsEveryAnswerAfterAFewKiBRunsIntoTheRounds) {
  const TestChunk c = make_chunk(300'000);
  const std::size_t few = 4 << 10;
  auto stalled = std::make_shared<testkit::Gate>();
  good_.handle([&c, stalled, few](const testkit::SeenRequest& request) {
    Reply reply = rest_of(c.stored, request);
    reply.hold = stalled;
    reply.hold_at = few;
    return reply;
  });
  use_hosts({good_.url("")});
  // No answer's limit can pass while a request is on its way, however slow the machine.
  settings_.answer_stall = 1h;
  auto fetching = std::async(std::launch::async, [&] { return fetch(c.chunk); });
  // Time passes only while the fetch holds all that the host sent.
  while (fetching.wait_for(0s) != std::future_status::ready) {
    if (received_.load() == good_.requests().size() * few) clock_->advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  auto got = fetching.get();
  stalled->open();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().render().find("stall: no byte in 10 s after 4096 bytes"), std::string::npos)
      << got.error().render();
  const auto lines = chunk_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int round = 1; round <= 3; ++round)
    EXPECT_NE(lines[round - 1].find(fmt::format("(round {}): ", round)), std::string::npos) << lines[round - 1];
  EXPECT_EQ(ranges_seen(good_), (std::vector<std::string>{"", "bytes=4096-", "bytes=8192-"}));
  EXPECT_EQ(received_.load(), 3 * few);
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].errors.load(), 0u);
}

// A link that drops out, so that no host is heard from at all, is waited for: a try that gets no answer is made
// again after 1, 2, 4 s and so on, uncounted. When the link is back the chunk goes on from where it was, with no
// round spent and nothing held against the host.
TEST_F(Download, LinkThatDropsOutIsWaitedForWithoutCountingAgainstChunkOrHost) {
  const TestChunk c = make_chunk(300'000);
  const std::size_t before = 100'000;
  std::vector<std::shared_ptr<testkit::Gate>> gates;
  for (int i = 0; i < 4; ++i) gates.push_back(std::make_shared<testkit::Gate>());
  // In the middle of a body, then three requests, nothing; the fourth is answered.
  good_.push({.body = c.stored, .hold = gates[0], .hold_at = before});
  for (int i = 1; i < 4; ++i) good_.push({.body = c.stored, .hold = gates[i]});
  good_.handle([&c](const testkit::SeenRequest& request) { return rest_of(c.stored, request); });
  use_hosts({good_.url("")});
  // No answer's limit can pass while a request is on its way, however slow the machine; the silence of hours
  // stays within the fetch's patience here.
  settings_.answer_stall = 1h;
  settings_.link_patience = 10h;
  auto fetching = std::async(std::launch::async, [&] { return fetch(c.chunk); });
  ASSERT_TRUE(testkit::eventually([&] { return received_.load() == before; }));
  // The body stalls; the try had made progress, so the host is asked for the rest at once.
  clock_->advance_until([&] { return good_.requests().size() == 2; });
  for (int unanswered = 1; unanswered < 4; ++unanswered) {
    ASSERT_TRUE(gates[unanswered]->wait_reached());
    clock_->advance(settings_.answer_stall);
    ASSERT_TRUE(testkit::eventually([&] { return clock_->sleeping(); }));
    clock_->wake_next();
  }
  auto got = fetching.get();
  for (const auto& gate : gates) gate->open();
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, c.raw);
  const auto lines = chunk_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(fmt::format("asking again in {} s: ", 1 << i)), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("stall: no answer in 3600 s"), std::string::npos) << lines[i];
  }
  const auto ranges = ranges_seen(good_);
  ASSERT_EQ(ranges.size(), 5u);
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i], fmt::format("bytes={}-", before));
  EXPECT_EQ(received_.load(), c.stored.size());
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].errors.load(), 0u);
  EXPECT_EQ(stats_[0].limit.load(), 6u);
}

// A link out for longer than the fetch's patience: its tries then count against the chunk, three rounds with
// their lines, and the fetch fails as on any host failure; the held bytes stay for the next run. Still nothing is
// held against the host.
TEST_F(Download, LinkOutBeyondThePatienceFailsAfterTheRounds) {
  // No answer's limit can pass while a request is on its way, however slow the machine; the first silent try
  // ends within the patience, the next beyond it.
  settings_.answer_stall = 1h;
  settings_.link_patience = 90min;
  const TestChunk c = make_chunk(300'000);
  const std::size_t before = 100'000;
  auto dropped = std::make_shared<testkit::Gate>(), silent = std::make_shared<testkit::Gate>();
  good_.push({.body = c.stored, .hold = dropped, .hold_at = before});
  good_.handle([silent](const testkit::SeenRequest&) { return Reply{.hold = silent}; });
  use_hosts({good_.url("")});
  auto fetching = std::async(std::launch::async, [&] { return fetch(c.chunk); });
  ASSERT_TRUE(testkit::eventually([&] { return received_.load() == before; }));
  clock_->advance_until([&] { return good_.requests().size() == 2; });
  ASSERT_TRUE(silent->wait_reached(1));
  clock_->advance(settings_.answer_stall);
  ASSERT_TRUE(testkit::eventually([&] { return clock_->sleeping(); }));
  clock_->wake_next();
  for (std::size_t unanswered = 2; unanswered <= 4; ++unanswered) {
    ASSERT_TRUE(silent->wait_reached(unanswered));
    clock_->advance(settings_.answer_stall);
  }
  auto got = fetching.get();
  dropped->open();
  silent->open();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().render().find("stall: no answer in 3600 s"), std::string::npos) << got.error().render();
  std::vector<std::string> rounds;
  for (const auto& line : chunk_lines())
    if (line.find("(round") != std::string::npos) rounds.push_back(line);
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(chunk_lines().size(), 4u);  // the wait for the link came first
  EXPECT_EQ(received_.load(), before);
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].errors.load(), 0u);
  EXPECT_EQ(stats_[0].limit.load(), 6u);
}

// The stored bytes a fetch received outlive it when it fails: the next fetch (a later run's) asks a host for the
// rest only, and the chunk's bytes are counted once over both.
TEST_F(Download, HeldBytesOutliveAFailedFetchAndTheNextAsksForTheRest) {
  const TestChunk c = make_chunk(60'000);
  const std::size_t cut = 25'000;
  good_.push({.body = c.stored, .cut_after = cut});
  good_.handle([](const testkit::SeenRequest&) { return Reply{.status = 503}; });
  use_hosts({good_.url("")});
  ASSERT_FALSE(fetch(c.chunk));
  const auto held = held_file(staging_chunks_dir(installer_.root), c.chunk.h);
  EXPECT_TRUE(testkit::read_text(held) == c.stored.substr(0, cut));
  EXPECT_EQ(received_.load(), cut);

  testkit::TempDir root;
  testkit::write_text(root / chunk_url(".", c.chunk.h), c.stored);
  testkit::RootHost host(root.path());
  auto got = fetch_from(host.base(), c.chunk);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, c.raw);
  EXPECT_EQ(ranges_seen(host.server()), std::vector<std::string>{fmt::format("bytes={}-", cut)});
  EXPECT_EQ(received_.load(), c.stored.size() - cut);
  EXPECT_FALSE(std::filesystem::exists(held));
}

// Held bytes are only a promise: a held file whose tail is foreign or torn (zeros, as a crash may leave) costs the
// chunk once, fetched whole, never a wrong chunk; one longer than the chunk or a link is not read, and a link's
// target is left alone. In the end every byte is counted once, the plan's count of what was held included.
TEST_F(Download, HeldBytesThatAreNotTheChunksCostItOnceAndNeverAWrongChunk) {
  const TestChunk c = make_chunk(60'000), other = make_chunk(60'000, 'o');
  const std::string& z = c.stored;
  testkit::TempDir root;
  testkit::write_text(root / chunk_url(".", c.chunk.h), z);
  const std::string outside = z.substr(0, 30'000);
  testkit::write_text(dir_ / "outside", outside);
  struct Case {
    const char* name;
    std::string held;                 // the held file's bytes
    bool link;                        // a link to the file "outside" instead
    std::vector<std::string> ranges;  // the requests' Range headers, "" for none
    std::size_t counted;              // what the plan counts of it
  };
  const std::string from = "bytes=30000-";
  const Case cases[] = {
      {"its own first bytes", z.substr(0, 30'000), false, {from}, 30'000},
      {"all of it", z, false, {}, z.size()},
      {"a foreign tail", z.substr(0, 20'000) + other.stored.substr(20'000, 10'000), false, {from, ""}, 30'000},
      {"a torn tail", z.substr(0, 20'000) + std::string(10'000, '\0'), false, {from, ""}, 30'000},
      {"a foreign chunk whole", other.stored.substr(0, z.size()), false, {""}, z.size()},
      {"longer than the chunk", z + "x", false, {""}, 0},
      {"a link", "", true, {""}, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const auto held = held_file(staging_chunks_dir(installer_.root), c.chunk.h);
    std::filesystem::remove(held);
    if (t.link)
      std::filesystem::create_symlink(dir_ / "outside", held);
    else
      testkit::write_text(held, t.held);
    testkit::RootHost host(root.path());
    const std::size_t lines_before = chunk_lines().size();
    auto got = fetch_from(host.base(), c.chunk);
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(*got, c.raw);
    EXPECT_EQ(ranges_seen(host.server()), t.ranges);
    EXPECT_EQ(received_.load() + t.counted, z.size());
    // The kept bytes' fault is no host's: no error booked, no cool-down, no round (nor its delay).
    EXPECT_EQ(stats_[0].errors.load(), 0u);
    EXPECT_FALSE(health_.is_cooled_down(host.base()));
    for (std::size_t i = lines_before; i < chunk_lines().size(); ++i)
      EXPECT_EQ(chunk_lines()[i].find("(round"), std::string::npos) << chunk_lines()[i];
    // Gone once the chunk is in, unless it was not the fetch's to read.
    EXPECT_EQ(std::filesystem::is_symlink(held), t.link);
    EXPECT_EQ(std::filesystem::exists(held), t.link);
  }
  EXPECT_EQ(testkit::read_text(dir_ / "outside"), outside);
}

TEST_F(Download, ConnectionDroppedDuringAPauseIsAskedAgainWithoutBlame) {
  const TestChunk c = make_chunk(200'000);
  auto gate = std::make_shared<testkit::Gate>();
  good_.push({.body = c.stored, .cut_after = 5000, .hold = gate, .hold_at = 1000});
  good_.push({.body = c.stored});
  use_hosts({good_.url("")});
  std::jthread pauser([&] {
    ASSERT_TRUE(gate->wait_reached());
    installer_.control->pause();
    gate->open();
    // Resumed only once the download has stopped at the pause, so that the attempt counts as held.
    ASSERT_TRUE(testkit::eventually([&] { return installer_.control->held() == 1; }));
    installer_.control->resume();
  });
  auto got = fetch(c.chunk);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
  EXPECT_EQ(stats_[0].errors.load(), 0u);
  EXPECT_EQ(stats_[0].limit.load(), 6u);
}

TEST_F(Download, CancelWhilePausedEndsWithoutALogLine) {
  const TestChunk c = make_chunk(100);
  use_hosts({good_.url("")});
  installer_.control->pause();
  std::jthread canceller([&] { installer_.control->cancel(); });
  auto got = fetch(c.chunk);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "cancelled");
  EXPECT_TRUE(chunk_lines().empty());
}

TEST_F(Download, HandOverInMemoryUntilTheStoreIsFullThenStaged) {
  const TestChunk c = make_chunk(2 << 20);
  good_.handle([body = c.stored](const testkit::SeenRequest&) { return Reply{.body = body}; });
  use_hosts({good_.url("")});
  Ready ready;
  const Sha256Digest filler = *Sha256Digest::from_hex(std::string(64, 'f'));
  ASSERT_TRUE(ready.put_mem(filler, std::make_shared<const Bytes>(std::string(63 << 20, 'x'))));
  DownloadCounters counters;
  ASSERT_TRUE(download_chunk(installer_, c.chunk, 0, Handover::memory, {}, ready, stats_, counters, settings_));
  EXPECT_EQ(ready.get_mem(c.chunk.h), nullptr);
  EXPECT_EQ(testkit::read_text(installer_.staging_chunk(c.chunk.h)), c.raw);
  EXPECT_EQ(ready.wait(c.chunk.h, *installer_.control), true);
  EXPECT_EQ(counters.chunks.load(), 1u);
  EXPECT_EQ(counters.bytes.load(), c.stored.size());

  ready.take_mem(filler);
  const TestChunk d = make_chunk(1000, 'c');
  good_.handle([body = d.stored](const testkit::SeenRequest&) { return Reply{.body = body}; });
  ASSERT_TRUE(download_chunk(installer_, d.chunk, 0, Handover::memory, {}, ready, stats_, counters, settings_));
  ASSERT_NE(ready.get_mem(d.chunk.h), nullptr);
  EXPECT_EQ(*ready.get_mem(d.chunk.h), d.raw);
}

// A large chunk goes straight to disk as it arrives. A failed attempt's bytes must not stay in front of the
// next attempt's.
TEST_F(Download, StagedHandOverStartsEachAttemptFromAnEmptyFile) {
  const TestChunk c = make_chunk(2 << 20);
  testkit::HttpsServer cut;
  cut.handle([body = zstd(std::string_view(c.raw).substr(0, c.raw.size() - 1000))](const testkit::SeenRequest&) {
    return Reply{.body = body};
  });
  good_.handle([body = c.stored](const testkit::SeenRequest&) { return Reply{.body = body}; });
  use_hosts({cut.url(""), good_.url("")});
  Ready ready;
  DownloadCounters counters;
  ASSERT_TRUE(download_chunk(installer_, c.chunk, 0, Handover::staged, {}, ready, stats_, counters, settings_));
  const auto staged = installer_.staging_chunk(c.chunk.h);
  EXPECT_TRUE(testkit::read_text(staged) == c.raw);
  EXPECT_FALSE(std::filesystem::exists(staged.string() + ".part"));
  EXPECT_TRUE(ready.has_arrived(c.chunk.h));
  EXPECT_EQ(ready.get_mem(c.chunk.h), nullptr);
  EXPECT_EQ(counters.bytes.load(), c.stored.size());
  EXPECT_EQ(stats_[0].errors.load(), 1u);
}

// In place, a chunk lands at its offset in its file and nowhere else: not even the extra byte of a body that
// decodes to more than the chunk, which would belong to the next chunk.
TEST_F(Download, InPlaceHandOverWritesOnlyTheChunksOwnBytes) {
  const TestChunk c = make_chunk(1 << 20);
  testkit::HttpsServer longer;
  longer.handle([body = zstd(c.raw + "!")](const testkit::SeenRequest&) { return Reply{.body = body}; });
  good_.handle([body = c.stored](const testkit::SeenRequest&) { return Reply{.body = body}; });
  use_hosts({longer.url(""), good_.url("")});
  const auto part = dir_ / "file.part";
  const std::string around(100, 'Z');
  testkit::write_text(part, around + std::string(c.raw.size(), '\0') + around);
  Ready ready;
  DownloadCounters counters;
  ASSERT_TRUE(download_chunk(installer_, c.chunk, 0, Handover::in_place, {part, around.size()}, ready, stats_, counters,
                             settings_));
  EXPECT_TRUE(testkit::read_text(part) == around + c.raw + around);
  EXPECT_TRUE(ready.in_place(c.chunk.h));
  EXPECT_TRUE(ready.has_arrived(c.chunk.h));
  EXPECT_EQ(stats_[0].errors.load(), 1u);
}

// No host can mend a disk that takes no more bytes: the download fails at once, nobody is blamed and nothing
// half written stays behind.
// Also when an earlier fetch kept the whole chunk: its bytes stay held, and no host is asked.
TEST_F(Download, StagedHandOverThatCannotWriteFailsWithoutAskingAnotherHost) {
  for (const bool all_held : {false, true}) {
    SCOPED_TRACE(all_held ? "all held" : "nothing held");
    const TestChunk c = make_chunk(2 << 20, all_held ? 'b' : 'a');
    const auto held = held_file(staging_chunks_dir(installer_.root), c.chunk.h);
    if (all_held) testkit::write_text(held, c.stored);
    testkit::HttpsServer first, other;
    for (auto* host : {&first, &other})
      host->handle([body = c.stored](const testkit::SeenRequest&) { return Reply{.body = body}; });
    use_hosts({first.url(""), other.url("")});
    Ready ready;
    DownloadCounters counters;
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Status got = download_chunk(installer_, c.chunk, 0, Handover::staged, {}, ready, stats_, counters, settings_);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(got);
    const auto staged = installer_.staging_chunk(c.chunk.h);
    EXPECT_NE(got.error().render().find(staged.string() + ".part: File too large"), std::string::npos)
        << got.error().render();
    EXPECT_EQ(first.requests().size() + other.requests().size(), all_held ? 0u : 1u);
    if (all_held) {
      EXPECT_TRUE(testkit::read_text(held) == c.stored) << "the held bytes changed";
    }
    EXPECT_EQ(stats_[0].errors.load() + stats_[1].errors.load(), 0u);
    EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[0]));
    EXPECT_FALSE(std::filesystem::exists(staged.string() + ".part"));
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_FALSE(ready.has_arrived(c.chunk.h));
    EXPECT_EQ(counters.bytes.load(), 0u);
  }
}

}  // namespace
}  // namespace cv::install
