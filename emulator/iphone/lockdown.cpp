/*
 * Answers a host's lockdown requests on one stream until the peer leaves or an error ends the
 * loop. Serve reads a message, looks the phone up again in the store and passes both to Handle,
 * which picks the reply by the Request string. The state kept between requests is the session id:
 * StartSession sets it and turns TLS on, StopSession clears it and turns TLS off. While the id is
 * empty, only a short list of global values can be read and no service can be started. A host is
 * recognised by comparing the HostID it sends with the one in the stored pairing record.
 */
#include "emulator/iphone/lockdown.h"

#include <cstdio>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "emulator/iphone/pairing.h"
#include "emulator/state/store.h"

namespace nolvo::emulator::iphone {
namespace {

constexpr const char* kAmfiDomain = "com.apple.security.mac.amfi";
constexpr const char* kITunesDomain = "com.apple.mobile.iTunes";

// What lockdownd tells a host before a session starts.
const std::set<std::string>& PublicKeys() {
  static const std::set<std::string> keys{"BuildVersion",  "CPUArchitecture", "DeviceClass",    "DeviceName",
                                          "DevicePublicKey", "HardwareModel", "ProductName",    "ProductType",
                                          "ProductVersion", "UniqueDeviceID", "WiFiAddress"};
  return keys;
}

// Reads the leading integer and stops at the first dot, so "17.5" gives 17. Text without a leading
// number leaves 0, which the comparisons below treat as an old version.
int MajorVersion(const std::string& v) {
  int major = 0;
  std::sscanf(v.c_str(), "%d", &major);
  return major;
}

// Computed from the UDID instead of stored, so a phone keeps one address for the life of the
// process, which is as far as std::hash promises. The low 40 bits fill the last five octets: a
// hash ending in 0x0102030405 gives f0:01:02:03:04:05.
std::string WiFiAddress(const std::string& udid) {
  std::size_t h = std::hash<std::string>{}(udid);
  return fmt::format("f0:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (h >> 32) & 0xff, (h >> 24) & 0xff, (h >> 16) & 0xff,
                     (h >> 8) & 0xff, h & 0xff);
}

// The values of one domain ("" the global one); nullptr for an unknown domain.
Plist DomainValues(const PhoneRef& ref, const EmuPhone& p, const std::string& domain, const std::string& key) {
  Plist d(plist_new_dict());
  if (domain.empty()) {
    plist_dict_set_item(d.get(), "ActivationState", Str("Activated"));
    plist_dict_set_item(d.get(), "BuildVersion", Str(MajorVersion(p.product_version) >= 17 ? "21F90" : "20H115"));
    plist_dict_set_item(d.get(), "CPUArchitecture", Str("arm64e"));
    plist_dict_set_item(d.get(), "DeviceClass", Str("iPhone"));
    plist_dict_set_item(d.get(), "DeviceName", Str(p.name));
    plist_dict_set_item(d.get(), "HardwareModel", Str("D73AP"));
    plist_dict_set_item(d.get(), "PasswordProtected", plist_new_bool(0));
    plist_dict_set_item(d.get(), "ProductName", Str("iPhone OS"));
    plist_dict_set_item(d.get(), "ProductType", Str(p.product_type));
    plist_dict_set_item(d.get(), "ProductVersion", Str(p.product_version));
    plist_dict_set_item(d.get(), "UniqueDeviceID", Str(p.udid));
    plist_dict_set_item(d.get(), "WiFiAddress", Str(WiFiAddress(p.udid)));
    // Made on demand: the key is created on first use.
    if (key.empty() || key == "DevicePublicKey") {
      // If the key cannot be read or made, the entry is left out, so a request for it ends in
      // MissingValue and the connection goes on.
      if (auto pem = DevicePublicKeyPem(ref.home, p.udid)) plist_dict_set_item(d.get(), "DevicePublicKey", Data(*pem));
    }
    return d;
  }
  if (domain == kAmfiDomain) {
    // Developer Mode exists from iOS 16 on.
    if (MajorVersion(p.product_version) >= 16) {
      plist_dict_set_item(d.get(), "DeveloperModeStatus", plist_new_bool(p.developer_mode));
    }
    // Below iOS 16 this dictionary is empty but not null: a request for the whole domain succeeds,
    // and one for DeveloperModeStatus gets MissingValue.
    return d;
  }
  if (domain == kITunesDomain) {
    plist_dict_set_item(d.get(), "ScreenWidth", plist_new_uint(static_cast<uint64_t>(p.width)));
    plist_dict_set_item(d.get(), "ScreenHeight", plist_new_uint(static_cast<uint64_t>(p.height)));
    plist_dict_set_item(d.get(), "ScreenScaleFactor", plist_new_uint(3));
    return d;
  }
  return nullptr;
}

// Holds references to the stream, the phone reference and the service starter, so all three must
// outlive it. ServeLockdown uses it as a temporary within one call.
class Lockdown {
 public:
  Lockdown(Stream& s, const PhoneRef& ref, const StartServiceFn& start) : s_(s), ref_(ref), start_(start) {}

