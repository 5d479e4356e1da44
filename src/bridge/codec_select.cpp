/*
 * Picks H.264 or H.265 from a viewer's offer and supplies the SDP parsing and in-place editing
 * that codec matching builds on. Text goes through sdp::Parse into an owning Message, callers walk
 * its media sections and attributes, and sdp::Text turns an edited message back into a string.
 * Media pointers and string views taken from a message point into its storage, so they hold only
 * while the message lives and their entry is unchanged. No state is kept between calls.
 */
#include "bridge/codec_select.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace nolvo::bridge {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The views point into s, so s must outlive the result. "96 H264/90000" gives "96" and
// "H264/90000"; blank text gives an empty list.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole text must be a decimal number: empty text, "96x" and a value too big for int all give
// nullopt.
std::optional<int> toInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A string_view must not be built from a null pointer, so absent strings become "".
const char* str(const gchar* s) { return s ? s : ""; }

}  // namespace

scrcpy::Codec preferredVideoCodec(std::string_view offer) {
  auto msg = sdp::Parse(offer);
  if (!msg) return scrcpy::CodecH264;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg.get(), i);
    if (std::string_view(str(gst_sdp_media_get_media(media))) != "video" || sdp::Refused(media)) continue;
    std::map<std::string, std::string, std::less<>> names;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (std::string_view(str(attr->key)) != "rtpmap") continue;
      auto f = fields(str(attr->value));
      if (f.size() < 2) continue;
      names[std::string(f[0])] = lower(f[1].substr(0, f[1].find('/')));
    }
    bool h265 = false;
    for (guint k = 0; k < gst_sdp_media_formats_len(media); ++k) {
      auto it = names.find(std::string_view(str(gst_sdp_media_get_format(media, k))));
      if (it == names.end()) continue;
      // With formats "116 102" mapped to H265 and H264, 116 only sets h265 and 102 still returns
      // H.264. A section with neither codec falls through to the next video section.
      if (it->second == "h264") return scrcpy::CodecH264;
      if (it->second == "h265") h265 = true;
    }
    if (h265) return scrcpy::CodecH265;
  }
  return scrcpy::CodecH264;
}

namespace sdp {

Message Parse(std::string_view text) {
  // GstSDP accepts almost any text; an SDP description starts with its version line.
  if (trim(text).substr(0, 2) != "v=") return nullptr;
  GstSDPMessage* m = nullptr;
  if (gst_sdp_message_new(&m) != GST_SDP_OK) return nullptr;
  // msg owns m from here on, so a failed parse frees it on return.
  Message msg(m);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   m) != GST_SDP_OK) {
    return nullptr;
  }
  return msg;
}

std::string Text(const GstSDPMessage* msg) {
  gchar* t = gst_sdp_message_as_text(msg);
  std::string out = str(t);
  // The text was allocated for the caller, so it is released once copied.
  g_free(t);
  return out;
}

Payloads MediaPayloads(const GstSDPMedia* media) {
  Payloads p;
  for (guint k = 0; k < gst_sdp_media_formats_len(media); ++k) {
    // Formats that are not numbers, such as "webrtc-datachannel", are left out.
    if (auto v = toInt(str(gst_sdp_media_get_format(media, k)))) p.formats.push_back(*v);
  }
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    std::string_view key = str(attr->key), value = trim(str(attr->value));
    if (key != "rtpmap" && key != "fmtp") continue;
    auto sp = value.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    auto pt = toInt(value.substr(0, sp));
    if (!pt) continue;
    std::string_view rest = trim(value.substr(sp));
    if (key == "rtpmap") {
      // "102 H264/90000" becomes encodings[102] = "h264"; a second rtpmap for the same payload
      // type replaces the first.
      p.encodings[*pt] = lower(rest.substr(0, rest.find('/')));
    } else {
      p.fmtp[*pt] = std::string(rest);
    }
  }
  return p;
}

std::map<std::string, std::string> ParseFmtpParams(std::string_view params) {
  std::map<std::string, std::string> out;
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view part = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[lower(part)] = "";
    } else {
      // Only the first '=' splits, so a value such as "Zw==" keeps its padding. Values keep their
      // letter case, and a repeated key keeps its last value.
      out[lower(trim(part.substr(0, eq)))] = std::string(trim(part.substr(eq + 1)));
    }
  }
  return out;
}

bool Refused(const GstSDPMedia* media) {
  return gst_sdp_media_get_port(media) == 0 && !gst_sdp_media_get_attribute_val(media, "bundle-only");
}

void RemoveAttributes(GstSDPMedia* media, const std::function<bool(std::string_view, std::string_view)>& pred) {
  // Runs from the last attribute down, because a removal shifts the later indexes and a forward
  // loop would skip the entry after each removed one.
  for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (pred(str(attr->key), str(attr->value))) gst_sdp_media_remove_attribute(media, a);
  }
}

void KeepFormats(GstSDPMedia* media, const std::vector<int>& keep) {
  auto kept = [&](std::string_view pt) {
    auto v = toInt(pt);
    return v && std::find(keep.begin(), keep.end(), *v) != keep.end();
  };
  for (guint k = gst_sdp_media_formats_len(media); k-- > 0;) {
    if (!kept(str(gst_sdp_media_get_format(media, k)))) gst_sdp_media_remove_format(media, k);
  }
  RemoveAttributes(media, [&](std::string_view key, std::string_view value) {
    if (key != "rtpmap" && key != "fmtp" && key != "rtcp-fb") return false;
    value = trim(value);
    std::string_view pt = value.substr(0, value.find_first_of(" \t"));
    // An rtcp-fb line for "*" applies to all payload types, so it stays whatever keep holds.
    return pt != "*" && !kept(pt);
  });
}

void SetDirection(GstSDPMedia* media, const char* direction) {
  RemoveAttributes(media, [](std::string_view key, std::string_view) {
    return key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive";
  });
  // The null value writes a bare line such as "a=inactive".
  gst_sdp_media_add_attribute(media, direction, nullptr);
}

}  // namespace sdp
}  // namespace nolvo::bridge
