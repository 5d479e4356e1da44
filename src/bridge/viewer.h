// What the bridge's viewer registry needs of a viewer session. The WebRTC session is adapted to it; tests
// register stand-in viewers to exercise the registry's locking without a media stack.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/session.h"
#include "bridge/session_host.h"
#include "bridge/stream.h"
#include "proto/params.h"

namespace nolvo::bridge {

class Viewer : public Sink {
 public:
  virtual const std::string& id() const = 0;
  // The pointer the viewer passes to removeSession when it stops.
  virtual const void* identity() const = 0;
  virtual void HandleOffer(const std::string& sdp) = 0;
  virtual void HandleRemoteICE(const proto::ICEParams& c) = 0;
  virtual void KeepAlive() = 0;
  virtual void RequestFrame() = 0;
  virtual livenessClass classify(SessionHost::Clock::time_point now) = 0;
  // Idempotent; true only for the call that stopped the viewer. Ends with removeSession on the host.
  virtual bool Stop(std::string_view reason) = 0;
};

using ViewerFactory = std::function<base::Result<std::shared_ptr<Viewer>>(
    SessionHost& host, const std::string& id, const std::vector<proto::ICEServer>& ice)>;

// The WebRTC viewer session behind the Viewer interface.
ViewerFactory WebRTCViewers(SessionOptions opts = {});

}  // namespace nolvo::bridge