  base::Status Serve() {
    for (;;) {
      auto msg = ReadPlistMessage(s_);
      // The peer closing the stream is a normal end and returns success; other read errors go up
      // as the reason.
      if (!msg) return base::Is(msg.error(), base::kEndOfStream) ? base::Status{} : base::Fail(msg.error());
      auto req = DictString(msg->get(), "Request");
      if (!req) return base::Fail(base::Error("lockdown: message without Request"));
      // The lookup comes after the read, so an idle connection notices that the phone was
      // unplugged or removed only when its next message arrives, and gets no reply to it.
      auto phone = FindPhone(Store(ref_.home), ref_.udid);
      if (!phone || !phone->plugged) return base::Fail(base::Error("lockdown: phone gone"));
      bool done = false;
      if (auto st = Handle(*req, msg->get(), *phone, done); !st) return st;
      if (done) return {};
    }
  }

 private:
  Plist Reply(const std::string& req) {
    Plist r(plist_new_dict());
    plist_dict_set_item(r.get(), "Request", Str(req));
    return r;
  }
  base::Status Send(const Plist& r) { return WritePlistMessage(s_, r.get()); }
  // A refusal is an ordinary reply: the returned status says only whether it was sent, so the host
  // may carry on with another request.
  base::Status SendError(const std::string& req, const char* error, plist_t request = nullptr) {
    Plist r = Reply(req);
    for (const char* k : {"Domain", "Key"}) {
      if (auto v = DictString(request, k)) plist_dict_set_item(r.get(), k, Str(*v));
    }
    plist_dict_set_item(r.get(), "Error", Str(error));
    return Send(r);
  }

  // The pairing record this host holds, when the phone is paired.
  std::optional<std::string> RecordHostID(const EmuPhone& p) {
    // The flags are checked before the file, because a record can still be on disk for a phone
    // that is marked unpaired or revoked and must not count then.
    if (!p.paired || p.revoked) return std::nullopt;
    auto data = ReadPairRecordData(ref_.home, p.udid);
    if (!data) return std::nullopt;
    auto rec = ParsePlist(*data);
    if (!rec) return std::nullopt;
    return DictString(rec->get(), "HostID");
  }

  base::Status Handle(const std::string& req, plist_t msg, const EmuPhone& p, bool& done) {
    if (req == "QueryType") {
      Plist r = Reply(req);
      plist_dict_set_item(r.get(), "Type", Str("com.apple.mobile.lockdown"));
      return Send(r);
    }
    if (req == "GetValue") return GetValue(msg, p);
    if (req == "ValidatePair" || req == "StartSession") {
      std::optional<std::string> host_id;
      // StartSession carries HostID at the top level, ValidatePair inside its PairRecord
      // dictionary.
      if (req == "StartSession") {
        host_id = DictString(msg, "HostID");
      } else {
        host_id = DictString(plist_dict_get_item(msg, "PairRecord"), "HostID");
      }
      auto known = RecordHostID(p);
      if (!known || !host_id || *host_id != *known) return SendError(req, "InvalidHostID");
      if (req == "ValidatePair") return Send(Reply(req));
      return StartSession(p);
    }
    if (req == "Pair") {
      // Nobody is there to tap "Trust": an unpaired phone keeps the dialog pending.
      if (!p.paired || p.revoked) return SendError(req, "PairingDialogResponsePending");
      // Pairing a phone that is already paired makes no new record; it confirms the pairing and
      // adds the stored EscrowBag when one can be read.
      Plist r = Reply(req);
      auto data = ReadPairRecordData(ref_.home, p.udid);
      if (data) {
        if (auto rec = ParsePlist(*data)) {
          if (auto bag = DictData(rec->get(), "EscrowBag")) plist_dict_set_item(r.get(), "EscrowBag", Data(*bag));
        }
      }
      return Send(r);
    }
    if (req == "StopSession") {
      if (session_.empty()) return SendError(req, "SessionInactive");
      session_.clear();
      // The reply still goes out over TLS and the stream is switched back only afterwards, because
      // the host needs the reply before it drops encryption.
      if (auto st = Send(Reply(req)); !st) return st;
      return s_.StopTLS();
    }
    if (req == "StartService") return StartService(msg);
    if (req == "Goodbye") {
      Plist r = Reply(req);
      plist_dict_set_item(r.get(), "Result", Str("Success"));
      done = true;
      return Send(r);
    }
    return SendError(req, "InvalidRequest");
  }

