// Last-error value and ANSI code page conversions of the simulated device.
#include <iconv.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "platform/host/device.h"
#include "platform/platform.h"

namespace platform {
namespace {

uint32_t last_error = kErrorSuccess;

std::string CodePageCharset() {
  const std::string& page = host::DeviceIsOpen() ? host::Settings().code_page : std::string("1252");
  return "CP" + page;
}

// A conversion descriptor from one charset to another (falling back to CP1252
// as the source when iconv does not know `from`), opened on first use and kept
// for the life of the process: opening one loads the conversion's module,
// which would cost more than most conversions themselves. None when iconv
// knows neither.
iconv_t Descriptor(const std::string& from, const std::string& to) {
  struct Opened {
    std::map<std::pair<std::string, std::string>, iconv_t> descriptors;
    ~Opened() {
      for (const auto& [charsets, cd] : descriptors) {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
      }
    }
  };
  static Opened opened;
  auto found = opened.descriptors.find({from, to});
  if (found != opened.descriptors.end()) return found->second;
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open(to.c_str(), "CP1252");
  opened.descriptors.emplace(std::make_pair(from, to), cd);
  return cd;
}

// Converts `in` with iconv from one charset to another; characters that cannot
// be converted become `replacement` (already in the target charset).
std::string Convert(const std::string& from, const std::string& to, std::string_view in,
                    std::string_view replacement, size_t unit) {
  std::string out;
  if (in.empty()) return out;
  iconv_t cd = Descriptor(from, to);
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  std::string input(in);
  char* src = input.data();
  size_t src_left = input.size();
  std::string chunk(256, '\0');
  while (src_left > 0) {
    char* dst = chunk.data();
    size_t dst_left = chunk.size();
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or unmappable unit: replace it and go on after it.
      out.append(replacement);
      size_t skip = src_left < unit ? src_left : unit;
      src += skip;
      src_left -= skip;
    }
  }
  return out;
}

std::string WideBytes(std::u16string_view wide) {
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return bytes;
}

std::u16string BytesToWide(const std::string& bytes) {
  std::u16string wide;
  wide.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return wide;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool IsAscii(std::u16string_view text) {
  for (char16_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::u16string WidenAscii(std::string_view text) {
  std::u16string wide(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<char16_t>(text[i]);
  return wide;
}

std::string NarrowAscii(std::u16string_view text) {
  std::string narrow(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) narrow[i] = static_cast<char>(text[i]);
  return narrow;
}

// Whether the device's code page holds ASCII as ASCII, so that ASCII text
// converts without iconv: the single-byte Windows code pages do.
bool CodePageKeepsAscii() {
  const std::string& page = host::DeviceIsOpen() ? host::Settings().code_page : std::string("1252");
  return page == "874" || (page.size() == 4 && page.compare(0, 3, "125") == 0 && page[3] >= '0' &&
                           page[3] <= '8');
}

}  // namespace

uint32_t GetLastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

std::u16string NarrowToWide(std::string_view narrow) {
  if (IsAscii(narrow) && CodePageKeepsAscii()) return WidenAscii(narrow);
  return BytesToWide(Convert(CodePageCharset(), "UTF-16LE", narrow, std::string_view("?\0", 2), 1));
}

std::string WideToNarrow(std::u16string_view wide) {
  if (IsAscii(wide) && CodePageKeepsAscii()) return NarrowAscii(wide);
  return Convert("UTF-16LE", CodePageCharset(), WideBytes(wide), "?", 2);
}

namespace host {

std::u16string Utf8ToWide(std::string_view utf8) {
  if (IsAscii(utf8)) return WidenAscii(utf8);
  return BytesToWide(Convert("UTF-8", "UTF-16LE", utf8, std::string_view("\xFD\xFF", 2), 1));
}

std::string WideToUtf8(std::u16string_view wide) {
  if (IsAscii(wide)) return NarrowAscii(wide);
  return Convert("UTF-16LE", "UTF-8", WideBytes(wide), "?", 2);
}

}  // namespace host

}  // namespace platform
