#include "install/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "chunk.hpp"
#include "digest.hpp"
#include "fs.hpp"
#include "install/beneath.hpp"
#include "install/control.hpp"
#include "install/held.hpp"
#include "install/mover.hpp"
#include "install/plan.hpp"
#include "log.hpp"
#include "memory.hpp"
#include "net/fetch.hpp"
#include "net/status.hpp"

namespace cv::install {
namespace {

using net::TimePoint;
using std::chrono::nanoseconds;

constexpr int kRounds = 3;

double seconds(nanoseconds span) { return std::chrono::duration<double>(span).count(); }

// What went wrong in one attempt, beyond the error itself.
struct AttemptNotes {
  std::uint64_t received = 0;           // body bytes of this attempt
  bool held = false;                    // the task was paused during the attempt
  bool transport = false;               // the connection failed or stalled (not an answer the host gave)
  bool answered = false;                // the host's answer came
  bool timed_out = false;               // no answer or no byte came within its limit
  bool wrong_bytes = false;             // what was held and received is not the chunk
  std::optional<std::size_t> moved_to;  // the run moved the rest of the chunk to this host
};

Status wait_if_paused_noting(const Control& control, AttemptNotes& notes) {
  notes.held = notes.held || control.paused();
  return wait_if_paused(control);
}

// Where a fetch puts the decoded chunk: into memory, or straight into an open file from `offset` on. The stored
// bytes received so far stay in the decoder across attempts, and in their held file across fetches, so that the
// attempt after a cut, and the next run, ask any host for the rest only; the chunk's hash at the end decides
// whether the pieces belong together.
struct Output {
  std::optional<int> file;
  std::uint64_t offset = 0;
  std::string name;  // the file's, for its errors
  Bytes bytes;       // the chunk, when it goes into memory
  std::optional<ChunkDecoder> decoder;
  std::uint64_t held = 0;         // stored bytes fed to the decoder
  std::optional<HeldBytes> kept;  // the same bytes, for the next fetch
  bool read_back = false;         // the decoder holds bytes kept by an earlier fetch
  bool write_failed = false;      // the decoded bytes could not be written: no host can mend that
};

// Forgets the bytes held, which the download byte counter then no longer counts.
void drop(Output& output, std::atomic<std::uint64_t>& received) {
  received -= output.held;
  output.held = 0;
  output.decoder.reset();
  output.read_back = false;
  output.kept->clear();
}

// A decoder from the chunk's first byte on.
void new_decoder(const Chunk& c, Output& output) {
  output.read_back = false;
  if (output.file) {
    output.decoder.emplace(c.h, c.s, [&output, s = c.s, written = std::uint64_t{0}](std::string_view piece) mutable {
      // A byte past `s` only tells the decoder that the chunk is too long; in place, it would belong to the
      // next chunk.
      piece = piece.substr(0, static_cast<std::size_t>(s - written));
      Status done = pwrite_all(*output.file, piece, output.offset + written);
      written += piece.size();
      output.write_failed = !done;
      return with_context(std::move(done), output.name);
    });
  } else {
    // Room for s + 1 bytes from the pool, whose pages are touched once per run rather than once per chunk.
    if (output.bytes.capacity() == 0) output.bytes = Bytes::with_capacity(c.s + 1);
    output.decoder.emplace(c.h, c.s, output.bytes.data());
  }
}

// A new decoder in place of whatever is held.
void start_over(const Chunk& c, Output& output, std::atomic<std::uint64_t>& received) {
  drop(output, received);
  new_decoder(c, output);
}

// The decoder's end: the chunk is whole, or what is held is dropped unless only the output failed.
Status finish_decoding(Output& output, std::atomic<std::uint64_t>& received) {
  auto decoded = output.decoder->finish();
  if (!decoded) {
    if (!output.write_failed) drop(output, received);
    return fail(std::move(decoded.error()));
  }
  output.decoder.reset();
  if (!output.file) output.bytes.set_size(*decoded);
  return {};
}

// A partial answer is taken only when it continues exactly the bytes held; otherwise they are dropped and the
// next attempt starts over.
Status take_rest(const net::Headers& headers, const Chunk& c, Output& output, std::atomic<std::uint64_t>& received) {
  const auto range = net::parse_content_range(headers);
  if (range && net::continues(*range, net::parse_content_length(headers), output.held, c.z)) return {};
  drop(output, received);
  return fail(Error::with_code(range ? "unsafe-range-resume" : "invalid-content-range"));
}

// The body into the decoder as it comes off the connection, within its caps, paced.
Status receive_body(const Installer& installer, net::Transfer& transfer, const Chunk& c, Output& output,
                    std::size_t host, HostStats& stats, std::atomic<std::uint64_t>& received,
                    const FetchSettings& settings, AttemptNotes& notes, const std::stop_token& stop, Flight* flight) {
  Control& control = *installer.control;
  std::optional<Error> refused;
  std::uint64_t taken = 0;
  // Decoded and hashed straight from the connection's buffer: the stored bytes are never copied.
  const auto take = [&](std::string_view piece) {
    if (refused) return;
    const std::uint64_t total = output.held + piece.size();
    if (total < output.held || total > c.z) {
      refused = total < output.held ? Error("chunk size overflow")
                                    : Error(fmt::format("chunk response exceeded manifest size ({} > {})", total, c.z));
      return;
    }
    output.held = total;
    output.kept->add(piece);
    notes.received += piece.size();
    taken += piece.size();
    received += piece.size();
    if (host < stats.size()) stats[host].bytes += piece.size();
    if (flight) flight->add(piece.size());
    output.decoder->feed(piece);
  };
  while (true) {
    notes.transport = true;
    taken = 0;
    auto next = transfer.take_pieces(take, settings.body_stall);
    if (!next) {
      // Every byte is in: a move of the rest that came meanwhile changes nothing.
      if (output.held == c.z && stop.stop_requested() && !control.cancelled()) break;
      // The connection may have been dropped while the task was paused, before a pause was seen between pieces.
      notes.held = notes.held || control.paused();
      return fail(std::move(next.error()));
    }
    if (taken > 0) settings.link->heard(settings.clock->now());
    if (*next == net::Outcome::end) break;
    if (*next == net::Outcome::limit) {
      notes.timed_out = true;
      return fail("stall: no byte in {} s after {} bytes", seconds(settings.body_stall), notes.received);
    }
    notes.transport = false;
    if (refused) {
      drop(output, received);
      return fail(std::move(*refused));
    }
    // A body that keeps coming ends here when its rest moves elsewhere.
    if (output.held < c.z && stop.stop_requested()) return fail(cancelled_error());
    // A pause holds the body where it is: nothing more is asked of the connection until resume.
    CV_TRY(wait_if_paused_noting(control, notes));
    CV_TRY(pace(control, taken, settings));
  }
  notes.transport = false;
  return {};
}

// One request to one host: the body (or the rest of it) within its caps, paced, decoded and checked.
Status request_chunk(const Installer& installer, const Chunk& c, std::size_t host, HostStats& stats,
                     std::atomic<std::uint64_t>& received, const FetchSettings& settings, AttemptNotes& notes,
                     Output& output, std::stop_token stop, Flight* flight) {
  Control& control = *installer.control;
  CV_TRY(wait_if_paused_noting(control, notes));
  const auto url = chunk_url(installer.hosts[host], c.h);
  net::Request request{.url = url, .stop = stop};
  const bool resuming = output.held > 0;
  if (resuming) request.headers = {{"Range", fmt::format("bytes={}-", output.held)}};
  auto transfer = installer.chunk_client->start(std::move(request));
  notes.transport = true;
  if (!transfer) return fail(std::move(transfer.error()));
  const auto answered = CV_TRY(transfer->wait_headers(settings.answer_stall));
  if (answered == net::Outcome::limit) {
    notes.timed_out = true;
    return fail("stall: no answer in {} s", seconds(settings.answer_stall));
  }
  settings.link->heard(settings.clock->now());
  notes.answered = true;
  notes.transport = false;
  const int status = transfer->status();
  // The host has no such range of the chunk: what is held cannot be continued.
  if (status == 416) drop(output, received);
  if (status >= 400 && status <= 599) return fail(net::status_error(status, url));
  if (resuming && status == 206) {
    CV_TRY(take_rest(transfer->headers(), c, output, received));
  } else if (status == 200) {
    start_over(c, output, received);
  } else {
    // Only a whole answer or the rest asked for is the chunk: a redirect, an empty answer or a part nobody asked
    // for must not be read as its bytes.
    return fail(Error::with_code(fmt::format("http-{}", status)));
  }
  if (const auto length = net::parse_content_length(transfer->headers()); length && *length > c.z - output.held)
    return fail("chunk response size {} exceeds manifest size {}", output.held + *length, c.z);

  CV_TRY(receive_body(installer, *transfer, c, output, host, stats, received, settings, notes, stop, flight));
  // Back to the pool first, for the next chunk on this host.
  { net::Transfer finished = std::move(*transfer); }
  Status decoded = finish_decoding(output, received);
  notes.wrong_bytes = !decoded && !output.write_failed;
  return decoded;
}

// One attempt, which the task's cancel ends, and so does the run when it moves the rest of the chunk to another
// host.
Status attempt(const Installer& installer, const Chunk& c, std::size_t host, HostStats& stats,
               std::atomic<std::uint64_t>& received, const FetchSettings& settings, AttemptNotes& notes, Output& output,
               Flight* flight) {
  std::stop_source ends;
  std::stop_callback cancelled(installer.control->cancel_token(), [&ends] { ends.request_stop(); });
  if (flight) flight->begin(host, output.held, settings.clock->now(), ends);
  Status done = request_chunk(installer, c, host, stats, received, settings, notes, output, ends.get_token(), flight);
  if (flight) notes.moved_to = flight->end(settings.clock->now());
  return done;
}

// The order of hosts in one round: from `start` on, healthy hosts only unless none is; in the last round every
// host when the last failure was an answer rather than an unreachable host.
std::vector<std::size_t> round_order(const Installer& installer, std::size_t start, int round,
                                     const std::optional<Error>& last, net::HostHealth& health) {
  if (round == kRounds - 1 && last && !net::is_host_unreachable_error(*last)) {
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < installer.hosts.size(); ++i) all.push_back((start + i) % installer.hosts.size());
    return all;
  }
  return health.active_indices_from(installer.hosts, start);
}

}  // namespace

