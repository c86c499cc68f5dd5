#pragma once
// HTTP statuses as the launcher words them in errors and logs.

#include <string>
#include <string_view>

#include "error.hpp"

namespace cv::net {

// An HTTP status turned into an error of the client (kind status): "HTTP status 404 Not Found for url (...)".
Error status_error(int status, std::string_view url);
// "503 Service Unavailable"; the bare number for a status without a standard reason phrase.
std::string status_text(int status);

}  // namespace cv::net
