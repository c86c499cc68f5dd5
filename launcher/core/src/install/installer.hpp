#pragma once
// The installer of one run: an install folder bound to the build hosts, the chunk client and the run's Control.

#include <memory>
#include <string>
#include <vector>

#include "install/folder.hpp"

namespace cv::net {
class Client;
}  // namespace cv::net

namespace cv {

class Control;

namespace install {

// Where a run's chunks come from and what steers it; the folder alone needs none of it.
struct DownloadContext {
  std::vector<std::string> hosts{};  // build-host base addresses, in the endpoint set's order
  std::shared_ptr<net::Client> chunk_client{};
  std::shared_ptr<Control> control{};  // never null
};

}  // namespace install

// Made once per task, then shared by everything the task runs. Code that only reads or plans the folder takes
// the InstallFolder part.
struct Installer : install::InstallFolder, install::DownloadContext {};

}  // namespace cv