namespace {

// A staged chunk written by `write` into "{h}.part", then renamed to "{h}". `write` gets the open file and its
// name; when it fails, no "{h}.part" stays behind.
template <class Write>
Status stage_as(const InstallFolder& folder, const Sha256Digest& hash, Write write) {
  const auto path = folder.staging_chunk(hash);
  auto part = path;
  part += ".part";
  Status staged = [&]() -> Status {
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(os_error_with(part.string(), errno));
    CV_TRY(write(fd.get(), part.string()));
    CV_TRY(with_context(fd.close(), part.string()));
    if (::rename(part.c_str(), path.c_str()) != 0) return fail(os_error_with(path.string(), errno));
    return {};
  }();
  if (!staged) ::unlink(part.c_str());
  return staged;
}

}  // namespace

Status stage_chunk(const InstallFolder& folder, const Sha256Digest& hash, std::string_view bytes) {
  return stage_as(folder, hash,
                  [&](int fd, const std::string& name) { return with_context(write_all(fd, bytes), name); });
}

Status stage_chunk_from(const InstallFolder& folder, const Sha256Digest& hash, const InPlace& from) {
  const auto source = CV_TRY(open_regular_at(AT_FDCWD, from.part.c_str(), O_NOFOLLOW));
  return stage_as(folder, hash, [&](int fd, const std::string& name) -> Status {
    Sha256 check;
    Status written;
    std::string buffer(kReadPiece, '\0');
    const Status read = read_region(source.get(), from.offset, from.size, buffer, [&](std::string_view piece) {
      check.update(piece);
      written = with_context(write_all(fd, piece), name);
      return static_cast<bool>(written);
    });
    CV_TRY(std::move(written));
    CV_TRY(with_context(read, from.part.string()));
    if (check.digest() != hash) return fail(Error::with_code("hash-mismatch"));
    return {};
  });
}

