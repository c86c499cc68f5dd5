/*
 * Writes the documents that lie beside the chunks under a build's root. write_manifests serialises
 * one copy of the finished manifest per channel and platform, stores it plain and compressed, and
 * collects a summary of each for channels.json. write_home_documents turns the constant news table
 * into PNG pictures and news.json, then adds live.json. In both, an index follows the files it
 * refers to, and a failed write returns at once, so an index is not renewed when one of those
 * files could not be written.
 */
#include "documents.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include "digest.hpp"
#include "json.hpp"
#include "store.hpp"

namespace cv::genbuild {
namespace {

// Adds up the files' full, uncompressed sizes. A chunk that two files share counts in both, so
// this is the installed size and not what the chunk store takes.
std::uint64_t build_size(const Manifest& build) {
  std::uint64_t total = 0;
  for (const auto& file : build.files) total += file.size;
  return total;
}

// Most significant byte first, as PNG wants its numbers: 480 becomes 00 00 01 e0.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length field counts the data alone, while the checksum covers the type and the data but not
// the length. IEND has no data, so its length is 0 and its checksum is that of the four type
// letters.
void put_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

struct Rgb {
  int r, g, b;
};

// A diagonal gradient between two colours as an RGB PNG picture.
std::string gradient_png(int width, int height, Rgb from, Rgb to) {
  // One filter byte and three colour bytes per pixel in each row: 270 rows of 1 + 3 * 480 bytes
  // make 389,070 for a news picture.
  std::string pixels;
  for (int y = 0; y < height; ++y) {
    pixels.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      // The mean of the progress across and down, from 0 at the top left. Since x stays below
      // width and y below height, each part ends at 254 for 480 by 270, so the last pixel comes
      // just short of the second colour: red from 20 to 200 ends at 20 + 180 * 254 / 255 = 199.
      const int t = (x * 255 / width + y * 255 / height) / 2;
      // Red, green, blue is the byte order of an RGB pixel. The difference is signed, so a channel
      // may fall as well as rise, and with both ends within 0 to 255 the result stays there too.
      for (auto [a, b] : {std::pair{from.r, to.r}, {from.g, to.g}, {from.b, to.b}})
        pixels.push_back(static_cast<char>(a + (b - a) * t / 255));
    }
  }
  // packed_size goes in as the room available, the worst case for this input, and comes back as
  // the length used. The resize below cuts off the unused tail, which would otherwise end up
  // inside IDAT.
  uLongf packed_size = compressBound(pixels.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(pixels.data()),
            pixels.size(), 9);
  packed.resize(packed_size);

  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // The explicit length is needed because the literal contains zero bytes: without it the string
  // would end after the first two. With width and height this makes the 13 bytes of an IHDR.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter set, not interlaced
  std::string png = "\x89PNG\r\n\x1a\n";
  put_png_chunk(png, "IHDR", header);
  put_png_chunk(png, "IDAT", packed);
  put_png_chunk(png, "IEND", "");
  return png;
}

// The fields ending in En hold the English wording, their partners the Russian. Plain pointers to
// literals let the whole table be constexpr.
struct NewsText {
  const char* slug;
  const char* kind;
  const char* tag;
  const char* tagEn;
  const char* date;
  const char* dateIso;
  const char* title;
  const char* titleEn;
  const char* text;
  const char* textEn;
  Rgb from, to;
};

// Newest first, which is also the order in news.json. The slug gives the id, the link and the
// picture's file name, and live_document repeats two of the ids by hand, so a renamed slug must be
// changed there too. A new item goes before the last one, whose position marks it as having no
// picture.
constexpr NewsText kNews[] = {
    {"season-two",
     "season",
     "Сезон",
     "Season",
     "1 июня",
     "2025-06-01",
     "Второй сезон",
     "Season two",
     "Новые арены и роботы.",
     "New arenas and robots.",
     {20, 40, 120},
     {200, 60, 160}},
    {"night-cup",
     "event",
     "Турнир",
     "Tournament",
     "20 мая",
     "2025-05-20",
     "Ночной кубок",
     "Night cup",
     "Сражения до рассвета.",
     "Battles until dawn.",
     {10, 10, 40},
     {60, 90, 220}},
    {"patch-notes",
     "update",
     "Обновление",
     "Update",
     "12 мая",
     "2025-05-12",
     "Что нового",
     "What is new",
     "Баланс и исправления.",
     "Balance and fixes.",
     {30, 120, 60},
     {220, 220, 80}},
    {"squads",
     "feature",
     "Отряды",
     "Squads",
     "2 мая",
     "2025-05-02",
     "Играйте отрядом",
     "Play as a squad",
     "Приглашайте друзей кодом.",
     "Invite friends with a code.",
     {120, 30, 30},
     {240, 160, 60}},
    {"maintenance",
     "notice",
     "Работы",
     "Maintenance",
     "28 апреля",
     "2025-04-28",
     "Плановые работы",
     "Planned maintenance",
     "Серверы будут недоступны час.",
     "Servers are down for an hour.",
     {60, 60, 60},
     {160, 160, 180}},
    {"welcome",
     "news",
     "Новости",
     "News",
     "1 апреля",
     "2025-04-01",
     "Добро пожаловать",
     "Welcome",
     "Первый выпуск новостей.",
     "The first news post.",
     {0, 0, 0},
     {0, 0, 0}},
};

// The last item has no picture.
bool has_picture(const NewsText& item) { return &item != &kNews[std::size(kNews) - 1]; }

json::Ordered news_document(const std::string& version) {
  json::Ordered items = json::Ordered::array();
  // The item must be bound by reference: has_picture compares addresses, and a copy of the last
  // item would pass as one with a picture.
  for (const NewsText& n : kNews) {
    items.push_back({{"id", fmt::format("news-{}", n.slug)},
                     {"slug", n.slug},
                     {"kind", n.kind},
                     {"tag", n.tag},
                     {"tagEn", n.tagEn},
                     {"date", n.date},
                     {"dateIso", n.dateIso},
                     {"title", n.title},
                     {"titleEn", n.titleEn},
                     {"text", n.text},
                     {"textEn", n.textEn},
                     {"body", {n.text, "Подробности на сайте."}},
                     {"bodyEn", {n.textEn, "More on the site."}},
                     {"relatedVersion", version},
                     {"url", fmt::format("https://moltrix.example/news/{}", n.slug)},
                     {"image", has_picture(n) ? fmt::format("news/{}.png", n.slug) : ""},
                     {"startsIso", fmt::format("{}T10:00:00Z", n.dateIso)}});
  }
  return items;
}

json::Ordered live_document() {
  // Seasons and events share this one shape. The name fills the text fields as well, and newsId
  // must equal "news-" and a slug of kNews.
  auto look = [](const char* id, unsigned number, const char* name, const char* nameEn, const char* starts,
                 const char* ends, const char* theme, const char* bot, bool snow, const char* newsId) {
    return json::Ordered{{"id", id},       {"number", number}, {"name", name},        {"nameEn", nameEn},
                         {"text", name},   {"textEn", nameEn}, {"startsIso", starts}, {"endsIso", ends},
                         {"theme", theme}, {"bot", bot},       {"snow", snow},        {"newsId", newsId}};
  };
  return {{"seasons",
           {look("season-1", 1, "Первый сезон", "Season one", "2025-01-01T00:00:00Z", "2025-06-01T00:00:00Z", "dusk",
                 "rx-1", false, ""),
            look("season-2", 2, "Второй сезон", "Season two", "2025-06-01T00:00:00Z", "", "frost", "rx-2", true,
                 "news-season-two")}},
          {"events",
           {look("night-cup", 0, "Ночной кубок", "Night cup", "2025-05-20T18:00:00Z", "2035-05-21T06:00:00Z", "night",
                 "rx-n", false, "news-night-cup")}}};
}

}  // namespace

