// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// The words of the gateway protocol: method names in both directions, reply statuses, the "stream/error" codes
// and the "stream/stopped" reasons.
#pragma once

#include <string_view>

namespace nolvo::proto {

// Signals and notifications from the gateway (frames without an id).
inline constexpr std::string_view kMethodConnect = "webrtc/connect";
inline constexpr std::string_view kMethodOffer = "webrtc/offer";
inline constexpr std::string_view kMethodICE = "webrtc/ice";  // both directions
inline constexpr std::string_view kMethodKeepAlive = "webrtc/keepAlive";
inline constexpr std::string_view kMethodRequestFrame = "webrtc/requestFrame";
inline constexpr std::string_view kMethodStreamStop = "stream/stop";
inline constexpr std::string_view kMethodStreamStart = "stream/start";  // older device-offers flow, ignored

// Signals and notifications to the gateway.
inline constexpr std::string_view kMethodAnswer = "webrtc/answer";
inline constexpr std::string_view kMethodStreamReady = "stream/ready";
inline constexpr std::string_view kMethodStreamError = "stream/error";
inline constexpr std::string_view kMethodStreamStopped = "stream/stopped";

// Commands from the gateway (frames with an id).
inline constexpr std::string_view kCommandTap = "tap";
inline constexpr std::string_view kCommandSwipe = "swipe";
inline constexpr std::string_view kCommandGlobal = "global";
inline constexpr std::string_view kCommandKeyboardKey = "keyboard/key";
inline constexpr std::string_view kCommandKeyboardInput = "keyboard/input";
inline constexpr std::string_view kCommandKeyboardClear = "keyboard/clear";
inline constexpr std::string_view kCommandClipboardGet = "clipboard/get";
inline constexpr std::string_view kCommandClipboardSet = "clipboard/set";
inline constexpr std::string_view kCommandApp = "app";
inline constexpr std::string_view kCommandAppStop = "app/stop";
inline constexpr std::string_view kCommandAppUninstall = "app/uninstall";
inline constexpr std::string_view kCommandInstall = "install";
inline constexpr std::string_view kCommandPackages = "packages";
inline constexpr std::string_view kCommandScreenshot = "screenshot";
inline constexpr std::string_view kCommandState = "state";
inline constexpr std::string_view kCommandTime = "time";

// The `status` of a reply.
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusError = "error";

// "stream/error" codes (the `error` member).
inline constexpr std::string_view kErrCaptureStartFailed = "capture_start_failed";
inline constexpr std::string_view kErrTooManySessions = "too_many_sessions";
inline constexpr std::string_view kErrPeerCreateFailed = "peer_create_failed";
inline constexpr std::string_view kErrCaptureLost = "capture_lost";
inline constexpr std::string_view kErrOfferFailed = "offer_failed";
inline constexpr std::string_view kErrTrackFailed = "track_failed";
inline constexpr std::string_view kErrAnswerFailed = "answer_failed";
// The fixed `message` of kErrTooManySessions.
inline constexpr std::string_view kMsgTooManySessions = "concurrent viewer limit reached";

// "stream/stopped" reasons.
inline constexpr std::string_view kReasonStopped = "stopped";
inline constexpr std::string_view kReasonEvictedForCapacity = "evicted_for_capacity";
inline constexpr std::string_view kReasonJanitorDead = "janitor_dead";
inline constexpr std::string_view kReasonCaptureLost = "capture_lost";
inline constexpr std::string_view kReasonBridgeShutdown = "bridge_shutdown";
inline constexpr std::string_view kReasonOfferFailed = "offer_failed";
inline constexpr std::string_view kReasonTrackFailed = "track_failed";
inline constexpr std::string_view kReasonAnswerFailed = "answer_failed";
// Followed by the peer connection's state name: "peer_failed", "peer_closed".
inline constexpr std::string_view kReasonPeerPrefix = "peer_";
inline constexpr std::string_view kReasonPeerFailed = "peer_failed";
inline constexpr std::string_view kReasonPeerClosed = "peer_closed";
// A replaced session stops silently: no "stream/stopped" carries this reason.
inline constexpr std::string_view kReasonReplaced = "replaced";

}  // namespace nolvo::proto
