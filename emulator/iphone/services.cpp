// installation_proxy and mobile_image_mounter of an emulated iPhone.
#include <cstdlib>
#include <set>

#include "emulator/iphone/lockdown.h"
#include "emulator/state/store.h"

namespace nolvo::emulator::iphone {
namespace {

// Loads the phone's state afresh. The service loops call it for each message, so unplugging the
// phone ends a running session with an error at its next request.
base::Result<EmuPhone> Phone(const PhoneRef& ref) {
  auto p = FindPhone(Store(ref.home), ref.udid);
  if (!p) return base::Fail(p.error());
  if (!p->plugged) return base::Fail(base::Error("phone unplugged"));
  return p;
}

// Collects the string entries of a plist array; a null node, another node type and non-string
// entries yield nothing instead of failing. The nodes stay owned by the array, while
// plist_get_string_val hands out an allocated copy, hence the free in the loop.
std::vector<std::string> StringArray(plist_t arr) {
  std::vector<std::string> out;
  if (!arr || plist_get_node_type(arr) != PLIST_ARRAY) return out;
  for (uint32_t i = 0; i < plist_array_get_size(arr); ++i) {
    plist_t n = plist_array_get_item(arr, i);
    if (plist_get_node_type(n) != PLIST_STRING) continue;
    char* v = nullptr;
    plist_get_string_val(n, &v);
    if (v) out.emplace_back(v);
    std::free(v);
  }
  return out;
}

// Builds the property dictionary of one app, reduced to the keys in `only` when that list is not
// empty.
Plist AppInfo(const EmuApp& a, const std::vector<std::string>& only) {
  Plist d(plist_new_dict());
  // The last component of the bundle id: "com.example.notes" gives "notes". For an id without a
  // dot, rfind returns npos and npos + 1 wraps to 0, so the whole id is taken.
  const std::string exe = a.bundle_id.substr(a.bundle_id.rfind('.') + 1);
  plist_dict_set_item(d.get(), "ApplicationType", Str(a.type));
  plist_dict_set_item(d.get(), "CFBundleDisplayName", Str(a.name));
  plist_dict_set_item(d.get(), "CFBundleExecutable", Str(exe));
  plist_dict_set_item(d.get(), "CFBundleIdentifier", Str(a.bundle_id));
  plist_dict_set_item(d.get(), "CFBundleName", Str(a.name));
  plist_dict_set_item(d.get(), "CFBundleShortVersionString", Str("1.0"));
  plist_dict_set_item(d.get(), "CFBundleVersion", Str("1"));
  plist_dict_set_item(d.get(), "Path", Str(a.type == "System" ? "/Applications/" + exe + ".app"
                                                             : "/private/var/containers/Bundle/Application/" + exe + ".app"));
  if (only.empty()) return d;
  Plist f(plist_new_dict());
  for (const auto& k : only) {
    // Requested keys the app lacks are skipped. The value is copied because plist_dict_set_item
    // takes ownership, and the original node is freed with `d` on return.
    if (plist_t v = plist_dict_get_item(d.get(), k.c_str())) plist_dict_set_item(f.get(), k.c_str(), plist_copy(v));
  }
  return f;
}

// The phone's apps matching the client options (ApplicationType User/System/Any, BundleIDs).
std::vector<EmuApp> Matching(const EmuPhone& p, plist_t options) {
  // Both filters must pass. No ApplicationType means "Any", and a BundleIDs that is absent or has
  // no strings does not filter. With type "User" and two ids listed, a System app is left out even
  // when its id is listed.
  std::string type = DictString(options, "ApplicationType").value_or("Any");
  auto ids = StringArray(options ? plist_dict_get_item(options, "BundleIDs") : nullptr);
  std::set<std::string> want(ids.begin(), ids.end());
  std::vector<EmuApp> out;
  for (const auto& a : p.apps) {
    if (type != "Any" && a.type != type) continue;
    if (!want.empty() && !want.contains(a.bundle_id)) continue;
    out.push_back(a);
  }
  return out;
}

base::Status SendStatus(Stream& s, const char* status) {
  Plist r(plist_new_dict());
  plist_dict_set_item(r.get(), "Status", Str(status));
  return WritePlistMessage(s, r.get());
}

base::Status SendError(Stream& s, const char* error, const std::string& detail) {
  Plist r(plist_new_dict());
  plist_dict_set_item(r.get(), "Error", Str(error));
  plist_dict_set_item(r.get(), "ErrorDescription", Str(detail));
  return WritePlistMessage(s, r.get());
}

}  // namespace

// Answers requests until the peer closes, which counts as a normal end. A failed read, an
// unplugged phone or a failed write ends the session with that error, whereas an unknown command
// gets an error reply and the loop goes on.
base::Status ServeInstallationProxy(Stream& s, const PhoneRef& ref) {
  for (;;) {
    auto msg = ReadPlistMessage(s);
    if (!msg) return base::Is(msg.error(), base::kEndOfStream) ? base::Status{} : base::Fail(msg.error());
    auto phone = Phone(ref);
    if (!phone) return base::Fail(phone.error());
    // A missing Command becomes the empty string and so ends in the UnknownCommand reply.
    std::string cmd = DictString(msg->get(), "Command").value_or("");
    plist_t options = plist_dict_get_item(msg->get(), "ClientOptions");
    auto only = StringArray(options ? plist_dict_get_item(options, "ReturnAttributes") : nullptr);
    auto apps = Matching(*phone, options);
    if (cmd == "Browse") {
      // All matches go out in one batch, followed by a separate Complete: three apps give
      // CurrentAmount 3, CurrentIndex 0 and Total 3. With no match, the batch is left out and the
      // client gets Complete alone.
      if (!apps.empty()) {
        Plist r(plist_new_dict());
        Plist list(plist_new_array());
        // The array takes ownership of the appended node, so release() keeps the wrapper from
        // freeing it a second time. The same holds for the release() calls below.
        for (const auto& a : apps) plist_array_append_item(list.get(), AppInfo(a, only).release());
        plist_dict_set_item(r.get(), "CurrentAmount", plist_new_uint(apps.size()));
        plist_dict_set_item(r.get(), "CurrentIndex", plist_new_uint(0));
        plist_dict_set_item(r.get(), "CurrentList", list.release());
        plist_dict_set_item(r.get(), "Status", Str("BrowsingApplications"));
        plist_dict_set_item(r.get(), "Total", plist_new_uint(apps.size()));
        if (auto st = WritePlistMessage(s, r.get()); !st) return st;
      }
      if (auto st = SendStatus(s, "Complete"); !st) return st;
    } else if (cmd == "Lookup") {
      Plist r(plist_new_dict());
      Plist result(plist_new_dict());
      // Lookup answers in a single message keyed by bundle id; with no match, LookupResult is an
      // empty dictionary and the status is still Complete.
      for (const auto& a : apps) plist_dict_set_item(result.get(), a.bundle_id.c_str(), AppInfo(a, only).release());
      plist_dict_set_item(r.get(), "LookupResult", result.release());
      plist_dict_set_item(r.get(), "Status", Str("Complete"));
      if (auto st = WritePlistMessage(s, r.get()); !st) return st;
    } else {
      if (auto st = SendError(s, "UnknownCommand", "Unknown command " + cmd); !st) return st;
    }
  }
}

base::Status ServeImageMounter(Stream& s, const PhoneRef& ref) {
  for (;;) {
    auto msg = ReadPlistMessage(s);
    if (!msg) return base::Is(msg.error(), base::kEndOfStream) ? base::Status{} : base::Fail(msg.error());
    auto phone = Phone(ref);
    if (!phone) return base::Fail(phone.error());
    std::string cmd = DictString(msg->get(), "Command").value_or("");
    if (cmd == "LookupImage") {
      Plist r(plist_new_dict());
      Plist sigs(plist_new_array());
      std::string type = DictString(msg->get(), "ImageType").value_or("");
      if (type.empty()) type = "Developer";
      // A phone mounts the image type of its version only: the developer disk image up to iOS 16, the
      // personalized one from iOS 17 on; a lookup of the other type finds nothing.
      const std::string own = std::atoi(phone->product_version.c_str()) >= 17 ? "Personalized" : "Developer";
      // Version "17.2" parses to 17 and expects "Personalized", "16.7" to 16 and "Developer".
      // Since `type` equals `own` here, it is not empty and the modulo below cannot divide by
      // zero.
      if (phone->ddi_mounted && type == own) {
        // A stand-in for the mounted image's signature: fixed bytes derived from the image type.
        std::string sig(128, '\0');
        // For "Developer", byte 0 is 'D' ^ 0 = 0x44 and byte 1 is 'e' ^ 7 = 0x62; the same type
        // gives the same bytes at every lookup.
        for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<char>(type[i % type.size()] ^ (i * 7));
        plist_array_append_item(sigs.get(), Data(sig));
      }
      // The array is present even when nothing matched: an empty one, not an error status, tells
      // the client that no such image is mounted.
      plist_dict_set_item(r.get(), "ImageSignature", sigs.release());
      plist_dict_set_item(r.get(), "Status", Str("Complete"));
      if (auto st = WritePlistMessage(s, r.get()); !st) return st;
    } else if (cmd == "Hangup") {
      // Returning after the reply ends the session without waiting for the peer to close.
      return SendStatus(s, "Complete");
    } else {
      if (auto st = SendError(s, "UnknownCommand", "Unknown command " + cmd); !st) return st;
    }
  }
}

}  // namespace nolvo::emulator::iphone