Status write_manifests(const std::filesystem::path& root, const Manifest& build, const Release& release) {
  // Starts as an object so that a release without channels still gives an empty object and not
  // null.
  json::Ordered channels = json::Ordered::object();
  for (const std::string& channel : release.channels) {
    for (const std::string& platform : release.platforms) {
      // A fresh copy for each pair, so that only channel and platform differ between the
      // manifests. Two channels and three platforms give six folders.
      Manifest manifest = build;
      manifest.channel = channel;
      manifest.platform = platform;
      // Serialised once: the plain file, the compressed file and the digest in channels.json all
      // come from these same bytes, so the digest matches current.json exactly.
      const std::string text = manifest.to_json();
      const std::filesystem::path folder = root / channel / platform;
      const auto packed = CV_TRY(compress(text, release.level));
      CV_TRY(write_whole(folder / "current.json", text));
      CV_TRY(write_whole(folder / "current.json.zst", packed));
      channels[channel][platform] = {{"version", build.version},
                                     {"size", build_size(build)},
                                     {"created", build.created},
                                     {"manifest_sha256", sha256_hex(text)}};
    }
  }
  return write_whole(root / "channels.json", json::to_text(json::Ordered{{"channels", channels}}));
}

Status write_home_documents(const std::filesystem::path& root, const std::string& version) {
  for (const NewsText& n : kNews) {
    if (!has_picture(n)) continue;
    CV_TRY(write_whole(root / "news" / fmt::format("{}.png", n.slug), gradient_png(480, 270, n.from, n.to)));
  }
  CV_TRY(write_whole(root / "news.json", json::to_text(news_document(version))));
  return write_whole(root / "live.json", json::to_text(live_document()));
}

}  // namespace cv::genbuild
