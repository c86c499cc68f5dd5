#pragma once
// The update layer's settings in the application configuration: the feed on the origin host, then the mirror,
// and the public key packages must be signed with (the build setting MOLTRIX_UPDATE_PUBKEY).

#include "updater/updater.hpp"

namespace cv::app {

updater::UpdaterConfig updater_config();

}  // namespace cv::app
