#pragma once
// Inside the client: the idle lanes of one client, kept per origin, and the libcurl share their handles use.

#include <curl/curl.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/client.hpp"
#include "net/lane.hpp"

namespace cv::net {

// Shared by every copy of a client and by each of its transfers, so a lane can go back after the client is gone.
struct Pool {
  ClientSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Lane>>> idle;

  explicit Pool(ClientSettings s) : settings(std::move(s)) {}
  ~Pool();

  // An idle lane towards the origin, else a new one.
  std::unique_ptr<Lane> take(const std::string& origin);
  // Keeps the lane for the next request towards its origin while the origin has room for another idle one.
  void give_back(std::unique_ptr<Lane> lane);
};

}  // namespace cv::net
