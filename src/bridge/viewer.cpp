/*
 * Adapts a WebRTC session to the Viewer interface by forwarding each call to it, and supplies the
 * factory that creates the session and wraps it.
 */
#include "bridge/viewer.h"

namespace nolvo::bridge {

namespace {

class WebRTCViewer final : public Viewer {
 public:
  explicit WebRTCViewer(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  const std::string& id() const override { return s_->ID; }
  // The session's address, not this wrapper's: comparing it with the wrapper's own pointer would
  // never match.
  const void* identity() const override { return s_.get(); }
  void HandleOffer(const std::string& sdp) override { s_->HandleOffer(sdp); }
  void HandleRemoteICE(const proto::ICEParams& c) override { s_->HandleRemoteICE(c); }
  void KeepAlive() override { s_->KeepAlive(); }
  void RequestFrame() override { s_->RequestFrame(); }
  livenessClass classify(SessionHost::Clock::time_point now) override { return s_->classify(now); }
  bool Stop(std::string_view reason) override { return s_->Stop(reason); }
  void WriteAU(const AccessUnit& au) override { s_->WriteAU(au); }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

ViewerFactory WebRTCViewers(SessionOptions opts) {
  // Options are captured by value, so the factory stays usable after this call returns and every
  // session gets the same ones.
  return [opts](SessionHost& host, const std::string& id,
                const std::vector<proto::ICEServer>& ice) -> base::Result<std::shared_ptr<Viewer>> {
    auto s = newSession(host, id, ice, opts);
    if (!s) return base::Fail(s.error());
    return std::shared_ptr<Viewer>(std::make_shared<WebRTCViewer>(*s));
  };
}

}  // namespace nolvo::bridge
