// regdump.exe: tesdev's view into the registry of a Wine prefix.
//   regdump.exe OUTPUT KEY... [-KEY...]
// writes every KEY with all its subkeys and values to OUTPUT (UTF-8, CR LF)
// in the form of a version 5.00 .reg file, one line per value, its data as
// hex(TYPE) bytes; keys named with '-' are left out with everything below
// them. Much faster than the registry editor's export of whole roots, whose
// bulk (Wine's classes) the device never sees.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Root {
  const wchar_t* name;
  HKEY key;
};
const Root kRoots[] = {{L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                       {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                       {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                       {L"HKEY_USERS", HKEY_USERS}};

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
  }
  return text;
}

std::string Quoted(const std::wstring& name) {
  std::string out = "\"";
  for (char c : Utf8(name)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

class Dumper {
 public:
  Dumper(FILE* out, std::vector<std::wstring> skipped) : out_(out), skipped_(std::move(skipped)) {}

  void Dump(HKEY key, const std::wstring& path) {
    if (IsSkipped(path)) return;
    std::string text = "[" + Utf8(path) + "]\r\n";
    DWORD names = 0, longest_name = 0, longest_data = 0, subkeys = 0, longest_subkey = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longest_subkey, nullptr, &names,
                     &longest_name, &longest_data, nullptr, nullptr);
    std::wstring name(longest_name + 2, L'\0');
    std::vector<BYTE> data(longest_data + 2);
    for (DWORD i = 0;; ++i) {
      DWORD name_length = static_cast<DWORD>(name.size());
      DWORD data_size = static_cast<DWORD>(data.size());
      DWORD type = 0;
      if (RegEnumValueW(key, i, name.data(), &name_length, nullptr, &type, data.data(), &data_size) !=
          ERROR_SUCCESS) {
        break;
      }
      text += name_length == 0 ? std::string("@") : Quoted(std::wstring(name.data(), name_length));
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "=hex(%lx):", static_cast<unsigned long>(type));
      text += prefix;
      for (DWORD b = 0; b < data_size; ++b) {
        char byte[4];
        std::snprintf(byte, sizeof byte, b == 0 ? "%02x" : ",%02x", data[b]);
        text += byte;
      }
      text += "\r\n";
    }
    text += "\r\n";
    std::fwrite(text.data(), 1, text.size(), out_);
    std::wstring subkey(longest_subkey + 2, L'\0');
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
      DWORD length = static_cast<DWORD>(subkey.size());
      if (RegEnumKeyExW(key, i, subkey.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      children.emplace_back(subkey.data(), length);
    }
    for (const std::wstring& child : children) {
      HKEY opened = nullptr;
      if (RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) continue;
      Dump(opened, path + L"\\" + child);
      RegCloseKey(opened);
    }
  }

 private:
  bool IsSkipped(const std::wstring& path) const {
    const std::wstring upper = Upper(path);
    for (const std::wstring& skipped : skipped_) {
      if (upper.compare(0, skipped.size(), skipped) == 0 &&
          (upper.size() == skipped.size() || upper[skipped.size()] == L'\\')) {
        return true;
      }
    }
    return false;
  }
  FILE* out_;
  std::vector<std::wstring> skipped_;
};

// Opens "ROOT\sub\key"; false when there is no such key.
bool OpenPath(const std::wstring& path, HKEY* key) {
  const size_t separator = path.find(L'\\');
  const std::wstring root = Upper(path.substr(0, separator));
  for (const Root& each : kRoots) {
    if (root != each.name) continue;
    if (separator == std::wstring::npos) {
      *key = each.key;
      return true;
    }
    return RegOpenKeyExW(each.key, path.substr(separator + 1).c_str(), 0, KEY_READ, key) ==
           ERROR_SUCCESS;
  }
  return false;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 2) return 2;
  std::vector<std::wstring> keys;
  std::vector<std::wstring> skipped;
  for (int i = 2; i < count; ++i) {
    if (arguments[i][0] == L'-') skipped.push_back(Upper(arguments[i] + 1));
    else keys.emplace_back(arguments[i]);
  }
  FILE* out = _wfopen(arguments[1], L"wb");
  if (out == nullptr) return 1;
  std::fputs("Windows Registry Editor Version 5.00\r\n\r\n", out);
  Dumper dumper(out, skipped);
  for (const std::wstring& path : keys) {
    HKEY key = nullptr;
    if (!OpenPath(path, &key)) continue;
    dumper.Dump(key, path);
    if (path.find(L'\\') != std::wstring::npos) RegCloseKey(key);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