std::optional<TimePoint> Link::last_heard() const {
  const TimePoint last = last_.load(std::memory_order_relaxed);
  if (last == TimePoint::min()) return std::nullopt;
  return last;
}

std::shared_ptr<HostStats> host_stats(std::size_t n) { return std::make_shared<HostStats>(n); }

std::optional<std::size_t> pick_host_slot(const HostStats& stats, const std::vector<std::string>& hosts,
                                          net::HostHealth& health) {
  bool some_healthy = false;
  for (const auto& host : hosts)
    if (!health.is_cooled_down(host)) {
      some_healthy = true;
      break;
    }
  std::optional<std::size_t> best;
  std::uint64_t best_score = 0;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    const std::uint64_t in_flight = stats[i].in_flight.load(), limit = stats[i].limit.load();
    if (in_flight >= limit) continue;
    if (some_healthy && i < hosts.size() && health.is_cooled_down(hosts[i])) continue;
    const std::uint64_t score = limit - in_flight;
    if (!best || score >= best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

TimePoint next_send_time(std::optional<TimePoint> stored, TimePoint now, std::uint64_t n, std::uint64_t rate) {
  const TimePoint floor = now - std::chrono::milliseconds(500);
  const TimePoint next = stored && *stored > floor ? *stored : floor;
  return next + std::chrono::duration_cast<nanoseconds>(
                    std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
}

Status pace(Control& control, std::uint64_t n, const FetchSettings& settings) {
  const std::uint64_t rate = control.rate();
  if (rate == 0) return {};
  const TimePoint now = settings.clock->now();
  TimePoint next;
  {
    std::lock_guard lock(control.next_send.mutex);
    next = next_send_time(control.next_send.at, now, n, rate);
    control.next_send.at = next;
  }
  if (!settings.clock->sleep_until(next, control.cancel_token())) return fail(cancelled_error());
  return {};
}

namespace {

// A fetch's view of a link gone silent: when a host was last heard from as a try of this fetch first waited for
// the link, and how often it has waited since; forgotten once the chunk makes progress again.
struct Silence {
  std::optional<TimePoint> since;
  int waits = 0;
};

// The try waited in vain for its host while no host delivered anything: the link is out, not the host.
bool link_is_out(const FetchSettings& settings, const AttemptNotes& notes, const Error& e) {
  if (!notes.timed_out && !e.has_kind(ErrorKind::timeout)) return false;
  const auto last = settings.link->last_heard();
  return last && settings.clock->now() - *last >= settings.link_quiet;
}

// Waits for the link before the try is made again, uncounted, at growing intervals; false once the silence is
// older than the fetch's patience, whose tries then count against the chunk.
Result<bool> wait_for_link(const FetchSettings& settings, const Control& control, Silence& silence,
                           std::string_view chunk_name, const std::string& host, const Error& e) {
  if (!silence.since) silence.since = settings.link->last_heard();
  const nanoseconds quiet = settings.clock->now() - *silence.since;
  if (quiet >= settings.link_patience) return false;
  const nanoseconds wait = settings.link_retry * (1 << std::min(silence.waits++, 3));
  log::line("launcher: chunk {} from {}: no host heard for {} s; asking again in {} s: {}", chunk_name, host,
            std::chrono::duration_cast<std::chrono::seconds>(quiet).count(), seconds(wait), e.render());
  if (!settings.clock->sleep_until(settings.clock->now() + wait, control.cancel_token()))
    return fail(cancelled_error());
  return true;
}

// A failed try held against its host: one more error, and a host that could not be reached cools down and keeps
// one slot.
void blame(net::HostHealth& health, HostStats& stats, std::size_t i, const std::string& host, const Error& e) {
  if (i < stats.size()) stats[i].errors += 1;
  if (!net::is_host_unreachable_error(e)) return;
  health.mark_unhealthy_for(host, net::kHostCooldown);
  if (i < stats.size()) stats[i].limit.store(1);
}

Status fetch_rounds(const Installer& installer, const Chunk& chunk, std::size_t start,
                    std::atomic<std::uint64_t>& received, HostStats& stats, const FetchSettings& settings,
                    Output& output, Flight* flight) {
  const Control& control = *installer.control;
  net::HostHealth& health = *settings.health;
  const std::string chunk_name = short_hash(chunk.h.hex(), 12);
  std::optional<Error> last;
  Silence silence;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0 &&
        !settings.clock->sleep_until(settings.clock->now() + round * settings.round_delay, control.cancel_token()))
      return fail(cancelled_error());
    for (std::size_t i : round_order(installer, start, round, last, health)) {
      while (true) {
        const std::string& host = installer.hosts[i];
        AttemptNotes notes;
        const std::uint64_t held = output.held;
        const bool read_back = output.read_back;
        auto decoded = attempt(installer, chunk, i, stats, received, settings, notes, output, flight);
        if (decoded) {
          health.mark_healthy(host);
          return {};
        }
        if (control.cancelled()) return fail(cancelled_error());
        if (output.write_failed) return decoded;
        if (notes.moved_to) {
          log::line("launcher: chunk {} moves from {} to {} after {} of {} bytes", chunk_name, host,
                    installer.hosts[*notes.moved_to], output.held, chunk.z);
          i = *notes.moved_to;
          continue;
        }
        // A try that added a real share to what is held is no failure: a host whose answers a proxy cuts after
        // so many bytes or seconds is asked again for the rest, and nothing is held against it.
        if (output.held >= held + kProgressShare) {
          silence = {};
          continue;
        }
        Error e = std::move(decoded.error());
        // Bytes kept by an earlier fetch that prove not to be the chunk's are no host's fault: the chunk is asked
        // for whole, once.
        if (notes.wrong_bytes && read_back) {
          log::line("launcher: chunk {}: the bytes kept of it are not the chunk's ({}); asking {} for all of it",
                    chunk_name, e.render(), host);
          continue;
        }
        // A connection left idle while the task was paused may have been dropped by the host: no fault of the
        // host's, so the same host is asked again and nothing is held against it.
        const bool retry = notes.held && notes.transport;
        // Nor is a link that dropped out: a try that got no answer waits for it, uncounted, and one that did
        // counts against the chunk only, since a host that stalls every answer looks the same.
        const bool link_out = !retry && link_is_out(settings, notes, e);
        if (link_out && !notes.answered && CV_TRY(wait_for_link(settings, control, silence, chunk_name, host, e)))
          continue;
        if (!retry && !link_out) blame(health, stats, i, host, e);
        log::line("launcher: chunk {} from {} (round {}): {}", chunk_name, host, round + 1, e.render());
        if (retry) continue;
        last = std::move(e);
        break;
      }
    }
  }
  return fail(std::move(*last));
}

// Feeds what an earlier fetch kept of the chunk to a new decoder; the plan has counted those bytes. True when they
// were the whole chunk; fails when the output cannot take their decoded bytes, which no host can mend.
Result<bool> take_held(const Chunk& c, Output& output, std::atomic<std::uint64_t>& received) {
  const std::uint64_t found = output.kept->found();
  if (found == 0) return false;
  new_decoder(c, output);
  output.held = found;
  if (!output.kept->read_back([&](std::string_view piece) { output.decoder->feed(piece); })) {
    drop(output, received);
    return false;
  }
  output.read_back = true;
  if (found < c.z && !output.write_failed) return false;
  Status finished = finish_decoding(output, received);
  if (!finished && output.write_failed) return fail(std::move(finished.error()));
  return static_cast<bool>(finished);
}

// A fetch that fails or is stopped keeps the stored bytes it holds for the next one. Those that could not be kept
// are no longer counted.
void keep_held(Output& output, std::atomic<std::uint64_t>& received) {
  received -= output.held - std::min(output.kept->keep(), output.held);
  output.held = 0;
  output.decoder.reset();
}

Status fetch_into(const Installer& installer, const Chunk& chunk, std::size_t start,
                  std::atomic<std::uint64_t>& received, HostStats& stats, const FetchSettings& settings, Output& output,
                  Flight* flight) {
  if (installer.hosts.empty()) return fail("no build host");
  if (chunk.s > kChunkLimit) return fail("chunk raw size {} exceeds limit {}", chunk.s, kChunkLimit);
  if (chunk.z > kChunkLimit) return fail("chunk stored size {} exceeds limit {}", chunk.z, kChunkLimit);
  output.kept.emplace(staging_chunks_dir(installer.root), chunk, settings.clock);
  Status fetched;
  if (Result<bool> whole = take_held(chunk, output, received); !whole)
    fetched = fail(std::move(whole.error()));
  else if (!*whole)
    fetched = fetch_rounds(installer, chunk, start, received, stats, settings, output, flight);
  if (!fetched) keep_held(output, received);
  return fetched;
}

// The chunk in memory; what was held of it goes.
Result<Bytes> fetch_to_memory(const Installer& installer, const Chunk& chunk, std::size_t start,
                              std::atomic<std::uint64_t>& received, HostStats& stats, const FetchSettings& settings,
                              Flight* flight) {
  Output output;
  CV_TRY(fetch_into(installer, chunk, start, received, stats, settings, output, flight));
  output.kept->remove();
  return std::move(output.bytes);
}

}  // namespace

Result<Bytes> fetch_chunk(const Installer& installer, const Chunk& chunk, std::size_t start,
                          std::atomic<std::uint64_t>& received, HostStats& stats, const FetchSettings& settings) {
  return fetch_to_memory(installer, chunk, start, received, stats, settings, nullptr);
}

Result<Bytes> fetch_chunk_blocking(const Installer& installer, const Chunk& chunk, const FetchSettings& settings) {
  std::atomic<std::uint64_t> received{0};
  HostStats none;
  return fetch_chunk(installer, chunk, 0, received, none, settings);
}

Status download_chunk(const Installer& installer, const Chunk& chunk, std::size_t slot, Handover handover,
                      const InPlace& place, Ready& ready, HostStats& stats, DownloadCounters& counters,
                      const FetchSettings& settings, Flight* flight) {
  // The chunk decoded straight into the open file `fd` from `offset` on as it arrives.
  const auto into_file = [&](int fd, std::uint64_t offset, const std::string& name) -> Status {
    Output output;
    output.file = fd;
    output.offset = offset;
    output.name = name;
    CV_TRY(fetch_into(installer, chunk, slot, counters.bytes, stats, settings, output, flight));
    output.kept->remove();
    return {};
  };
  if (handover == Handover::in_place) {
    Fd fd(::open(place.part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(os_error_with(place.part.string(), errno));
    CV_TRY(into_file(fd.get(), place.offset, place.part.string()));
    CV_TRY(with_context(fd.close(), place.part.string()));
    ready.add_in_place(chunk.h);
  } else if (handover == Handover::staged) {
    CV_TRY(stage_as(installer, chunk.h, [&](int fd, const std::string& name) { return into_file(fd, 0, name); }));
    ready.add(chunk.h);
  } else {
    Output output;
    CV_TRY(fetch_into(installer, chunk, slot, counters.bytes, stats, settings, output, flight));
    // Until the file that uses it is placed, a chunk that waits in memory is also what its held file holds, so
    // that a process that dies meanwhile does not cost it; the assembly removes that file.
    output.kept->keep_whole();
    auto shared = std::make_shared<const Bytes>(std::move(output.bytes));
    if (!ready.put_mem(chunk.h, shared)) {
      CV_TRY(stage_chunk(installer, chunk.h, *shared));
      ready.add(chunk.h);
      output.kept->remove();
    }
  }
  counters.chunks += 1;
  return {};
}

}  // namespace cv::install