  base::Status GetValue(plist_t msg, const EmuPhone& p) {
    std::string domain = DictString(msg, "Domain").value_or("");
    std::string key = DictString(msg, "Key").value_or("");
    if (p.lockdown_unreadable) return SendError("GetValue", "GetProhibited", msg);
    // Before a session, DeviceName without a domain passes, while ActivationState, or DeviceName
    // within a domain, is refused. An empty key is not in the set either, so the whole dictionary
    // needs a session.
    if (session_.empty() && (!domain.empty() || !PublicKeys().contains(key))) {
      return SendError("GetValue", "GetProhibited", msg);
    }
    Plist values = DomainValues(ref_, p, domain, key);
    if (!values) return SendError("GetValue", "MissingValue", msg);
    Plist r = Reply("GetValue");
    if (!domain.empty()) plist_dict_set_item(r.get(), "Domain", Str(domain));
    if (key.empty()) {
      // release hands the dictionary to the reply, which then frees it.
      plist_dict_set_item(r.get(), "Value", values.release());
      return Send(r);
    }
    plist_t v = plist_dict_get_item(values.get(), key.c_str());
    if (!v) return SendError("GetValue", "MissingValue", msg);
    plist_dict_set_item(r.get(), "Key", Str(key));
    // v still belongs to values, so the reply gets a copy; inserting v itself would free it twice.
    plist_dict_set_item(r.get(), "Value", plist_copy(v));
    return Send(r);
  }

  // Handle has already matched the HostID. All the TLS material is loaded before the session id is
  // set, so a failure here leaves the connection without a session and still able to answer.
  base::Status StartSession(const EmuPhone& p) {
    if (!session_.empty()) return SendError("StartSession", "SessionActive");
    auto data = ReadPairRecordData(ref_.home, p.udid);
    if (!data) return SendError("StartSession", "InvalidHostID");
    auto rec = ParsePlist(*data);
    auto cert = rec ? DictData(rec->get(), "DeviceCertificate") : std::nullopt;
    auto key = DevicePrivateKeyPem(ref_.home, p.udid);
    auto host_cert = rec ? DictData(rec->get(), "HostCertificate") : std::nullopt;
    auto root_cert = rec ? DictData(rec->get(), "RootCertificate") : std::nullopt;
    if (!cert || !key || !host_cert || !root_cert) return SendError("StartSession", "InvalidHostID");
    session_ = NewUDID();
    Plist r = Reply("StartSession");
    plist_dict_set_item(r.get(), "SessionID", Str(session_));
    plist_dict_set_item(r.get(), "EnableSessionSSL", plist_new_bool(1));
    // The reply must leave in plain text before the handshake, since it is what tells the host to
    // start TLS.
    if (auto st = Send(r); !st) return st;
    return s_.StartTLS(*cert, *key, {*host_cert, *root_cert});
  }

  base::Status StartService(plist_t msg) {
    auto service = DictString(msg, "Service").value_or("");
    if (session_.empty()) return SendError("StartService", "SessionInactive");
    if (service != kInstallationProxy && service != kImageMounter) return SendError("StartService", "InvalidService");
    // The service name is checked first, so an unknown one never reaches start_. Whatever makes
    // start_ fail, the host sees ServiceLimit.
    auto port = start_(service);
    if (!port) return SendError("StartService", "ServiceLimit");
    Plist r = Reply("StartService");
    plist_dict_set_item(r.get(), "Service", Str(service));
    plist_dict_set_item(r.get(), "Port", plist_new_uint(static_cast<uint64_t>(*port)));
    plist_dict_set_item(r.get(), "EnableServiceSSL", plist_new_bool(0));
    return Send(r);
  }

  Stream& s_;
  const PhoneRef& ref_;
  const StartServiceFn& start_;
  std::string session_;  // the running session's id, empty without one
};

}  // namespace

base::Status ServeLockdown(Stream& s, const PhoneRef& phone, const StartServiceFn& start_service) {
  return Lockdown(s, phone, start_service).Serve();
}

}  // namespace nolvo::emulator::iphone
