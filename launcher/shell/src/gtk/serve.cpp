/*
 * Maps a request path to an entry of the embedded table and answers with its bytes, unpacked from
 * Brotli anew for each request. serve_asset normalises the path, lookup tries several keys for it,
 * and unpack decodes the entry found. Content type and policy follow the key that matched, not the
 * path asked for, so a fallback page is still labelled and protected as a page.
 */
#include "serve.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "url.hpp"

namespace cv::shell {
namespace {

// A binary search, so the table must be sorted by key in ascending byte order; otherwise entries
// that exist would be missed. lower_bound stops at the first key not less than the wanted one,
// hence the equality test.
const app::Asset* find(app::AssetTable table, std::string_view key) {
  const auto found = std::ranges::lower_bound(table, key, {}, &app::Asset::key);
  return found != table.end() && found->key == key ? &*found : nullptr;
}

const app::Asset* lookup(app::AssetTable table, const std::string& path) {
  // For "news" this tries "/news", "/news.html" and "/news/index.html"; an exact file wins over a
  // page of the same name.
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"})
    if (const app::Asset* asset = find(table, key)) return asset;
  // Null only when the table has no "/index.html".
  return find(table, "/index.html");
}

std::string content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".cjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".png", "image/png"},
      {".ttf", "font/ttf"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  };
  // Suffixes are case-sensitive and include the dot, so "a.cjs" does not match ".js".
  for (const auto& [suffix, type] : kTypes)
    if (key.ends_with(suffix)) return std::string(type);
  return "application/octet-stream";
}

std::string page_policy(const app::AppContext& context) {
  // Browsers heed only the first script-src in a policy, so the configured part must not contain
  // one. Hashes are appended unchanged and must already carry their quotes.
  std::string policy = context.config.content_security_policy + "; script-src 'self'";
  for (const std::string& hash : context.injected_script_hashes) policy += " " + hash;
  return policy;
}

Served plain_text(int status, std::string body) {
  Served served;
  served.status = status;
  served.content_type = "text/plain; charset=utf-8";
  served.body = std::move(body);
  return served;
}

}  // namespace

Result<std::string> unpack(std::string_view brotli) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli: out of memory");
  std::string out;
  auto in = reinterpret_cast<const std::uint8_t*>(brotli.data());
  std::size_t in_left = brotli.size();
  // The decoder advances in and in_left itself; when the buffer fills, the next round continues
  // from there. 150000 unpacked bytes take three rounds: 65536, 65536 and 18928.
  while (true) {
    std::uint8_t buffer[65536];
    std::uint8_t* next_out = buffer;
    std::size_t out_left = sizeof buffer;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR)
      return fail("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    // The whole stream was handed over at once, so a wish for more input means it is truncated or
    // empty.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli: stream ends early");
  }
}

Served serve_asset(const app::AppContext& context, std::string_view url_path) {
  std::string_view path = url_path;
  // "/news/" becomes "news", and "/" becomes empty and then "index.html". The leading slash goes
  // because lookup adds its own.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  const app::Asset* asset = lookup(context.assets, decoded);
  if (!asset) return plain_text(500, "no page in this build");
  auto body = unpack(asset->brotli);
  if (!body) return plain_text(500, body.error().render());
  Served served = plain_text(200, std::move(*body));
  served.content_type = content_type(asset->key);
  if (asset->key.ends_with(".html")) served.content_security_policy = page_policy(context);
  return served;
}

}  // namespace cv::shell
