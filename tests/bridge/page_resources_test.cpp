// The documents the pages load, as compiled into the program: jQuery under
// both of its names, and the status pictures as whole GIFs that a browser
// can draw.
#include "bridge/page_resources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kestrane::UI {
namespace {

std::string_view Bytes(const PageResource* r) {
  return {reinterpret_cast<const char*>(r->data), r->size};
}

TEST(PageResourcesTest, JQueryIsEmbeddedUnderBothNamesAsTheSameLibrary) {
  const PageResource* versioned = FindPageResource("JS", "JQUERY-1.8.3.MIN.JS");
  const PageResource* plain = FindPageResource("JS", "JQUERY.MIN.JS");
  ASSERT_NE(versioned, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Bytes(versioned), Bytes(plain));
  EXPECT_NE(Bytes(versioned).find("jQuery JavaScript Library v1.8.3"), std::string_view::npos);
  // The whole library (even minified it is over 90 KB), not a stub that
  // only carries the banner.
  EXPECT_GT(versioned->size, 90u * 1024);
  // The pages ask for it in lower case.
  EXPECT_EQ(FindPageResource("JS", "jquery-1.8.3.min.js"), versioned);
}

// A GIF read back: its logical screen size and the frames as colour
// indexes, with the transparent index of each frame (-1: none).
struct Gif {
  int width = 0, height = 0;
  std::vector<uint8_t> palette;  // r, g, b per entry
  struct Frame {
    std::vector<uint8_t> pixels;
    int transparent = -1;
  };
  std::vector<Frame> frames;
};

// LZW as GIF uses it; nullopt when the codes do not make exactly `count`
// pixels.
std::optional<std::vector<uint8_t>> LzwDecode(const std::string& data, int min_code_size,
                                              size_t count) {
  const int clear = 1 << min_code_size, end = clear + 1;
  std::vector<std::vector<uint8_t>> table;
  auto reset = [&] {
    table.assign(end + 1, {});
    for (int k = 0; k < clear; ++k) table[k] = {static_cast<uint8_t>(k)};
  };
  reset();
  int width = min_code_size + 1, prev = -1;
  std::vector<uint8_t> out;
  size_t bit = 0;
  while (bit + width <= data.size() * 8) {
    int code = 0;
    for (int b = 0; b < width; ++b, ++bit)
      code |= ((static_cast<uint8_t>(data[bit >> 3]) >> (bit & 7)) & 1) << b;
    if (code == clear) {
      reset();
      width = min_code_size + 1;
      prev = -1;
      continue;
    }
    if (code == end) break;
    std::vector<uint8_t> entry;
    if (prev < 0) {
      if (code >= clear) return std::nullopt;
      entry = table[code];
    } else {
      if (code < static_cast<int>(table.size())) {
        entry = table[code];
      } else if (code == static_cast<int>(table.size())) {
        entry = table[prev];
        entry.push_back(table[prev][0]);
      } else {
        return std::nullopt;
      }
      if (table.size() < 4096) {
        std::vector<uint8_t> added = table[prev];
        added.push_back(entry[0]);
        table.push_back(std::move(added));
        if (table.size() == (1u << width) && width < 12) ++width;
      }
    }
    out.insert(out.end(), entry.begin(), entry.end());
    if (out.size() > count) return std::nullopt;
    prev = code;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

// Reads the GIF89a files of our pictures: one global colour table, frames as
// big as the screen. Fails the test (and answers nullopt) on anything else,
// including a file that ends before its trailer or goes on after it.
std::optional<Gif> ReadGif(std::string_view name, std::string_view d) {
  auto at = [&](size_t i) -> int { return i < d.size() ? static_cast<uint8_t>(d[i]) : -1; };
  auto u16 = [&](size_t i) { return at(i) | (at(i + 1) << 8); };
  if (d.substr(0, 6) != "GIF89a" || d.size() < 13) {
    ADD_FAILURE() << name << ": not a GIF89a file";
    return std::nullopt;
  }
  Gif gif;
  gif.width = u16(6);
  gif.height = u16(8);
  const int flags = at(10);
  size_t pos = 13;
  if (!(flags & 0x80)) {
    ADD_FAILURE() << name << ": no global colour table";
    return std::nullopt;
  }
  const size_t entries = size_t{1} << ((flags & 7) + 1);
  if (pos + 3 * entries > d.size()) {
    ADD_FAILURE() << name << ": truncated colour table";
    return std::nullopt;
  }
  gif.palette.assign(d.begin() + pos, d.begin() + pos + 3 * entries);
  pos += 3 * entries;
  int transparent = -1;
  // Data sub-blocks from pos, joined; pos ends after their terminator.
  auto blocks = [&](std::string* into) {
    while (at(pos) > 0) {
      const size_t n = at(pos);
      if (pos + 1 + n > d.size()) return false;
      if (into) into->append(d.substr(pos + 1, n));
      pos += 1 + n;
    }
    if (at(pos) != 0) return false;
    ++pos;
    return true;
  };
  for (;;) {
    const int tag = at(pos);
    if (tag == 0x3B) {
      EXPECT_EQ(pos + 1, d.size()) << name << ": bytes after the trailer";
      return gif;
    }
    if (tag == 0x21) {
      if (at(pos + 1) == 0xF9) transparent = (at(pos + 3) & 1) ? at(pos + 6) : -1;
      pos += 2;
      if (!blocks(nullptr)) break;
    } else if (tag == 0x2C) {
      const int w = u16(pos + 5), h = u16(pos + 7), frame_flags = at(pos + 9);
      const int min_code_size = at(pos + 10);
      if (w != gif.width || h != gif.height || frame_flags != 0 || min_code_size < 2 ||
          min_code_size > 8) {
        ADD_FAILURE() << name << ": unexpected frame layout";
        return std::nullopt;
      }
      pos += 11;
      std::string lzw;
      if (!blocks(&lzw)) break;
      auto pixels = LzwDecode(lzw, min_code_size, static_cast<size_t>(w) * h);
      if (!pixels) {
        ADD_FAILURE() << name << ": frame " << gif.frames.size() << " does not decode to " << w
                      << "x" << h << " pixels";
        return std::nullopt;
      }
      gif.frames.push_back({std::move(*pixels), transparent});
    } else {
      break;
    }
  }
  ADD_FAILURE() << name << ": broken or truncated block at byte " << pos;
  return std::nullopt;
}

TEST(PageResourcesTest, EveryGifIsAWholeGif89aFile) {
  int gifs = 0;
  for (const PageResource* r = kPageResources; r->type; ++r) {
    std::string_view name = r->name;
    if (std::string_view(r->type) != "IMAGES" || !name.ends_with(".GIF")) continue;
    ++gifs;
    EXPECT_EQ(Bytes(r).substr(0, 6), "GIF89a") << name;
    auto gif = ReadGif(name, Bytes(r));
    ASSERT_TRUE(gif) << name;
    EXPECT_FALSE(gif->frames.empty()) << name;
    for (const auto& f : gif->frames)
      for (uint8_t p : f.pixels) ASSERT_LT(p * 3u, gif->palette.size()) << name;
  }
  EXPECT_GE(gifs, 4) << "the status pictures and the spinner";
}

// The status pictures: size, transparency outside the shape, and a colour
// that says which state each shows (a swapped good and failed picture is the
// fault that matters to a customer).
TEST(PageResourcesTest, StatusPicturesShowTheirStateInTheirSizes) {
  enum Hue { kGreen, kRed, kAmber, kBlue };
  struct Case {
    const char* name;
    int size;
    Hue hue;
  } cases[] = {
      {"P1-8.GIF", 20, kGreen},   {"P1-8@1.5X.GIF", 30, kGreen},   {"P1-8@2X.GIF", 40, kGreen},
      {"P1-6.GIF", 20, kRed},     {"P1-6@1.5X.GIF", 30, kRed},     {"P1-6@2X.GIF", 40, kRed},
      {"P1-7.GIF", 20, kAmber},   {"P1-7@1.5X.GIF", 30, kAmber},   {"P1-7@2X.GIF", 40, kAmber},
      {"LOADING.GIF", 16, kBlue}, {"LOADING@1.5X.GIF", 24, kBlue}, {"LOADING@2X.GIF", 32, kBlue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageResource* r = FindPageResource("IMAGES", c.name);
    ASSERT_NE(r, nullptr);
    auto gif = ReadGif(c.name, Bytes(r));
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->width, c.size);
    EXPECT_EQ(gif->height, c.size);
    // The spinner turns; the marks stand still.
    if (c.hue == kBlue)
      EXPECT_GE(gif->frames.size(), 4u);
    else
      EXPECT_EQ(gif->frames.size(), 1u);
    for (const auto& f : gif->frames) {
      ASSERT_GE(f.transparent, 0) << "no transparent colour";
      auto pixel = [&](int x, int y) { return f.pixels[static_cast<size_t>(y) * c.size + x]; };
      const int last = c.size - 1;
      const std::pair<int, int> corners[] = {{0, 0}, {last, 0}, {0, last}, {last, last}};
      for (auto [x, y] : corners)
        EXPECT_EQ(pixel(x, y), f.transparent) << "corner " << x << "," << y;
      // The mean colour of the opaque pixels, white mark and all.
      long sum[3] = {0, 0, 0}, opaque = 0;
      for (uint8_t p : f.pixels) {
        if (p == f.transparent) continue;
        ++opaque;
        for (int k = 0; k < 3; ++k) sum[k] += gif->palette[p * 3 + k];
      }
      ASSERT_GT(opaque, c.size * c.size / 10);
      const long red = sum[0] / opaque, green = sum[1] / opaque, blue = sum[2] / opaque;
      switch (c.hue) {
        case kGreen:
          EXPECT_TRUE(green > red + 40 && green > blue + 40) << red << "," << green << "," << blue;
          break;
        case kRed:
          EXPECT_TRUE(red > green + 60 && red > blue + 60) << red << "," << green << "," << blue;
          break;
        case kAmber:
          EXPECT_TRUE(red > green && green > blue + 60) << red << "," << green << "," << blue;
          break;
        case kBlue:
          EXPECT_TRUE(blue > red + 20) << red << "," << green << "," << blue;
          break;
      }
    }
    if (c.hue != kBlue) {
      // Opaque in the middle of the shape, for the marks.
      const auto& f = gif->frames[0];
      EXPECT_NE(f.pixels[static_cast<size_t>(c.size * 2 / 3) * c.size + c.size / 2], f.transparent);
    }
  }
}

}  // namespace
}  // namespace Kestrane::UI
