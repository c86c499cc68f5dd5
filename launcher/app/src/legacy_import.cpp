#include "legacy_import.hpp"

namespace cv::app {

LegacyImport import_legacy_settings(const std::filesystem::path&, Settings&, bool) { return {}; }

}  // namespace cv::app
