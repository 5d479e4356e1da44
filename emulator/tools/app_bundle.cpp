/*
 * Turns the path of an app into an AppBundleInfo, or into an error that starts with that path. A
 * directory is read in place; any other existing path is opened as a zip archive and searched for
 * a bundle's Info.plist. Both routes pass the plist bytes to one parser, which settles the bundle
 * id, the name and the device-build flag. Each route then adds what only it knows: the archive
 * route sets the source, the directory route the team, so team stays empty for an archive.
 */
#include "emulator/tools/app_bundle.h"

#include <strings.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <plist/plist.h>

namespace nolvo::emulator {
namespace {

// A missing key and a value of another type both give "", so callers need one test. The text from
// plist_get_string_val is a heap copy that must be freed here; the node still belongs to dict.
std::string StringItem(plist_t dict, const char* key) {
  plist_t n = plist_dict_get_item(dict, key);
  if (!n || plist_get_node_type(n) != PLIST_STRING) return "";
  char* v = nullptr;
  plist_get_string_val(n, &v);
  std::string s = v ? v : "";
  free(v);
  return s;
}

base::Result<AppBundleInfo> FromInfoPlist(const std::string& data, const std::string& where) {
  plist_t root = nullptr;
  // root stays null when the bytes cannot be parsed, so empty data ends in the error below.
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    return base::Fail(base::Errorf("{}: Info.plist is not a property list dictionary", where));
  }
  AppBundleInfo info;
  info.bundle_id = StringItem(root, "CFBundleIdentifier");
  info.name = StringItem(root, "CFBundleDisplayName");
  if (info.name.empty()) info.name = StringItem(root, "CFBundleName");
  if (plist_t plats = plist_dict_get_item(root, "CFBundleSupportedPlatforms");
      plats && plist_get_node_type(plats) == PLIST_ARRAY) {
    // v stays null for an item that is not a string, and free(nullptr) does nothing.
    for (uint32_t i = 0; i < plist_array_get_size(plats); ++i) {
      plist_t it = plist_array_get_item(plats, i);
      char* v = nullptr;
      if (plist_get_node_type(it) == PLIST_STRING) plist_get_string_val(it, &v);
      if (v && std::string(v) == "iPhoneOS") info.device_build = true;
      free(v);
    }
  }
  // Everything needed has been copied into info, so the tree is freed before the check that may
  // return early.
  plist_free(root);
  if (info.bundle_id.empty()) return base::Fail(base::Errorf("{}: Info.plist has no CFBundleIdentifier", where));
  if (info.name.empty()) info.name = info.bundle_id;
  return info;
}

base::Result<AppBundleInfo> FromArchive(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return base::Fail(base::Errorf("{}: not an app bundle or archive", path));
  std::string found;
  AppSource source = AppSource::TopLevelZip;
  zip_int64_t n = zip_get_num_entries(z, 0);
  // The first match in archive order wins.
  for (zip_int64_t i = 0; i < n && found.empty(); ++i) {
    std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    // Payload/X.app/Info.plist (an .ipa) or X.app/Info.plist at the top.
    auto app = name.find(".app/Info.plist");
    // The suffix is 15 characters long and must end the name: in "Payload/Demo.app/Info.plist" it
    // is found at 12, and 12 + 15 is the full length of 27.
    if (app != std::string::npos && app + 15 == name.size()) {
      std::string dir = name.substr(0, app);
      if (dir.find('/') == std::string::npos) {
        found = name;
      } else if (dir.starts_with("Payload/") && dir.find('/', 8) == std::string::npos) {
        // The search from 8 skips the slash of "Payload/" itself. A nested
        // "Payload/Demo.app/Watch/W.app/Info.plist" has a further slash and is passed over.
        found = name;
        source = AppSource::Ipa;
      }
    }
  }
  if (found.empty()) {
    zip_close(z);
    return base::Fail(base::Errorf("{}: archive holds no app bundle", path));
  }
  std::string data;
  // If the entry cannot be opened, data stays empty and the parser reports the error.
  if (zip_file_t* f = zip_fopen(z, found.c_str(), 0)) {
    char buf[8192];
    zip_int64_t got;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0 && data.size() < (8u << 20)) data.append(buf, static_cast<std::size_t>(got));
    zip_fclose(f);
  }
  zip_close(z);
  auto info = FromInfoPlist(data, path + ":" + found);
  if (info) info->source = source;
  return info;
}

}  // namespace

base::Result<AppBundleInfo> ReadAppBundle(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    // A trailing slash leaves the filename empty: for "/tmp/Demo.app/" the next line takes
    // "Demo.app" from the parent path.
    std::string name = std::filesystem::path(path).lexically_normal().filename().string();
    if (name.empty()) name = std::filesystem::path(path).lexically_normal().parent_path().filename().string();
    if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".app") != 0) {
      return base::Fail(base::Errorf("{}: not an application bundle (an .app directory)", path));
    }
    std::ifstream in(path + "/Info.plist", std::ios::binary);
    if (!in) return base::Fail(base::Errorf("{}: missing Info.plist", path));
    std::stringstream ss;
    ss << in.rdbuf();
    auto info = FromInfoPlist(ss.str(), path);
    // A device build's provisioning profile names its team (the stand-in writes it as a plain plist).
    if (info) {
      // Without a profile the stream yields no text, the key is not found and team stays "".
      std::ifstream profile(path + "/embedded.mobileprovision", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(profile)), {});
      const std::string key = "<key>TeamIdentifier</key>";
      if (auto k = text.find(key); k != std::string::npos) {
        auto open = text.find("<string>", k);
        // Takes the first string after the key; 8 is the length of "<string>", so
        // "<string>ABC</string>" gives "ABC".
        auto close = open == std::string::npos ? std::string::npos : text.find("</string>", open);
        if (close != std::string::npos) info->team = text.substr(open + 8, close - open - 8);
      }
    }
    return info;
  }
  if (!std::filesystem::exists(path, ec)) return base::Fail(base::Errorf("{}: No such file or directory", path));
  return FromArchive(path);
}

}  // namespace nolvo::emulator
