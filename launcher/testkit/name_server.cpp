/*
 * Answers DNS queries over UDP from one thread, with a set delay or not at all. The constructor
 * looks for a free loopback address, writes the resolver files that name it and starts the thread.
 * serve counts each query, has answer_to build the reply at once and keeps it in a list until it
 * is due, so one waiting answer does not hold up other queries.
 */
#include "name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <vector>

#include "text.hpp"

namespace cv::testkit {
namespace {

// A finished reply, the time to send it and the client it goes to.
struct LateAnswer {
  std::chrono::steady_clock::time_point due;
  std::string answer;
  sockaddr_in to;
};

// The answer to a query of one question: 127.0.0.1 for an A question, no record for any other, "no such name" for
// a name in `unknown`; empty for what is not such a query.
std::string answer_to(std::string_view query, const std::vector<std::string>& unknown) {
  constexpr std::size_t kHeader = 12;
  if (query.size() < kHeader) return {};
  std::string name;
  std::size_t at = kHeader;
  for (std::size_t label = 0; at < query.size() && (label = static_cast<unsigned char>(query[at])) != 0;
       at += 1 + label) {
    if (!name.empty()) name += '.';
    name += ascii_lower(query.substr(at + 1, label));
  }
  // `at` may have run past the end on a cut-off query; the check below catches that before the
  // type bytes are read.
  const std::size_t question_end = at + 5;  // the root label, type and class
  if (question_end > query.size()) return {};
  const bool exists = std::ranges::find(unknown, name) == unknown.end();
  const bool a = exists && query[at + 1] == 0 && query[at + 2] == 1;
  std::string answer(query.substr(0, question_end));
  answer[2] = static_cast<char>(0x80 | (query[2] & 0x01));  // a response; recursion desired as asked
  answer[3] = static_cast<char>(exists ? 0x80 : 0x83);      // recursion available; no error, or no such name
  // One question, one or no answer, and no further records. The counts are rewritten because
  // anything the query carried after its question was cut off above.
  const char counts[] = {0, 1, 0, static_cast<char>(a ? 1 : 0), 0, 0, 0, 0};
  answer.replace(4, sizeof counts, counts, sizeof counts);
  if (a) {
    // The question's name by pointer, type A, class IN, 60 s, four bytes.
    const char record[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    answer.append(record, sizeof record);
  }
  return answer;
}

}  // namespace

NameServer::NameServer(NameServerOptions options) : options_(std::move(options)) {
  for (int n = 1; n < 32 && !socket_; ++n) {
    const std::string address = fmt::format("127.53.0.{}", n);
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in bound{.sin_family = AF_INET, .sin_port = htons(53), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) continue;
    socket_ = std::move(fd);
    std::ofstream(etc_ / "resolv.conf") << "nameserver " << address << "\noptions " << options_.resolver_options
                                        << "\n";
    std::ofstream(etc_ / "nsswitch.conf") << "hosts: files dns\n";
  }
  if (socket_) thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

// thread_ is the last member and so is destroyed first: it is asked to stop and joined while the
// socket, mutex and options it uses still exist.
NameServer::~NameServer() = default;

int NameServer::queries() {
  std::lock_guard lock(mutex_);
  return queries_;
}

void NameServer::serve(const std::stop_token& stop) {
  std::vector<LateAnswer> late;
  while (!stop.stop_requested()) {
    // The longest sleep, so that a stop request is noticed within about 20 ms. A nearer due time
    // shortens it: 3.2 ms left rounds up to 4, and an overdue answer gives 0, as a negative
    // timeout would make poll wait forever.
    auto wait = std::chrono::milliseconds(20);
    for (const LateAnswer& p : late)
      wait = std::min(
          wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(p.due - std::chrono::steady_clock::now(), {})));
    pollfd incoming{socket_.get(), POLLIN, 0};
    if (::poll(&incoming, 1, static_cast<int>(wait.count())) == 1) {
      char query[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
      int seen = 0;
      if (n > 0) {
        std::lock_guard lock(mutex_);
        seen = ++queries_;
      }
      std::string answer =
          n > 0 ? answer_to(std::string_view(query, static_cast<std::size_t>(n)), options_.unknown) : "";
      // With `drop` at 2 the third query is the first to be answered; dropped ones still count in
      // queries().
      if (options_.delay && seen > options_.drop && !answer.empty())
        late.push_back({std::chrono::steady_clock::now() + *options_.delay, std::move(answer), from});
    }
    // Runs on every turn, also when no query came. With a delay of zero the answer goes out in the
    // turn that received its query.
    std::erase_if(late, [&](const LateAnswer& p) {
      if (p.due > std::chrono::steady_clock::now()) return false;
      ::sendto(socket_.get(), p.answer.data(), p.answer.size(), 0, reinterpret_cast<const sockaddr*>(&p.to),
               sizeof p.to);
      return true;
    });
  }
}

}  // namespace cv::testkit
