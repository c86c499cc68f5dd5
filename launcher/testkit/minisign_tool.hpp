#pragma once
// Key pairs and signatures made with Debian's minisign tool, for tests of the update check.

#include <filesystem>
#include <string>
#include <string_view>

namespace cv::testkit {

struct MinisignKeys {
  std::filesystem::path public_key;  // "{name}.pub"
  std::filesystem::path secret_key;  // "{name}.key", no password
};

// Makes a fresh key pair in `dir`. Throws when the tool fails.
MinisignKeys make_minisign_keys(const std::filesystem::path& dir, std::string_view name);

enum class SignMode { prehashed, legacy };

// Signs `file` and returns the text of the signature file. Throws when the tool fails.
std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file,
                          SignMode mode = SignMode::prehashed);

// Standard Base64 with padding, as the feed and the configuration carry key and signature files.

}  // namespace cv::testkit
