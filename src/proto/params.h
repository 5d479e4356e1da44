// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Parameter records of the gateway methods. Members carry the JSON key names; ToJson writes the keys in the
// member order below (the wire order), leaving out the members documented as omitted. Decoding is lenient:
// keys match without regard to letter case, unknown keys are ignored, missing or null keys leave zero values.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolvo::proto {

// ICE server URLs. On the wire a single string or an array of strings; a single string is a list of one.
using URLList = std::vector<std::string>;

struct ICEServer {
  URLList urls;
  std::string username;    // omitted when empty
  std::string credential;  // omitted when empty
  bool operator==(const ICEServer&) const = default;
};

// Inbound "webrtc/connect".
struct ConnectParams {
  std::string sessionId;
  int width = 0;
  int height = 0;
  int fps = 0;
  std::vector<ICEServer> iceServers;
  bool operator==(const ConnectParams&) const = default;
};

// Inbound "webrtc/keepAlive", "webrtc/requestFrame", "stream/stop"; outbound "stream/ready".
struct SessionParams {
  std::string sessionId;
  bool operator==(const SessionParams&) const = default;
};

// Inbound "webrtc/offer": the viewer's offer.
struct OfferParams {
  std::string sessionId;
  std::string sdp;
  bool operator==(const OfferParams&) const = default;
};

// Outbound "webrtc/answer": the agent's answer.
struct AnswerParams {
  std::string sessionId;
  std::string sdp;
  bool operator==(const AnswerParams&) const = default;
};

// Inbound "webrtc/ice". Null and absent media fields are "not given", distinct from "" and 0.
struct ICEParams {
  std::string sessionId;
  std::string candidate;
  std::optional<std::string> sdpMid;             // omitted when not given
  std::optional<std::uint16_t> sdpMLineIndex;    // omitted when not given
  bool operator==(const ICEParams&) const = default;
};

// Outbound "webrtc/ice": every member is always written; a candidate without a media id has "" and 0.
struct OutICEParams {
  std::string candidate;
  std::string sdpMid;
  std::uint16_t sdpMLineIndex = 0;
  std::string sessionId;
  bool operator==(const OutICEParams&) const = default;
};

// Outbound "stream/error".
struct StreamErrorParams {
  std::string error;      // a kErr* code
  std::string message;
  std::string sessionId;  // omitted when empty
  int viewers = 0;        // omitted when 0
  int max = 0;            // omitted when 0
  bool operator==(const StreamErrorParams&) const = default;
};

// Outbound "stream/stopped".
struct StreamStoppedParams {
  std::string reason;     // a kReason*; omitted when empty
  std::string sessionId;  // omitted when empty
  bool operator==(const StreamStoppedParams&) const = default;
};

// A string gives a list of one, an array of strings the list, null an empty list; anything else fails with
// "iceServers urls must be a string or array of strings: %w".
base::Result<URLList> DecodeURLList(const base::Json& value);
base::Result<URLList> DecodeURLList(std::string_view raw) noexcept;

base::Status FromJson(const base::Json& j, ICEServer& out);
base::Status FromJson(const base::Json& j, ConnectParams& out);
base::Status FromJson(const base::Json& j, SessionParams& out);
base::Status FromJson(const base::Json& j, OfferParams& out);
base::Status FromJson(const base::Json& j, AnswerParams& out);
base::Status FromJson(const base::Json& j, ICEParams& out);
base::Status FromJson(const base::Json& j, OutICEParams& out);
base::Status FromJson(const base::Json& j, StreamErrorParams& out);
base::Status FromJson(const base::Json& j, StreamStoppedParams& out);

base::OrderedJson ToJson(const ICEServer& p);
base::OrderedJson ToJson(const ConnectParams& p);
base::OrderedJson ToJson(const SessionParams& p);
base::OrderedJson ToJson(const OfferParams& p);
base::OrderedJson ToJson(const AnswerParams& p);
base::OrderedJson ToJson(const ICEParams& p);
base::OrderedJson ToJson(const OutICEParams& p);
base::OrderedJson ToJson(const StreamErrorParams& p);
base::OrderedJson ToJson(const StreamStoppedParams& p);

// Parses raw params text (as held by Inbound::params). Literal null gives a null value.
base::Result<base::Json> ParseParamsJson(std::string_view raw) noexcept;

// Decodes raw params text into a record of the list above; null decodes as the zero record. Never throws.
template <class T>
base::Result<T> DecodeParams(std::string_view raw) noexcept {
  try {
    auto j = ParseParamsJson(raw);
    if (!j) return base::Fail(j.error());
    T out{};
    if (auto st = FromJson(*j, out); !st) return base::Fail(st.error());
    return out;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("decode params: {}", e.what()));
  }
}

}  // namespace nolvo::proto
